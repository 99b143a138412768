package org.korvelin;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.reflect.Field;
import java.lang.reflect.Modifier;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Arrays;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;
import java.util.function.Consumer;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.Named;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The binding without a daemon: the request fields on the wire, arguments out of range, and the
 * exceptions for the replies of a fake daemon.
 */
class ClientTest {
  static final Key KEY = new Key(900000, 3, 0xA1B2C3D4L, 0x5E);

  @TempDir Path dir;

  /** Answers with {@code result} and the request block unchanged. */
  static byte[] withResult(byte[] request, int result) {
    byte[] reply = request.clone();
    ByteBuffer.wrap(reply).order(ByteOrder.LITTLE_ENDIAN).putInt(0, result);
    return reply;
  }

  /**
   * The binding's result codes are those of enum korvelin_result in client/korvelin.h, none more
   * and none fewer, under their names without the prefix (KORVELIN_E_ARGUMENT is E_ARGUMENT).
   */
  @Test
  void resultCodesAreTheHeaders() throws Exception {
    // ctest names the source tree; Maven runs in its java directory.
    String source = System.getenv("KORVELIN_SOURCE_DIR");
    Path top = source != null ? Path.of(source) : Path.of("..");
    String text = Files.readString(top.resolve("client/korvelin.h"));
    Matcher enumeration =
        Pattern.compile("enum korvelin_result \\{(.*?)\\};", Pattern.DOTALL).matcher(text);
    assertTrue(enumeration.find(), "no enum korvelin_result in the header");
    Map<String, Integer> header = new TreeMap<>();
    Matcher result =
        Pattern.compile("\\bKORVELIN_(\\w+)\\s*=\\s*(-?\\d+)").matcher(enumeration.group(1));
    while (result.find()) {
      header.put(result.group(1), Integer.parseInt(result.group(2)));
    }
    Map<String, Integer> binding = new TreeMap<>();
    for (Field field : Native.class.getDeclaredFields()) {
      if (Modifier.isStatic(field.getModifiers())
          && field.getType() == int.class
          && field.getName().matches("OK|NO_KEY|REFUSED|E_\\w+")) {
        binding.put(field.getName(), field.getInt(null));
      }
    }
    assertEquals(header, binding);
  }

  @Test
  void socketNamesAreTheHeaders() throws Exception {
    String source = System.getenv("KORVELIN_SOURCE_DIR");
    Path top = source != null ? Path.of(source) : Path.of("..");
    String text = Files.readString(top.resolve("client/korvelin.h"));
    Map<String, String> header = new TreeMap<>();
    Matcher define =
        Pattern.compile("#define KORVELIN_(DEFAULT_SOCKET|STREAM_SOCKET|DAEMON_ENV) \"([^\"]+)\"")
            .matcher(text);
    while (define.find()) {
      header.put(define.group(1), define.group(2));
    }
    assertEquals(
        new TreeMap<>(
            Map.of(
                "DEFAULT_SOCKET", Client.DEFAULT_SOCKET,
                "STREAM_SOCKET", Client.STREAM_SOCKET,
                "DAEMON_ENV", Client.DAEMON_ENV)),
        header);
  }

  static Stream<Arguments> daemonResults() {
    return Stream.of(
        Arguments.of(20022, NoKeyException.class), Arguments.of(-1, UnknownKindException.class));
  }

  @ParameterizedTest
  @MethodSource("daemonResults")
  void daemonResultsThrowTheirException(int result, Class<? extends KorvelinException> type)
      throws Exception {
    try (FakeDaemon daemon = new FakeDaemon(dir, request -> withResult(request, result));
        Client client = new Client(daemon.path)) {
      KorvelinException error = assertThrows(type, () -> client.read(KEY, 3, 4));
      assertEquals(result, error.code());
      assertEquals(Client.strerror(result), error.text());
      assertEquals("read", error.operation());
      assertEquals(KEY, error.key());
      assertNull(error.errno());
      // No status socket beside the fake daemon's: no cause.
      assertNull(error.failureCause());
      assertNull(error.failureCauseText());
      assertEquals(
          "read on key 900000 model 3: " + error.text() + " [" + result + "]", error.getMessage());
    }
  }

