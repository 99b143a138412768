package org.korvelin;

import com.sun.jna.Pointer;
import com.sun.jna.ptr.IntByReference;
import com.sun.jna.ptr.PointerByReference;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.concurrent.locks.ReentrantReadWriteLock;

/**
 * A client of the key service daemon.
 *
 * <p>{@code new Client()} sends requests to the daemon's socket: the one that the environment
 * variable {@value #DAEMON_ENV} names when it is set and not empty, otherwise the stream socket
 * ({@value #STREAM_SOCKET}) when there is one, otherwise the datagram socket ({@value
 * #DEFAULT_SOCKET}); the library chooses when the client is made. It waits ten seconds for each
 * reply and sends plain requests until {@link #useKeyFile} or {@link #useEnvelopeKey} switches it
 * to enciphered ones. Every operation sends one request, waits for its
 * reply and returns the operation's answer; a failure throws a {@link KorvelinException} subclass
 * ({@link NoKeyException} for 20022, naming the operation and the key).
 *
 * <p>Threads: one client may be shared by any number of threads; their requests run at once, each
 * on a socket of its own (the daemon serves them one at a time). {@link #close()} waits for the
 * requests under way; later calls throw {@link IllegalStateException}.
 */
public final class Client implements AutoCloseable {
  /** The daemon's datagram socket, which every daemon has. */
  public static final String DEFAULT_SOCKET = "/var/run/korvelin/u.daemon";

  /** The daemon's stream socket, which newer daemons have beside the datagram socket. */
  public static final String STREAM_SOCKET = "/var/run/korvelin/u.stream";

  /**
   * The environment variable that names the daemon's socket for a client given none, for example a
   * socket forwarded from another machine.
   */
  public static final String DAEMON_ENV = "KORVELIN_DAEMON";

  /** 20022: the daemon's answer when no attached key carried out the operation. */
  public static final int NO_KEY = Native.NO_KEY;

  /** Size of the output area that {@link #run} returns. */
  public static final int OUTPUT_SIZE = Native.OUTPUT_SIZE;

  /** Size of the key shared with the daemon for enciphered requests. */
  public static final int ENVELOPE_KEY_SIZE = Native.ENVELOPE_KEY_SIZE;

  /** A named query operation: its code and the number of answer bytes. */
  public record Query(int opCode, int length) {}

  /**
   * The named query operations. The names say what the emulated keys answer; the daemon passes the
   * bytes on unread, so a key may give them another meaning.
   */
  public static final Map<String, Query> QUERIES = queries();

  private static Map<String, Query> queries() {
    Map<String, Query> map = new LinkedHashMap<>();
    map.put("device", new Query(5, 2)); // device release number
    map.put("model", new Query(9, 1));
    map.put("serial", new Query(11, 4)); // little-endian
    map.put("label", new Query(20, 8)); // the 8-byte label at address 240
    map.put("byte", new Query(22, 1)); // the cell at 203
    map.put("pair", new Query(30, 2)); // the cells at 204 and 205
    map.put("label2", new Query(45, 8)); // the label again, by its second operation
    return java.util.Collections.unmodifiableMap(map);
  }

  private static final long MAX_TIMEOUT_MS = Integer.MAX_VALUE;

  // Operations hold the read side while they use the handle; close() takes the write side, so it
  // waits for them and no call can use a freed handle.
  private final ReentrantReadWriteLock lock = new ReentrantReadWriteLock();
  private Pointer handle;
  private volatile boolean enciphered;
  // The key file that enciphered requests read, for the message of a file that cannot be used.
  private volatile String keyFile;
  private volatile Duration timeout = Duration.ofSeconds(10);

  /**
   * A client of the daemon at the socket that {@value #DAEMON_ENV} names, else at {@value
   * #STREAM_SOCKET} when a socket is there, else at {@value #DEFAULT_SOCKET}.
   */
  public Client() {
    this((String) null);
  }

  /**
   * A client of the daemon at {@code socketPath}, its stream or its datagram socket (null: as
   * {@link #Client()} chooses).
   */
  public Client(String socketPath) {
    PointerByReference out = new PointerByReference();
    int code = Native.LIB.korvelin_open(out, socketPath);
    if (code != Native.OK) {
      throw failure(code, null, null);
    }
    handle = out.getValue();
  }

  /** A client of the daemon at {@code socketPath}. */
  public Client(Path socketPath) {
    this(socketPath.toString());
  }

  /** One line of the library's text for a result code. */
  public static String strerror(int code) {
    return Native.LIB.korvelin_strerror(code);
  }

