package org.korvelin;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The binding through the real daemon and the two emulated keys of client/e2e/run.sh, in both
 * request kinds. Runs under java/tests/with_daemon.py, which starts the daemon (ctest: java_e2e).
 */
class EndToEndTest {
  static final Key NEWER = new Key(900000, 3);
  static final Key OLDER = new Key(871000, 2);

  static Path keyFile() {
    String path = System.getenv("KORVELIN_KEY_FILE");
    return Path.of(path == null ? "/etc/korvelin/envelope.key" : path);
  }

  static Client open(boolean enciphered) {
    Client client = new Client();
    if (enciphered) {
      client.useDefaultKeyFile();
    }
    assertEquals(enciphered, client.isEnciphered());
    return client;
  }

  /** Differs between the kinds, so that a read-back cannot pass on what the other kind wrote. */
  static int tag(boolean enciphered) {
    return enciphered ? 0x70 : 0x10;
  }

  /** What the emulated keys compute (operation 4 with salt = model, 64 with salt 0xA5). */
  static long keyDigest(long serial, int salt, byte[] data) {
    long m = 0xFFFF_FFFFL;
    long h = 0x811C9DC5L ^ ((serial * 0x9E3779B1L) & m) ^ ((long) salt << 24);
    for (byte b : data) {
      h ^= b & 0xFF;
      h = (h * 0x01000193L) & m;
    }
    h ^= h >>> 15;
    h = (h * 0x2C1B3C6DL) & m;
    h ^= h >>> 12;
    h = (h * 0x297A2D39L) & m;
    h ^= h >>> 15;
    return h;
  }

  @ParameterizedTest
  @ValueSource(booleans = {false, true})
  void everyOperationOnBothKeys(boolean enciphered) {
    int tag = tag(enciphered);
    try (Client client = open(enciphered)) {
      for (Key key : new Key[] {NEWER, OLDER}) {
        client.check(key);
        byte[] data = new byte[12];
        for (int i = 0; i < data.length; i++) {
          data[i] = (byte) (tag + 3 * i);
        }
        client.write(key, 20, data);
        assertArrayEquals(data, Arrays.copyOfRange(client.read(key, 19, 14), 1, 13), "" + key);
        for (int length : new int[] {1, 17, 64}) {
          byte[] input = new byte[length];
          for (int i = 0; i < length; i++) {
            input[i] = (byte) (tag ^ (i * 11));
          }
          assertEquals(keyDigest(key.serial(), key.model(), input), client.compute(key, input));
        }
        byte[] serial = ByteBuffer.allocate(4).order(ByteOrder.LITTLE_ENDIAN).putInt((int) key.serial()).array();
        assertArrayEquals(serial, client.query(key, "serial"));
        assertArrayEquals(new byte[] {(byte) key.model()}, client.query(key, "model"));
      }
      // Operations 13 and 14 reach the upper window of newer keys only; the library refuses
      // them for an older key's serial before sending.
      byte[] upper = {(byte) tag, (byte) 0xA5, 0x5A};
      client.writeUpper(NEWER, 31000, upper);
      assertArrayEquals(upper, client.readUpper(NEWER, 31000, 3));
      InvalidArgumentException refused =
          assertThrows(InvalidArgumentException.class, () -> client.readUpper(OLDER, 0, 1));
      assertEquals("read_upper", refused.operation());
      assertEquals(OLDER, refused.key());
      assertEquals(-2, refused.code());
      // Operation 26 writes the label that queries 20 and 45 read back.
      byte[] label = new byte[8];
      for (int i = 0; i < 8; i++) {
        label[i] = (byte) (tag + 0x41 + i);
      }
      assertEquals(256, client.run(26, NEWER, 0, 0, label, new byte[] {0x4B, 0x56}).length);
      assertArrayEquals(label, client.query(NEWER, "label"));
      assertArrayEquals(label, client.query(NEWER, "label2"));
      byte[] area = client.run(20, NEWER);
      assertArrayEquals(label, Arrays.copyOf(area, 8));
      assertArrayEquals(new byte[248], Arrays.copyOfRange(area, 8, 256), "past the answer zero");
    }
  }