  /** A status document with one failure of this user's per entry of {@code failures}. */
  static String statusDocument(long uid, String... failures) {
    StringBuilder entries = new StringBuilder();
    String now = String.format(Locale.ROOT, "%.3f", System.currentTimeMillis() / 1000.0);
    for (String failure : failures) {
      entries
          .append(entries.length() == 0 ? "" : ",")
          .append("{\"time_unix\":")
          .append(now)
          .append(",\"uid\":")
          .append(uid)
          .append(",\"kind\":16,\"serial\":900000,\"model\":3,\"stage\":3,")
          .append(failure)
          .append('}');
    }
    return "{\"version\":\"0.1.0\",\"keys\":[],\"probe\":0,\"failures_of\":\"own\","
        + "\"failures\":["
        + entries
        + "]}";
  }

  @Test
  void a20022CarriesTheDaemonsCause() throws Exception {
    long uid = ((Number) Files.getAttribute(dir, "unix:uid")).longValue();
    String text = "the key refused the operation (wrong password)";
    // Operation 2 (read) has the newest entry; operation 1's is another request's.
    String document =
        statusDocument(
            uid,
            "\"op\":2,\"cause\":\"no-key\",\"text\":\"older\"",
            "\"op\":1,\"cause\":\"open-failed\",\"text\":\"other\"",
            "\"op\":2,\"cause\":\"refused\",\"text\":\"" + text + "\"");
    try (FakeDaemon daemon = new FakeDaemon(dir, request -> withResult(request, 20022));
        FakeStatusSocket status = new FakeStatusSocket(dir.resolve("status"), document);
        Client client = new Client(daemon.path)) {
      NoKeyException error = assertThrows(NoKeyException.class, () -> client.read(KEY, 3, 4));
      assertEquals("refused", error.failureCause());
      assertEquals(text, error.failureCauseText());
      assertEquals("read on key 900000 model 3: " + text + " (refused) [20022]", error.getMessage());
      // Operation 4 (compute) has no entry: no cause, the result's text.
      NoKeyException other =
          assertThrows(NoKeyException.class, () -> client.compute(KEY, new byte[] {1}));
      assertNull(other.failureCause());
      assertNull(other.failureCauseText());
      assertTrue(other.getMessage().endsWith(other.text() + " [20022]"), other.getMessage());
      assertEquals(2, status.served(), "asked once after each 20022");
    }
  }

  @Test
  void aReplyThatIsNotTheRequestsIsRefused() throws Exception {
    try (FakeDaemon daemon =
            new FakeDaemon(
                dir,
                request -> {
                  byte[] reply = withResult(request, 0);
                  reply[4 + 8] ^= 1; // another seed
                  return reply;
                });
        Client client = new Client(daemon.path)) {
      assertEquals(-9, assertThrows(ReplyRefusedException.class, () -> client.check(KEY)).code());
    }
  }

  @Test
  void noReplyWithinTheTimeout() throws Exception {
    try (FakeDaemon daemon = new FakeDaemon(dir, request -> null);
        Client client = new Client(daemon.path)) {
      client.setTimeout(Duration.ofMillis(200));
      assertEquals(Duration.ofMillis(200), client.getTimeout());
      long start = System.nanoTime();
      assertThrows(TimeoutException.class, () -> client.compute(KEY, new byte[] {1}));
      assertTrue(System.nanoTime() - start >= 150_000_000L, "waited the timeout");
      assertEquals(1, daemon.requests.size());
    }
  }

  interface Environment extends com.sun.jna.Library {
    int setenv(String name, String value, int overwrite);

    int unsetenv(String name);
  }