  /**
   * Frees the client and wipes the envelope key it holds, once every request under way has its
   * answer. Closing again does nothing.
   */
  @Override
  public void close() {
    lock.writeLock().lock();
    try {
      if (handle != null) {
        Native.LIB.korvelin_close(handle);
        handle = null;
      }
    } finally {
      lock.writeLock().unlock();
    }
  }

  /** True once {@link #close()} was called. */
  public boolean isClosed() {
    lock.readLock().lock();
    try {
      return handle == null;
    } finally {
      lock.readLock().unlock();
    }
  }

  // -- settings -----------------------------------------------------------------------------

  /** How long each request waits for its reply; null: without a limit. */
  public Duration getTimeout() {
    return timeout;
  }

  /**
   * Sets how long each request waits for its reply (at least a millisecond; null: without a
   * limit). Affects requests started afterwards.
   */
  public void setTimeout(Duration timeout) {
    int milliseconds;
    if (timeout == null) {
      milliseconds = -1;
    } else {
      if (timeout.isNegative() || timeout.isZero() || timeout.toMillis() > MAX_TIMEOUT_MS) {
        throw new InvalidArgumentException(
            null, null, "timeout " + timeout + " is not above 0 (null: no limit)");
      }
      // Rounded up, so that a timeout below a millisecond still waits.
      milliseconds = (int) Math.max(1, (timeout.toNanos() + 999_999) / 1_000_000);
    }
    call(null, null, h -> Native.LIB.korvelin_set_timeout(h, milliseconds));
    this.timeout = timeout;
  }

  /** True while the client sends enciphered requests. */
  public boolean isEnciphered() {
    return enciphered;
  }

  /**
   * Switches to enciphered requests under the key in the file at {@code path} (null: the
   * library's default key file, {@code /etc/korvelin/envelope.key} as built by default): 32 hex
   * digits and an optional line end. The file is read here and again for every request. Throws
   * {@link KeyFileException}, leaving the client as it was, when the file is missing, unreadable
   * or malformed.
   */
  public void useKeyFile(Path path) {
    String name = path == null ? null : path.toString();
    String shown = name == null ? Native.defaultKeyFile() : name;
    call(null, null, shown, h -> Native.LIB.korvelin_set_envelope_key_file(h, name));
    keyFile = shown;
    enciphered = true;
  }

  /** Switches to enciphered requests under the library's default key file. */
  public void useDefaultKeyFile() {
    useKeyFile(null);
  }

  /** Switches to enciphered requests under the given 16-byte key (the library keeps a copy). */
  public void useEnvelopeKey(byte[] key) {
    if (key.length != ENVELOPE_KEY_SIZE) {
      throw new InvalidArgumentException(
          null, null, "an envelope key has 16 bytes, not " + key.length);
    }
    byte[] copy = key.clone();
    try {
      call(null, null, h -> Native.LIB.korvelin_set_envelope_key(h, copy));
    } finally {
      Arrays.fill(copy, (byte) 0);
    }
    keyFile = null;
    enciphered = true;
  }

  /** Switches back to plain requests and wipes the envelope key. */
  public void usePlain() {
    call(null, null, h -> Native.LIB.korvelin_set_plain(h));
    keyFile = null;
    enciphered = false;
  }

  // -- operations ---------------------------------------------------------------------------

  /**
   * Operation 1: returns when the key answers, throws {@link NoKeyException} when not. Only serial
   * and model of {@code key} are sent.
   */
  public void check(Key key) {
    Native.KeyStruct k = key.toStruct();
    call("check", key, h -> Native.LIB.korvelin_check(h, k));
  }

  /**
   * Operation 2: {@code length} (1..255) bytes of the key's memory at {@code addr}. The daemon
   * bounds the range further (addr + length &lt;= 200).
   */
  public byte[] read(Key key, int addr, int length) {
    return read("read", key, addr, length, false);
  }

  /**
   * Operation 13: {@code length} (1..255) bytes of the memory window from the key's address 1024
   * on, {@code addr} 0 being its first cell.
   */
  public byte[] readUpper(Key key, int addr, int length) {
    return read("read_upper", key, addr, length, true);
  }

  /**
   * Operation 3: writes 1..256 bytes at {@code addr}. A key does not acknowledge writes: one that
   * it refuses (a wrong password, for example) returns all the same; read the cells back where
   * that matters.
   */
  public void write(Key key, int addr, byte[] data) {
    write("write", key, addr, data, false);
  }

  /** Operation 14: writes 1..256 bytes into the window that readUpper reads. Not acknowledged. */
  public void writeUpper(Key key, int addr, byte[] data) {
    write("write_upper", key, addr, data, true);
  }

