package org.korvelin;

import com.sun.jna.Pointer;
import com.sun.jna.Structure;
import com.sun.jna.ptr.IntByReference;
import com.sun.jna.ptr.PointerByReference;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * The C library, loaded through JNA, and the declarations of its calls. Everything here mirrors
 * korvelin.h one to one: the two structures, the result codes and every exported function. The
 * rest of the package builds on these names only.
 */
final class Native {
  /** Environment variable naming the library file to load instead of the installed one. */
  static final String LIBRARY_ENV = "KORVELIN_LIBRARY";

  static final String LIBRARY_NAME = "libkorvelin.so.0";
  // Where `cmake --install` puts the library by default; the dynamic linker finds it there only
  // once ldconfig has run, so it is tried by path as well.
  private static final String LOCAL_LIBRARY = "/usr/local/lib/" + LIBRARY_NAME;

  static final int DATA_SIZE = 256;
  static final int OUTPUT_SIZE = 256;
  static final int ENVELOPE_KEY_SIZE = 16;
  static final int CAUSE_ID_SIZE = 32;
  static final int CAUSE_TEXT_SIZE = 256;

  // The memory operations of enum korvelin_op.
  static final int OP_READ = 2;
  static final int OP_WRITE = 3;
  static final int OP_READ_UPPER = 13;
  static final int OP_WRITE_UPPER = 14;

  // enum korvelin_result
  static final int OK = 0;
  static final int NO_KEY = 20022;
  static final int REFUSED = -1;
  static final int E_ARGUMENT = -2;
  static final int E_NO_DAEMON = -3;
  static final int E_TIMEOUT = -4;
  static final int E_PERMISSION = -5;
  static final int E_SYSTEM = -6;
  static final int E_NO_MEMORY = -7;
  static final int E_KEY_FILE = -8;
  static final int E_BAD_REPLY = -9;
  static final int E_RANDOM = -10;
  static final int E_CRYPTO = -11;

  private Native() {}

  /** struct korvelin_key. */
  @Structure.FieldOrder({"serial", "model", "password", "hostId"})
  public static final class KeyStruct extends Structure {
    public int serial;
    public byte model;
    public int password;
    public byte hostId;
  }

  /** struct korvelin_request. */
  @Structure.FieldOrder({
    "head", "opCode", "model", "serial", "addr", "bytes", "data", "password", "hostId"
  })
  public static final class RequestStruct extends Structure {
    public byte[] head = new byte[2];
    public byte opCode;
    public byte model;
    public int serial;
    public short addr;
    public short bytes;
    public byte[] data = new byte[DATA_SIZE];
    public int password;
    public byte hostId;
  }

  /** struct korvelin_cause. */
  @Structure.FieldOrder({"cause", "text"})
  public static final class CauseStruct extends Structure {
    public byte[] cause = new byte[CAUSE_ID_SIZE];
    public byte[] text = new byte[CAUSE_TEXT_SIZE];
  }

  /** Why the daemon answered 20022: a stable identifier and its sentence. */
  record Cause(String id, String text) {}

  /** The exported functions of korvelin.h. */
  interface Library extends com.sun.jna.Library {
    String korvelin_strerror(int result);

    int korvelin_open(PointerByReference client, String socketPath);

    void korvelin_close(Pointer client);

    int korvelin_set_timeout(Pointer client, int timeoutMs);

    int korvelin_set_envelope_key(Pointer client, byte[] key);

    int korvelin_set_envelope_key_file(Pointer client, String path);

    String korvelin_default_key_file();

    int korvelin_set_plain(Pointer client);

    int korvelin_run(Pointer client, RequestStruct request, byte[] output);

    int korvelin_check(Pointer client, KeyStruct key);

    int korvelin_read(Pointer client, KeyStruct key, short addr, byte[] out, long length);

    int korvelin_read_upper(Pointer client, KeyStruct key, short addr, byte[] out, long length);

    int korvelin_write(Pointer client, KeyStruct key, short addr, byte[] data, long length);

    int korvelin_write_upper(Pointer client, KeyStruct key, short addr, byte[] data, long length);

    int korvelin_compute(
        Pointer client, KeyStruct key, byte[] input, long length, IntByReference answer);

    int korvelin_host_query(Pointer client, KeyStruct key, byte[] out);