  /**
   * A client given no socket takes the one that KORVELIN_DAEMON names, the stream socket here, and
   * a path given overrides it. The variable is set in the process's own environment, which the
   * library reads (System.getenv keeps a copy made at start).
   */
  @Test
  void theEnvironmentNamesTheSocketOfAClientGivenNone() throws Exception {
    Environment libc = com.sun.jna.Native.load("c", Environment.class);
    String saved = System.getenv(Client.DAEMON_ENV);
    try (FakeDaemon stream =
            FakeDaemon.stream(
                Files.createDirectory(dir.resolve("s")), request -> withResult(request, -1));
        FakeDaemon datagram =
            new FakeDaemon(
                Files.createDirectory(dir.resolve("d")), request -> withResult(request, -1))) {
      libc.setenv(Client.DAEMON_ENV, stream.path, 1);
      try (Client fromEnvironment = new Client();
          Client named = new Client(datagram.path)) {
        assertThrows(UnknownKindException.class, () -> fromEnvironment.check(KEY));
        assertThrows(UnknownKindException.class, () -> named.check(KEY));
      }
      assertEquals(1, stream.requests.size());
      assertEquals(1, datagram.requests.size());
    } finally {
      if (saved != null) {
        libc.setenv(Client.DAEMON_ENV, saved, 1);
      } else {
        libc.unsetenv(Client.DAEMON_ENV);
      }
    }
  }

  @Test
  void noDaemonOnTheSocket() {
    try (Client client = new Client(dir.resolve("nothing"))) {
      DaemonNotRunningException error =
          assertThrows(DaemonNotRunningException.class, () -> client.check(KEY));
      assertEquals(-3, error.code());
    }
  }

  @Test
  void runPutsEveryFieldOnTheWire() throws Exception {
    byte[] data = new byte[200];
    for (int i = 0; i < data.length; i++) {
      data[i] = (byte) (i + 1);
    }
    try (FakeDaemon daemon = new FakeDaemon(dir, request -> withResult(request, 20022));
        Client client = new Client(daemon.path)) {
      assertThrows(
          NoKeyException.class,
          () -> client.run(0xAB, KEY, 0x1234, 0xFEDC, data, new byte[] {0x4B, 0x56}));
      byte[] sent = daemon.requests.get(0);
      assertEquals(1024, sent.length);
      ByteBuffer body = ByteBuffer.wrap(sent).order(ByteOrder.LITTLE_ENDIAN);
      assertEquals(16, body.getInt(0));
      int block = 4;
      int mask = body.getInt(block + 8) + 0x74666557;
      byte[] maskBytes = ByteBuffer.allocate(4).order(ByteOrder.LITTLE_ENDIAN).putInt(mask).array();
      assertEquals(0x4B, sent[block]);
      assertEquals(0x56, sent[block + 1]);
      assertEquals((byte) 0xAB, sent[block + 2]);
      assertEquals(3, sent[block + 3]);
      assertEquals(900000, body.getInt(block + 4));
      assertEquals(0x1234, (body.getShort(block + 12) ^ mask) & 0xFFFF);
      assertEquals(0xFEDC, (body.getShort(block + 14) ^ mask) & 0xFFFF);
      byte[] clear = new byte[256];
      for (int i = 0; i < 256; i++) {
        clear[i] = (byte) (sent[block + 16 + i] ^ maskBytes[i % 4]);
      }
      assertArrayEquals(Arrays.copyOf(data, 256), clear);
      assertEquals(0xA1B2C3D4, body.getInt(block + 272) ^ mask);
      assertEquals(0x5E, (sent[block + 276] ^ maskBytes[0]) & 0xFF);
    }
  }

  @Test
  void theAnswerOfEachOperationComesBackDecoded() throws Exception {
    // The fake daemon fills the output area as a key would, so each call's slice is checked.
    byte[] area = new byte[256];
    for (int i = 0; i < area.length; i++) {
      area[i] = (byte) (0x80 + i);
    }
    try (FakeDaemon daemon = new FakeDaemon(dir, request -> succeeded(request, area));
        Client client = new Client(daemon.path)) {
      assertArrayEquals(Arrays.copyOf(area, 7), client.read(KEY, 10, 7));
      assertArrayEquals(Arrays.copyOf(area, 3), client.readUpper(KEY, 10, 3));
      assertEquals(0x83828180L, client.compute(KEY, new byte[] {1, 2}));
      assertArrayEquals(Arrays.copyOf(area, 4), client.query(KEY, "serial"));
      assertArrayEquals(Arrays.copyOf(area, 16), client.hostQuery(KEY));
      assertArrayEquals(Arrays.copyOf(area, 5), client.hostCall(KEY, new byte[2], 5));
      assertArrayEquals(area, client.run(20, KEY));
    }
  }

