// Run by package-test.sh with the installed libkorvelin-java, in Java's
// single-source mode against /usr/share/java/korvelin.jar alone (its
// manifest brings JNA): checks that the jar and the shared library it loads
// are the installed ones, then checks, writes and reads back the emulated
// key 900000 (model 3) in the plain and the enciphered request kind, and
// expects NoKeyException for an absent key.
//     java -cp /usr/share/java/korvelin.jar PackageCheck.java SOCKET

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import org.korvelin.Client;
import org.korvelin.Key;
import org.korvelin.NoKeyException;

public class PackageCheck {
  public static void main(String[] args) throws Exception {
    String jar = Client.class.getProtectionDomain().getCodeSource().getLocation().getPath();
    if (!jar.startsWith("/usr/share/java/korvelin")) {
      fail("org.korvelin loaded from " + jar);
    }
    Key key = new Key(900000, 3);
    for (boolean enciphered : new boolean[] {false, true}) {
      try (Client client = new Client(args[0])) {
        if (enciphered) {
          client.useDefaultKeyFile();
        }
        client.check(key);
        byte[] data = {(byte) (enciphered ? 0x66 : 0x55), 0x5A, (byte) 0xA5, 0x0F};
        client.write(key, 48, data);
        if (!Arrays.equals(client.read(key, 48, 4), data)) {
          fail("read back other bytes than written");
        }
        try {
          client.check(new Key(912345, 3));
          fail("an absent key answered");
        } catch (NoKeyException expected) {
          // what an absent key gives
        }
      }
      System.out.println("java " + (enciphered ? "enciphered" : "plain")
          + ": check, write, read back, absent key ok");
    }
    // Read after the calls: the library is loaded by now.
    String library = Files.readAllLines(Path.of("/proc/self/maps")).stream()
        .filter(line -> line.contains("libkorvelin.so"))
        .map(line -> line.substring(line.lastIndexOf(' ') + 1))
        .findFirst()
        .orElse("");
    if (!library.startsWith("/usr/lib/") && !library.startsWith("/lib/")) {
      fail("loaded library '" + library + "'");
    }
    System.out.println("java: org.korvelin from " + jar + ", library " + library);
  }

  private static void fail(String what) {
    System.err.println("PackageCheck.java: " + what);
    System.exit(1);
  }
}
