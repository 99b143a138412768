#!/bin/sh
# Installs the component "java" into a scratch prefix and runs a program
# against the installed jar from outside the build tree:
#   install_test.sh CMAKE BUILD_DIR SOURCE_DIR JAVA JNA_JAR
set -eu
cmake=$1
build=$2
java=$4
jna=$5
prefix=$(mktemp -d /tmp/kv-java-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT INT TERM
"$cmake" --install "$build" --component java --prefix "$prefix" >/dev/null
jar="$prefix/share/java/korvelin.jar"
[ -L "$jar" ] || { echo "no link $jar" >&2; exit 1; }
[ -f "$(readlink -f "$jar")" ] || { echo "$jar points nowhere" >&2; exit 1; }
unexpected=$(find "$prefix" -type f ! -name 'korvelin-*.jar')
[ -z "$unexpected" ] || { echo "unexpected files: $unexpected" >&2; exit 1; }
cat >"$prefix/Installed.java" <<'JAVA'
import org.korvelin.Client;
import org.korvelin.DaemonNotRunningException;
import org.korvelin.Key;

public class Installed {
  public static void main(String[] args) {
    try (Client client = new Client(args[0])) {
      client.check(new Key(900000, 3));
      throw new AssertionError("a daemon answered on " + args[0]);
    } catch (DaemonNotRunningException expected) {
      System.out.println(expected.getMessage());
    }
  }
}
JAVA
# Source-file mode compiles and runs in one step, on the installed jar only
# (JNA from where Debian installs it).
cd "$prefix"
out=$("$java" -cp "$jar:$jna" Installed.java "$prefix/no-daemon")
echo "$out"
[ "$out" = "check on key 900000 model 3: the key service daemon is not running [-3]" ]