  /** A plain reply with result 0 and {@code area} as the output area. */
  static byte[] succeeded(byte[] request, byte[] area) {
    byte[] reply = withResult(request, 0);
    int block = 4;
    ByteBuffer body = ByteBuffer.wrap(reply).order(ByteOrder.LITTLE_ENDIAN);
    int mask = body.getInt(block + 8) + 0x74666557;
    reply[block + 280] = reply[block];
    reply[block + 281] = reply[block + 1];
    reply[block + 282] = reply[block + 2];
    body.putInt(block + 284, 0);
    for (int i = 0; i < 256; i++) {
      reply[block + 288 + i] = (byte) (area[i] ^ (mask >>> (8 * (i % 4))));
    }
    return reply;
  }

  static Stream<Arguments> invalidArguments() {
    return Stream.of(
            call("read 0 bytes", c -> c.read(KEY, 0, 0)),
            call("read 256 bytes", c -> c.read(KEY, 0, 256)),
            call("read at 0x10000", c -> c.read(KEY, 0x10000, 1)),
            call("readUpper at -1", c -> c.readUpper(KEY, -1, 1)),
            call("write 0 bytes", c -> c.write(KEY, 0, new byte[0])),
            call("write 257 bytes", c -> c.write(KEY, 0, new byte[257])),
            call("compute 0 bytes", c -> c.compute(KEY, new byte[0])),
            call("compute 65 bytes", c -> c.compute(KEY, new byte[65])),
            call("unknown query", c -> c.query(KEY, "nonsense")),
            call("hostCheck 15 bytes", c -> c.hostCheck(KEY, new byte[15])),
            call("hostCompute 17 bytes", c -> c.hostCompute(KEY, new byte[17])),
            call("hostCall 3-byte sub-code", c -> c.hostCall(KEY, new byte[3], 0)),
            call("hostCall 253 bytes in", c -> c.hostCall(KEY, new byte[2], new byte[253], 0)),
            call("hostCall 253 bytes out", c -> c.hostCall(KEY, new byte[2], 253)),
            call("run op code 256", c -> c.run(256, KEY)),
            call("run 257 data bytes", c -> c.run(1, KEY, 0, 0, new byte[257], new byte[2])),
            call("run count 0x10000", c -> c.run(1, KEY, 0, 0x10000, new byte[0], new byte[2])),
            call("run 1-byte head", c -> c.run(1, KEY, 0, 0, new byte[0], new byte[1])),
            call("envelope key of 15 bytes", c -> c.useEnvelopeKey(new byte[15])),
            call("timeout zero", c -> c.setTimeout(Duration.ZERO)))
        .map(Arguments::of);
  }

  private static Named<Consumer<Client>> call(String name, Consumer<Client> call) {
    return Named.of(name, call);
  }

  @ParameterizedTest
  @MethodSource("invalidArguments")
  void argumentsOutOfRangeSendNothing(Consumer<Client> call) throws Exception {
    try (FakeDaemon daemon = new FakeDaemon(dir, request -> withResult(request, 0));
        Client client = new Client(daemon.path)) {
      InvalidArgumentException error =
          assertThrows(InvalidArgumentException.class, () -> call.accept(client));
      assertEquals(-2, error.code());
      assertTrue(error.getMessage().endsWith("(invalid argument) [-2]"), error.getMessage());
      assertTrue(daemon.requests.isEmpty());
    }
  }