    int korvelin_host_check(Pointer client, KeyStruct key, byte[] data);

    int korvelin_host_call(
        Pointer client,
        KeyStruct key,
        byte[] subcode,
        byte[] input,
        long inLength,
        byte[] out,
        long outLength);

    int korvelin_host_compute(Pointer client, KeyStruct key, byte[] data, byte[] out);

    /** Missing from libraries older than the status socket; see {@link #lastCause}. */
    int korvelin_last_cause(Pointer client, CauseStruct cause);

    /** Missing from older libraries; see {@link #requestProblem}. */
    int korvelin_request_problem(
        byte opCode, int serial, byte model, short addr, long length, byte[] why, long whySize);
  }

  static final Library LIB = load();

  private static Library load() {
    String override = System.getenv(LIBRARY_ENV);
    List<String> candidates =
        override != null && !override.isEmpty()
            ? List.of(override)
            : List.of(LIBRARY_NAME, LOCAL_LIBRARY);
    List<String> failures = new ArrayList<>();
    for (String candidate : candidates) {
      try {
        return com.sun.jna.Native.load(candidate, Library.class);
      } catch (UnsatisfiedLinkError error) {
        failures.add(candidate + ": " + error.getMessage());
      }
    }
    throw new UnsatisfiedLinkError(
        "korvelin: cannot load the client library "
            + LIBRARY_NAME
            + " ("
            + String.join("; ", failures)
            + "). Install it with `apt install libkorvelin0` (the Debian package), or `cmake"
            + " --install BUILD --component client` from the source tree (then run ldconfig), or"
            + " set "
            + LIBRARY_ENV
            + " to the path of the library file.");
  }

  /** The key file that the library reads for a null path, as it was built. */
  static String defaultKeyFile() {
    return LIB.korvelin_default_key_file();
  }

  /** The C library's strerror(), loaded when first needed. */
  private static final class SystemText {
    interface C extends com.sun.jna.Library {
      String strerror(int number);
    }

    static final C LIBC = com.sun.jna.Native.load("c", C.class);
  }

  /** The system's text for an error number ("No such file or directory"). */
  static String systemText(int number) {
    return SystemText.LIBC.strerror(number);
  }

  // Cleared once a call finds korvelin_last_cause missing: an older library, which still serves
  // every operation.
  private static volatile boolean lastCauseAvailable = true;

  /**
   * Why the calling thread's last request through {@code client} was answered with 20022, as the
   * daemon's status socket told the library, or null: another result, a daemon without the status
   * socket, no matching failure, or a library without the call.
   */
  static Cause lastCause(Pointer client) {
    if (!lastCauseAvailable) {
      return null;
    }
    CauseStruct cause = new CauseStruct();
    try {
      if (LIB.korvelin_last_cause(client, cause) != OK) {
        return null;
      }
    } catch (UnsatisfiedLinkError missing) {
      lastCauseAvailable = false;
      return null;
    }
    String id = cString(cause.cause);
    return id.isEmpty() ? null : new Cause(id, cString(cause.text));
  }

  // Cleared once a call finds korvelin_request_problem missing: an older library, whose own calls
  // still refuse what the daemon would, only without saying why.
  private static volatile boolean requestProblemAvailable = true;

  /** Room for korvelin_request_problem's reason, which is one short line. */
  private static final int REASON_SIZE = 256;

  /**
   * Why the daemon's checks would refuse operation {@code opCode} of {@code length} bytes at {@code
   * addr} on {@code key}, as the library judges them with the daemon's own rules, or null when
   * they would take it (or the library is too old to say).
   */
  static String requestProblem(int opCode, Key key, int addr, int length) {
    if (!requestProblemAvailable) {
      return null;
    }
    byte[] why = new byte[REASON_SIZE];
    try {
      if (LIB.korvelin_request_problem(
              (byte) opCode,
              (int) key.serial(),
              (byte) key.model(),
              (short) addr,
              length,
              why,
              why.length)
          == OK) {
        return null;
      }
    } catch (UnsatisfiedLinkError missing) {
      requestProblemAvailable = false;
      return null;
    }
    return cString(why);
  }

  private static String cString(byte[] field) {
    int length = 0;
    while (length < field.length && field[length] != 0) {
      length++;
    }
    return new String(field, 0, length, StandardCharsets.UTF_8);
  }
}
