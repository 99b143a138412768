package org.korvelin;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.io.TempDir;

/**
 * The examples of java/README.md, each saved as a source file and run as written, as the README
 * says (against the daemon and the emulated keys, under client/e2e/run.sh like EndToEndTest).
 */
class ReadmeTest {
  @TempDir Path dir;

  static List<String> examples() throws IOException {
    Path readme = Path.of(System.getenv("KORVELIN_SOURCE_DIR"), "java", "README.md");
    Matcher blocks =
        Pattern.compile("^```java\\n(.*?)^```$", Pattern.DOTALL | Pattern.MULTILINE)
            .matcher(Files.readString(readme));
    List<String> found = new ArrayList<>();
    while (blocks.find()) {
      found.add(blocks.group(1));
    }
    return found;
  }

  @TestFactory
  Stream<DynamicTest> everyExampleRunsAsWritten() throws IOException {
    List<String> examples = examples();
    assertTrue(examples.size() >= 6, "the README has its examples");
    String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
    String classpath = System.getenv("KORVELIN_JAVA_CLASSPATH");
    return Stream.iterate(0, i -> i < examples.size(), i -> i + 1)
        .map(
            i ->
                DynamicTest.dynamicTest(
                    "example " + (i + 1),
                    () -> {
                      Path source = Files.createDirectory(dir.resolve("e" + i)).resolve("Example.java");
                      Files.writeString(source, examples.get(i));
                      Process process =
                          new ProcessBuilder(java, "-cp", classpath, source.toString())
                              .redirectErrorStream(true)
                              .start();
                      assertTrue(process.waitFor(120, TimeUnit.SECONDS), "the example ends");
                      String output =
                          new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
                      assertEquals(0, process.exitValue(), output);
                      assertFalse(output.isBlank(), "every example prints what it got");
                    }));
  }
}