  @ParameterizedTest
  @ValueSource(booleans = {false, true})
  void hostOperations(boolean enciphered) {
    byte[] record = new byte[16];
    for (int i = 0; i < 16; i++) {
      record[i] = (byte) (tag(enciphered) + i);
    }
    try (Client client = open(enciphered)) {
      // 61 stores the 16 bytes as the key's host record, 60 reads it back.
      client.hostCheck(NEWER, record);
      assertArrayEquals(record, client.hostQuery(NEWER));
      byte[] echoed = Arrays.copyOf(Arrays.copyOf(record, 3), 5);
      assertArrayEquals(echoed, client.hostCall(NEWER, new byte[] {1, 0}, Arrays.copyOf(record, 3), 5));
      assertArrayEquals(new byte[0], client.hostCall(NEWER, new byte[] {1, 0}, 0));
      // The daemon turns the key's answer around: most significant byte first.
      long digest = keyDigest(NEWER.serial(), 0xA5, record);
      assertArrayEquals(ByteBuffer.allocate(4).putInt((int) digest).array(), client.hostCompute(NEWER, record));
      assertThrows(NoKeyException.class, () -> client.hostCheck(NEWER.withHostId(9), record));
    }
  }

  @ParameterizedTest
  @ValueSource(booleans = {false, true})
  void wrongPasswordAndAbsentKeys(boolean enciphered) {
    byte[] before = {(byte) tag(enciphered), 1};
    try (Client client = open(enciphered)) {
      client.write(NEWER, 60, before);
      Key wrong = NEWER.withPassword(0x1234);
      // A key does not acknowledge writes: the refused write returns, the memory is unchanged.
      client.write(wrong, 60, new byte[] {(byte) 0xEE, (byte) 0xEE});
      assertArrayEquals(before, client.read(NEWER, 60, 2));
      NoKeyException error = assertThrows(NoKeyException.class, () -> client.read(wrong, 60, 2));
      assertTrue(error.getMessage().startsWith("read on key 900000 model 3: "), error.getMessage());
      assertTrue(error.getMessage().endsWith("[20022]"));
      // The daemon's status socket tells why.
      assertEquals("refused", error.failureCause(), error.getMessage());
      assertTrue(error.getMessage().endsWith(" (refused) [20022]"), error.getMessage());
      assertTrue(error.getMessage().contains(error.failureCauseText()), error.getMessage());
      for (Key absent : new Key[] {new Key(123456, 3), new Key(900000, 4)}) {
        NoKeyException caught = assertThrows(NoKeyException.class, () -> client.check(absent));
        assertEquals("check", caught.operation());
        assertEquals(absent, caught.key());
        assertEquals("no-key", caught.failureCause(), caught.getMessage());
      }
    }
  }

  @ParameterizedTest
  @ValueSource(booleans = {false, true})
  void eightThreadsShareOneClient(boolean enciphered) throws InterruptedException {
    ConcurrentLinkedQueue<String> failures = new ConcurrentLinkedQueue<>();
    try (Client client = open(enciphered)) {
      List<Thread> threads = new ArrayList<>();
      for (int t = 0; t < 8; t++) {
        int thread = t;
        Key key = t % 2 == 1 ? OLDER : NEWER;
        int addr = 100 + 4 * t;
        threads.add(
            new Thread(
                () -> {
                  try {
                    for (int round = 0; round < 4; round++) {
                      byte[] data = {(byte) tag(enciphered), (byte) thread, (byte) round, (byte) 0x99};
                      client.write(key, addr, data);
                      byte[] back = client.read(key, addr, 4);
                      if (!Arrays.equals(data, back)) {
                        failures.add("thread " + thread + " round " + round + ": " + HexFormat.of().formatHex(back));
                      }
                    }
                  } catch (KorvelinException error) {
                    failures.add("thread " + thread + ": " + error.getMessage());
                  }
                }));
      }
      threads.forEach(Thread::start);
      for (Thread thread : threads) {
        thread.join();
      }
    }
    assertEquals(List.of(), new ArrayList<>(failures));
  }