  /** Operation 4: the key's 32-bit answer to 1..64 bytes, 0..4294967295. */
  public long compute(Key key, byte[] data) {
    if (data.length < 1 || data.length > 64) {
      throw new InvalidArgumentException(
          "compute", key, "compute takes 1..64 bytes, not " + data.length);
    }
    Native.KeyStruct k = key.toStruct();
    byte[] input = data.clone();
    IntByReference answer = new IntByReference();
    call("compute", key, h -> Native.LIB.korvelin_compute(h, k, input, input.length, answer));
    return Integer.toUnsignedLong(answer.getValue());
  }

  /**
   * A named query operation (see {@link #QUERIES}); returns its answer bytes: {@code device} (5, 2
   * bytes), {@code model} (9, 1), {@code serial} (11, 4, little-endian), {@code label} (20, 8),
   * {@code byte} (22, 1), {@code pair} (30, 2), {@code label2} (45, 8).
   */
  public byte[] query(Key key, String name) {
    Query query = QUERIES.get(name);
    if (query == null) {
      throw new InvalidArgumentException(
          "query", key, "unknown query '" + name + "'; known: " + String.join(", ", QUERIES.keySet()));
    }
    byte[] output = run("query " + name, query.opCode(), key, 0, 0, new byte[0], new byte[2]);
    return Arrays.copyOf(output, query.length());
  }

  /** Operation 60: sends the host identifier; the key's 16-byte answer. */
  public byte[] hostQuery(Key key) {
    Native.KeyStruct k = key.toStruct();
    byte[] out = new byte[16];
    call("host_query", key, h -> Native.LIB.korvelin_host_query(h, k, out));
    return out;
  }

  /**
   * Operation 61: sends host identifier, password and 16 bytes; returns when the key accepted
   * them, throws {@link NoKeyException} when not.
   */
  public void hostCheck(Key key, byte[] data) {
    byte[] input = sixteen("host_check", key, data);
    Native.KeyStruct k = key.toStruct();
    call("host_check", key, h -> Native.LIB.korvelin_host_check(h, k, input));
  }

  /**
   * Operation 62: sends host identifier, password, the two sub-code bytes and 0..252 input bytes;
   * returns {@code outLength} (0..252) answer bytes.
   */
  public byte[] hostCall(Key key, byte[] subcode, byte[] data, int outLength) {
    if (subcode.length != 2) {
      throw new InvalidArgumentException(
          "host_call", key, "a sub-code has 2 bytes, not " + subcode.length);
    }
    if (data.length > 252) {
      throw new InvalidArgumentException(
          "host_call", key, "host_call takes 0..252 bytes, not " + data.length);
    }
    checkRange(outLength, 0, 252, "outLength", "host_call", key);
    Native.KeyStruct k = key.toStruct();
    byte[] code = subcode.clone();
    // JNA passes an empty array as a pointer to nothing; one spare byte keeps it valid.
    byte[] input = Arrays.copyOf(data, Math.max(1, data.length));
    byte[] out = new byte[Math.max(1, outLength)];
    call(
        "host_call",
        key,
        h -> Native.LIB.korvelin_host_call(h, k, code, input, data.length, out, outLength));
    return Arrays.copyOf(out, outLength);
  }

  /** Operation 62 without input bytes. */
  public byte[] hostCall(Key key, byte[] subcode, int outLength) {
    return hostCall(key, subcode, new byte[0], outLength);
  }

  /**
   * Operation 64: sends host identifier and 16 bytes; the key's 4-byte answer (most significant
   * byte first).
   */
  public byte[] hostCompute(Key key, byte[] data) {
    byte[] input = sixteen("host_compute", key, data);
    Native.KeyStruct k = key.toStruct();
    byte[] out = new byte[4];
    call("host_compute", key, h -> Native.LIB.korvelin_host_compute(h, k, input, out));
    return out;
  }

  /**
   * Any operation, with every field of the request as given: the operation code (0..255), serial
   * number, model, password and host identifier of {@code key}, the address {@code addr} and byte
   * count {@code count} (16 bits each), up to 256 {@code data} bytes (zero-padded) and the two
   * {@code head} bytes, which the daemon echoes and no key reads. Returns the whole 256-byte
   * output area: the bytes that the operation wrote, zero elsewhere.
   */
  public byte[] run(int opCode, Key key, int addr, int count, byte[] data, byte[] head) {
    return run("run", opCode, key, addr, count, data, head);
  }

  /** {@link #run(int, Key, int, int, byte[], byte[])} with every other field zero. */
  public byte[] run(int opCode, Key key) {
    return run(opCode, key, 0, 0, new byte[0], new byte[2]);
  }

  // -- internals ----------------------------------------------------------------------------

  @FunctionalInterface
  private interface NativeCall {
    int apply(Pointer handle);
  }