  /** A range the daemon would refuse: the library's reason, and nothing sent. */
  @Test
  void aRefusedRangeNamesTheBound() throws Exception {
    Key restricted = new Key(871438, 2);
    Map<String, Consumer<Client>> cases = new TreeMap<>();
    cases.put(
        "read of 2 bytes at 199: addr + bytes must not exceed 200 (the key's free cells)",
        c -> c.read(KEY, 199, 2));
    cases.put(
        "write of 1 bytes at 247: the range must end within cells 0..199 or lie within cells"
            + " 248..255",
        c -> c.write(KEY, 247, new byte[1]));
    cases.put(
        "read_upper of 1 bytes at 0: keys up to serial 871438 have no upper memory window",
        c -> c.readUpper(restricted, 0, 1));
    cases.put(
        "write_upper of 1 bytes at 31744: addr + bytes must not exceed 31744 (the window's size)",
        c -> c.writeUpper(KEY, 31744, new byte[1]));
    try (FakeDaemon daemon = new FakeDaemon(dir, request -> withResult(request, 0));
        Client client = new Client(daemon.path)) {
      for (Map.Entry<String, Consumer<Client>> c : cases.entrySet()) {
        InvalidArgumentException error =
            assertThrows(InvalidArgumentException.class, () -> c.getValue().accept(client));
        assertTrue(error.getMessage().contains(c.getKey()), error.getMessage());
      }
      assertTrue(daemon.requests.isEmpty());
    }
  }

  @Test
  void keyFieldsAreChecked() {
    assertThrows(InvalidArgumentException.class, () -> new Key(-1, 3));
    assertThrows(InvalidArgumentException.class, () -> new Key(1L << 32, 3));
    assertThrows(InvalidArgumentException.class, () -> new Key(1, 16));
    assertThrows(InvalidArgumentException.class, () -> new Key(1, 3, 0, 256));
    assertEquals(new Key(4294967295L, 15, 4294967295L, 255), new Key(4294967295L, 15).withPassword(4294967295L).withHostId(255));
  }

  /** A key file that cannot be used: its path, the errno the library leaves, the reason shown. */
  record KeyFileCase(Path path, int errno, String reason) {}

  @Test
  void aKeyFileThatCannotBeUsedIsNamedWithTheReasonAndLeavesTheClientPlain() throws Exception {
    Path malformed = dir.resolve("bad.key");
    Files.writeString(malformed, "not hex\n");
    Path missing = dir.resolve("missing.key");
    KeyFileCase[] cases = {
      new KeyFileCase(
          missing,
          2,
          "no such file; make one with 'kvctl keyfile new --group korvelin --key-file "
              + missing
              + "'"),
      new KeyFileCase(malformed, 22, "bad contents: not 32 hex digits and an optional line end"),
      new KeyFileCase(dir, 21, "Is a directory"),
    };
    try (Client client = new Client(dir.resolve("d"))) {
      for (KeyFileCase c : cases) {
        KeyFileException error =
            assertThrows(KeyFileException.class, () -> client.useKeyFile(c.path()), c.reason());
        assertEquals(-8, error.code());
        assertEquals(c.path().toString(), error.path());
        assertEquals(c.errno(), error.errno(), c.reason());
        assertTrue(
            error.getMessage().startsWith("envelope key file " + c.path() + ": " + c.reason()),
            error.getMessage());
        assertTrue(error.getMessage().endsWith("[-8] (errno " + c.errno() + ")"), error.getMessage());
        assertFalse(client.isEnciphered());
      }
      // The library reads the file again for every request: one removed since names itself too.
      Path good = dir.resolve("good.key");
      Files.writeString(good, "00112233445566778899aabbccddeeff\n");
      client.useKeyFile(good);
      assertTrue(client.isEnciphered());
      Files.delete(good);
      KeyFileException gone = assertThrows(KeyFileException.class, () -> client.check(KEY));
      assertEquals(good.toString(), gone.path());
      assertTrue(
          gone.getMessage()
              .startsWith("check on key 900000 model 3: envelope key file " + good + ": no such file"),
          gone.getMessage());
      client.usePlain();
      assertFalse(client.isEnciphered());
    }
    // The library's own key file is named without --key-file.
    String standard = Native.defaultKeyFile();
    assertEquals(
        "envelope key file " + standard + ": no such file; make one with 'kvctl keyfile new"
            + " --group korvelin'",
        KeyFileException.problem(standard, 2));
  }

  @Test
  void aClosedClientRefusesCalls() {
    Client client = new Client();
    client.close();
    client.close();
    assertTrue(client.isClosed());
    assertThrows(IllegalStateException.class, () -> client.check(KEY));
  }
}
