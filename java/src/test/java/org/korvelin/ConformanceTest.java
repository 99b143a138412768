package org.korvelin;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.sun.jna.Library;
import com.sun.jna.Native;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.function.UnaryOperator;
import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicContainer;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.io.TempDir;

/**
 * Every case of client/conformance (plain.json, envelope.json; described in that directory's
 * README), over the daemon's datagram socket and over its stream socket: the client is given the
 * case's arguments and random bytes, the fake daemon checks that the request datagram is the
 * case's byte for byte and answers with each of the case's replies, and the call must return the
 * expected output or throw the exception of the expected code.
 *
 * <p>The random bytes reach the library through the test-only getrandom() of
 * client/conformance/fixed_random.c, preloaded into this JVM (ctest sets LD_PRELOAD), which hands
 * out the bytes of the variable KORVELIN_TEST_RANDOM.
 */
class ConformanceTest {
  private static final HexFormat HEX = HexFormat.of();
  private static final String RANDOM_VARIABLE = "KORVELIN_TEST_RANDOM";

  interface Environment extends Library {
    int setenv(String name, String value, int overwrite);

    int unsetenv(String name);
  }

  /** The exception for each error id of the cases. */
  private static final Map<String, Class<? extends KorvelinException>> ERRORS =
      Map.of(
          "no-key", NoKeyException.class,
          "unknown-kind", UnknownKindException.class,
          "bad-reply", ReplyRefusedException.class,
          "timeout", TimeoutException.class);

  private static final Environment LIBC = Native.load("c", Environment.class);

  @TempDir static Path dir;

  static Path casesDir() {
    String source = System.getenv("KORVELIN_SOURCE_DIR");
    assertNotNull(source, "KORVELIN_SOURCE_DIR names the source tree (ctest sets it)");
    return Path.of(source, "client", "conformance");
  }

  @SuppressWarnings("unchecked")
  static Map<String, Object> load(String file) throws IOException {
    return (Map<String, Object>) Json.parse(Files.readString(casesDir().resolve(file)));
  }

  @TestFactory
  Stream<DynamicContainer> plainCases() throws IOException {
    return cases(load("plain.json"), null, false);
  }

  @TestFactory
  Stream<DynamicContainer> envelopeCases() throws IOException {
    Map<String, Object> file = load("envelope.json");
    return cases(file, HEX.parseHex((String) file.get("key")), false);
  }

  @TestFactory
  Stream<DynamicContainer> plainCasesOverTheStreamSocket() throws IOException {
    return cases(load("plain.json"), null, true);
  }

  @TestFactory
  Stream<DynamicContainer> envelopeCasesOverTheStreamSocket() throws IOException {
    Map<String, Object> file = load("envelope.json");
    return cases(file, HEX.parseHex((String) file.get("key")), true);
  }

  /**
   * Whether a reply datagram has a form on the stream. A stream carries no lengths: of a longer
   * reply the client takes the first 1024 bytes as the whole, and never reads the rest on its
   * connection of one request.
   */
  private static boolean hasAForm(Map<String, Object> reply, boolean stream) {
    return !stream || ((String) reply.get("datagram")).length() <= 2 * 1024;
  }

  @SuppressWarnings("unchecked")
  private Stream<DynamicContainer> cases(
      Map<String, Object> file, byte[] envelopeKey, boolean stream) {
    assertEquals(1L, file.get("format"));
    String preload = String.valueOf(System.getenv("LD_PRELOAD"));
    assertTrue(
        preload.contains("fixed_random"),
        "the fixed getrandom() must be preloaded (LD_PRELOAD), or no request can match");
    List<Object> cases = (List<Object>) file.get("cases");
    assertFalse(cases.isEmpty());
    return cases.stream()
        .map(c -> (Map<String, Object>) c)
        .map(
            c -> {
              List<DynamicTest> tests = new ArrayList<>();
              for (Object reply : (List<Object>) c.get("replies")) {
                Map<String, Object> r = (Map<String, Object>) reply;
                if (!hasAForm(r, stream)) {
                  continue;
                }
                tests.add(
                    DynamicTest.dynamicTest(
                        (String) r.get("name"), () -> runCase(c, r, envelopeKey, stream)));
              }
              return DynamicContainer.dynamicContainer((String) c.get("name"), tests);
            });
  }