  @Test
  void envelopeKeysAndKeyFiles(@TempDir Path dir) throws Exception {
    byte[] key = HexFormat.of().parseHex(Files.readString(keyFile()).strip());
    try (Client client = new Client()) {
      KeyFileException missing =
          assertThrows(KeyFileException.class, () -> client.useKeyFile(dir.resolve("no-such.key")));
      assertEquals(-8, missing.code());
      assertFalse(client.isEnciphered(), "a refused key file leaves the client as it was");
      client.check(NEWER);
      client.useEnvelopeKey(key);
      assertTrue(client.isEnciphered());
      client.check(NEWER);
      // Under another key the daemon cannot decipher the request.
      key[0] ^= 1;
      client.useEnvelopeKey(key);
      assertThrows(NoKeyException.class, () -> client.check(NEWER));
      client.usePlain();
      client.check(NEWER);
      client.useKeyFile(keyFile());
      client.check(OLDER);
    }
  }

  /**
   * The client of {@link #aContainedClientChecksWritesAndReadsBack}, run in network and mount
   * namespaces of its own: checks the key, writes the bytes at address 96 and reads them back.
   * Arguments: SERIAL MODEL HEX TIMEOUT_MS.
   */
  public static final class Contained {
    private Contained() {}

    public static void main(String[] args) {
      Key key = new Key(Long.parseLong(args[0]), Integer.parseInt(args[1]));
      byte[] data = HexFormat.of().parseHex(args[2]);
      try (Client client = new Client()) {
        client.setTimeout(Duration.ofMillis(Long.parseLong(args[3])));
        client.check(key);
        client.write(key, 96, data);
        System.out.println("read back " + HexFormat.of().formatHex(client.read(key, 96, data.length)));
      } catch (KorvelinException error) {
        System.out.println("contained client: " + error.getClass().getSimpleName());
        System.exit(1);
      }
    }
  }

  /** What the contained client printed, and its exit status. */
  record Run(int status, String output) {}

  static Run contained(Map<String, String> env, String... args) throws Exception {
    List<String> command =
        new ArrayList<>(
            List.of(
                "unshare", "-n", "-m", "sh", "-c", "mount -t tmpfs tmpfs /tmp && exec \"$@\"",
                "contained", ProcessHandle.current().info().command().orElse("java"), "-cp",
                System.getenv("KORVELIN_JAVA_CLASSPATH"), Contained.class.getName()));
    command.addAll(List.of(args));
    ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
    builder.environment().putAll(env);
    Process process = builder.start();
    String output = new String(process.getInputStream().readAllBytes());
    assertTrue(process.waitFor(60, TimeUnit.SECONDS));
    return new Run(process.exitValue(), output);
  }

  /**
   * A client in network and mount namespaces of its own with a private /tmp, as in a container
   * that shares only /var/run/korvelin: no datagram reply reaches it, so it gets its answers over
   * the stream socket, which the library takes by itself when it is there.
   */
  @Test
  void aContainedClientChecksWritesAndReadsBack() throws Exception {
    try (Client client = new Client()) {
      for (Key key : new Key[] {NEWER, OLDER}) {
        String data = key == NEWER ? "5ca1ab1e" : "0ddba11a";
        Run run = contained(Map.of(), "" + key.serial(), "" + key.model(), data, "10000");
        assertEquals(new Run(0, "read back " + data + "\n"), run);
        assertArrayEquals(HexFormat.of().parseHex(data), client.read(key, 96, 4));
      }
    }
    // The control: sent to the datagram socket from in there, a request goes unanswered, so the
    // answers above came over the stream.
    Run run =
        contained(
            Map.of("KORVELIN_DAEMON", Client.DEFAULT_SOCKET),
            "" + NEWER.serial(), "" + NEWER.model(), "00", "1000");
    assertEquals(new Run(1, "contained client: TimeoutException\n"), run);
  }
}