  /** Runs {@code nativeCall} with the handle; throws the exception for a failure. */
  private void call(String operation, Key key, NativeCall nativeCall) {
    call(operation, key, keyFile, nativeCall);
  }

  /** The same, naming {@code keyFile} if the key file cannot be used. */
  private void call(String operation, Key key, String keyFile, NativeCall nativeCall) {
    int code;
    int errno;
    Native.Cause cause = null;
    lock.readLock().lock();
    try {
      if (handle == null) {
        throw new IllegalStateException("the korvelin client is closed");
      }
      code = nativeCall.apply(handle);
      // JNA keeps each thread's errno from its last native call.
      errno = com.sun.jna.Native.getLastError();
      // Read while the handle is held: the library keeps it per thread and per client.
      if (code == Native.NO_KEY) {
        cause = Native.lastCause(handle);
      }
    } finally {
      lock.readLock().unlock();
    }
    if (code != Native.OK) {
      throw KorvelinException.of(code, operation, key, errno, cause, keyFile);
    }
  }

  private static KorvelinException failure(int code, String operation, Key key) {
    return KorvelinException.of(
        code, operation, key, com.sun.jna.Native.getLastError(), null, null);
  }

  private byte[] run(
      String operation, int opCode, Key key, int addr, int count, byte[] data, byte[] head) {
    checkRange(opCode, 0, 255, "opCode", operation, key);
    checkRange(addr, 0, 0xFFFF, "addr", operation, key);
    checkRange(count, 0, 0xFFFF, "count", operation, key);
    if (data.length > Native.DATA_SIZE) {
      throw new InvalidArgumentException(
          operation, key, "at most 256 data bytes, not " + data.length);
    }
    if (head.length != 2) {
      throw new InvalidArgumentException(operation, key, "head has 2 bytes, not " + head.length);
    }
    Native.RequestStruct request = new Native.RequestStruct();
    request.head[0] = head[0];
    request.head[1] = head[1];
    request.opCode = (byte) opCode;
    request.model = (byte) key.model();
    request.serial = (int) key.serial();
    request.addr = (short) addr;
    request.bytes = (short) count;
    System.arraycopy(data, 0, request.data, 0, data.length);
    request.password = (int) key.password();
    request.hostId = (byte) key.hostId();
    byte[] out = new byte[Native.OUTPUT_SIZE];
    call(operation, key, h -> Native.LIB.korvelin_run(h, request, out));
    return out;
  }

  private byte[] read(String operation, Key key, int addr, int length, boolean upper) {
    checkRange(addr, 0, 0xFFFF, "addr", operation, key);
    checkRange(length, 1, 255, "length", operation, key);
    checkRequest(operation, upper ? Native.OP_READ_UPPER : Native.OP_READ, key, addr, length);
    Native.KeyStruct k = key.toStruct();
    byte[] out = new byte[length];
    call(
        operation,
        key,
        h ->
            upper
                ? Native.LIB.korvelin_read_upper(h, k, (short) addr, out, length)
                : Native.LIB.korvelin_read(h, k, (short) addr, out, length));
    return out;
  }

  private void write(String operation, Key key, int addr, byte[] data, boolean upper) {
    checkRange(addr, 0, 0xFFFF, "addr", operation, key);
    if (data.length < 1 || data.length > 256) {
      throw new InvalidArgumentException(
          operation, key, operation + " takes 1..256 bytes, not " + data.length);
    }
    checkRequest(operation, upper ? Native.OP_WRITE_UPPER : Native.OP_WRITE, key, addr, data.length);
    Native.KeyStruct k = key.toStruct();
    byte[] input = data.clone();
    call(
        operation,
        key,
        h ->
            upper
                ? Native.LIB.korvelin_write_upper(h, k, (short) addr, input, input.length)
                : Native.LIB.korvelin_write(h, k, (short) addr, input, input.length));
  }

  private static byte[] sixteen(String operation, Key key, byte[] data) {
    if (data.length != 16) {
      throw new InvalidArgumentException(
          operation, key, operation + " takes 16 bytes, not " + data.length);
    }
    return data.clone();
  }

  /**
   * Refuses a memory range that the daemon would answer with 20022 like an absent key, with the
   * library's reason, before anything is sent.
   */
  private static void checkRequest(String operation, int opCode, Key key, int addr, int length) {
    String problem = Native.requestProblem(opCode, key, addr, length);
    if (problem != null) {
      throw new InvalidArgumentException(
          operation, key, operation + " of " + length + " bytes at " + addr + ": " + problem);
    }
  }

  static void checkRange(long value, long low, long high, String name, String operation, Key key) {
    if (value < low || value > high) {
      throw new InvalidArgumentException(
          operation, key, name + " " + value + " is outside " + low + ".." + high);
    }
  }
}