  @SuppressWarnings("unchecked")
  private static void runCase(
      Map<String, Object> c, Map<String, Object> reply, byte[] envelopeKey, boolean stream)
      throws Exception {
    byte[] request = HEX.parseHex((String) c.get("request"));
    byte[] datagram = HEX.parseHex((String) reply.get("datagram"));
    Map<String, Object> expect = (Map<String, Object>) reply.get("expect");
    Map<String, Object> k = (Map<String, Object>) c.get("key");
    Key key =
        new Key(
            number(k, "serial"), (int) number(k, "model"), number(k, "password"),
            (int) number(k, "host_id"));
    Map<String, Object> args = (Map<String, Object>) c.get("args");
    Path socketDir = Files.createTempDirectory(dir, "case");
    // A request that differs gets no answer: the call then times out and the comparison below
    // names the first differing byte.
    UnaryOperator<byte[]> answer = sent -> java.util.Arrays.equals(sent, request) ? datagram : null;
    try (FakeDaemon daemon =
            stream
                ? FakeDaemon.stream(socketDir, answer)
                : new FakeDaemon(socketDir, answer);
        Client client = new Client(daemon.path)) {
      client.setTimeout(java.time.Duration.ofSeconds(2));
      if (envelopeKey != null) {
        client.useEnvelopeKey(envelopeKey);
      }
      LIBC.setenv(RANDOM_VARIABLE, (String) c.get("random"), 1);
      Object result;
      try {
        result = call(client, (String) c.get("operation"), key, args);
      } catch (KorvelinException error) {
        result = error;
      } finally {
        LIBC.unsetenv(RANDOM_VARIABLE);
      }
      assertEquals(1, daemon.requests.size(), "one request datagram");
      assertEquals(
          HEX.formatHex(request), HEX.formatHex(daemon.requests.get(0)), "the request datagram");
      if (expect.containsKey("error")) {
        KorvelinException error =
            assertInstanceOf(KorvelinException.class, result, "the call must fail");
        assertEquals(number(expect, "code"), error.code(), error.getMessage());
        Class<? extends KorvelinException> type = ERRORS.get((String) expect.get("error"));
        assertNotNull(type, "an error id of the cases: " + expect.get("error"));
        assertEquals(type, error.getClass(), error.getMessage());
        return;
      }
      if (result instanceof KorvelinException error) {
        throw new AssertionError("the call must succeed", error);
      }
      byte[] output = HEX.parseHex((String) expect.get("output"));
      if (expect.containsKey("answer")) {
        assertEquals(number(expect, "answer"), (Long) result);
      } else if (result == null) {
        assertEquals(0, output.length, "an operation without an answer");
      } else {
        assertArrayEquals(output, (byte[]) result);
      }
    }
  }

  /** Runs the case's operation; returns its answer (null when it has none). */
  private static Object call(Client client, String operation, Key key, Map<String, Object> a) {
    switch (operation) {
      case "check":
        client.check(key);
        return null;
      case "read":
        return client.read(key, (int) number(a, "addr"), (int) number(a, "length"));
      case "read_upper":
        return client.readUpper(key, (int) number(a, "addr"), (int) number(a, "length"));
      case "write":
        client.write(key, (int) number(a, "addr"), hex(a, "data"));
        return null;
      case "write_upper":
        client.writeUpper(key, (int) number(a, "addr"), hex(a, "data"));
        return null;
      case "compute":
        return client.compute(key, hex(a, "data"));
      case "host_query":
        return client.hostQuery(key);
      case "host_check":
        client.hostCheck(key, hex(a, "data"));
        return null;
      case "host_call":
        return client.hostCall(key, hex(a, "subcode"), hex(a, "data"), (int) number(a, "out_length"));
      case "host_compute":
        return client.hostCompute(key, hex(a, "data"));
      case "query":
        {
          String name = (String) a.get("name");
          Client.Query query = Client.QUERIES.get(name);
          assertNotNull(query, "a query of this client: " + name);
          assertEquals(number(a, "op_code"), query.opCode(), "operation code of " + name);
          assertEquals(number(a, "length"), query.length(), "answer length of " + name);
          return client.query(key, name);
        }
      case "run":
        return client.run(
            (int) number(a, "op_code"), key, (int) number(a, "addr"), (int) number(a, "count"),
            hex(a, "data"), hex(a, "head"));
      default:
        throw new AssertionError("an operation this runner does not know: " + operation);
    }
  }

  private static long number(Map<String, Object> map, String name) {
    Object value = map.get(name);
    assertNotNull(value, name);
    return (Long) value;
  }

  private static byte[] hex(Map<String, Object> map, String name) {
    Object value = map.get(name);
    assertNotNull(value, name);
    return HEX.parseHex((String) value);
  }
}
