#!/usr/bin/env bash
# The Debian packages as an administrator gets them: builds them
# (scripts/package.sh), checks their contents, dependencies and lintian,
# installs them on this machine, runs the installed daemon, kvctl, library,
# Python package, Java binding and Go sources against emulated keys under the
# installed korvelin-keysim --isolate (the daemon once as root and once as the
# system user korvelin, the way the packaged service runs), verifies the
# systemd units (the service and its socket unit) and how the installation
# enables them, and purges the packages again, checking that nothing of
# theirs is left.
#
#   scripts/package-test.sh [--no-build]    (as root, on Debian 12)
#
# Refuses to run when one of the packages or /etc/korvelin is already on the
# machine, so that it never replaces or removes an administrator's own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
packages=(ziravudoz libkorvelin0 libkorvelin-dev korvelin-tools korvelin-keysim python3-korvelin
  libkorvelin-java golang-korvelin-dev)
newer=900000   # model 3, bcdDevice 0x0400
older=871000   # model 2, bcdDevice 0x0300
silent=900001  # model 5: its identity request fails

# The installed programs, never others that PATH might find first.
kvctl=/usr/bin/kvctl
keysim=/usr/bin/korvelin-keysim
daemon=/usr/sbin/ziravudoz

fail() {
  echo "package-test: FAIL: $*" >&2
  exit 1
}
step() { printf '\n== %s\n' "$*"; }

wait_for_socket() {
  for _ in $(seq 200); do
    [ -S /var/run/korvelin/u.daemon ] && return 0
    sleep 0.05
  done
  fail "the daemon did not create /var/run/korvelin/u.daemon"
}

# Expects a command to exit with a status; its output goes to $out.
expect_status() {
  local want=$1
  shift
  local got=0
  out=$("$@" 2>&1) || got=$?
  [ "$got" = "$want" ] || fail "$* exited with $got, expected $want: $out"
}

# A 20022: kvctl exits with the cause's status ($1) when the daemon tells
# causes on its status socket, with 1 when it has none.
expect_cause() {
  local cause=$1
  shift
  if [ -S /var/run/korvelin/status ]; then
    expect_status "$cause" "$@"
  else
    expect_status 1 "$@"
  fi
}

# --- Inside korvelin-keysim --isolate (private /run, IPC and PID namespace).

inside_root() {
  local control=$1
  step "kvctl status without a daemon"
  expect_status 3 "$kvctl" status
  echo "$out"
  # The private /run of --isolate has no /run/systemd/system: kvctl takes
  # this for a machine without systemd, as a container is.
  if [ -d /run/systemd/system ]; then
    [[ $out == *"no socket at /var/run/korvelin/u.daemon; start it with 'systemctl start ziravudoz'"* ]] ||
      fail "kvctl status without a daemon does not name systemctl: $out"
  else
    [[ $out == *"no socket at /var/run/korvelin/u.daemon; systemd does not run this machine, so start the daemon by hand as root: '/usr/sbin/ziravudoz >>/var/log/ziravudoz.log 2>&1'"* &&
      $out != *systemctl* ]] ||
      fail "kvctl status without a daemon does not name the start by hand: $out"
  fi
  expect_status 3 "$kvctl" status --json
  [[ $out == *'"result":-3,'* ]] || fail "status --json without a daemon: $out"

  step "kvctl keys --usb: a newer key, an older key and one whose identity request fails"
  "$keysim" control "$control" fail "$silent" 1 id >/dev/null
  expect_status 0 "$kvctl" keys --usb
  echo "$out"
  grep -Eq "^bus 001 address [0-9]{3}  serial $newer  model 3  bcdDevice 0x0400$" <<<"$out" ||
    fail "newer key not listed"
  grep -Eq "^bus 001 address [0-9]{3}  serial $older  model 2  bcdDevice 0x0300$" <<<"$out" ||
    fail "older key not listed"
  grep -Eq "^bus 001 address [0-9]{3}  not answering \(identity request failed: LIBUSB_ERROR_PIPE\)  bcdDevice 0x0300$" <<<"$out" ||
    fail "the key whose identity request fails is not listed as not answering"
  [ "$(wc -l <<<"$out")" = 3 ] || fail "kvctl keys --usb listed other than three keys"
  "$keysim" control "$control" fail "$silent" 1 id >/dev/null
  expect_status 0 "$kvctl" keys --usb --json
  [[ $out == *"\"serial\":$newer,\"model\":3"* && $out == *"\"serial\":$older,\"model\":2"* &&
    $out == *'"answers":false,"error":"identity request failed: LIBUSB_ERROR_PIPE"'* ]] ||
    fail "kvctl keys --usb --json: $out"

  step "the installed daemon as root"
  "$daemon"
  wait_for_socket
  expect_status 0 "$kvctl" status
  echo "$out"
  if [ -S /var/run/korvelin/status ]; then
    [[ $out == "ziravudoz "*", pid "*", user root (uid 0), started "* ]] || fail "kvctl status: $out"
    expect_status 0 "$kvctl" status --json
    [[ $out == '{"version":'* ]] || fail "kvctl status --json: $out"
    expect_status 0 "$kvctl" keys
    echo "$out"
    grep -q "^serial $newer  model 3  newer  bus 001 address " <<<"$out" &&
      grep -q "^serial $older  model 2  older  bus 001 address " <<<"$out" ||
      fail "kvctl keys: $out"
  else
    # A daemon without the status socket: the ping.
    [[ $out == "ziravudoz answers on /var/run/korvelin/u.daemon (socket mode 0777), round trip "*" us" ]] ||
      fail "kvctl status: $out"
    expect_status 0 "$kvctl" status --json
    [[ $out == '{"result":0,"socket":"/var/run/korvelin/u.daemon","mode":"0777","round_trip_us":'* ]] ||
      fail "kvctl status --json: $out"
  fi
  for serial_model in "$newer 3" "$older 2"; do
    set -- $serial_model
    for kind in "" --enciphered; do
      expect_status 0 "$kvctl" write --serial "$1" --model "$2" --addr 20 --data c0ffee $kind
      expect_status 0 "$kvctl" read --serial "$1" --model "$2" --addr 20 --bytes 3 $kind
      [ "$out" = c0ffee ] || fail "key $1 read back '$out' ${kind:-plain}"
      expect_status 0 "$kvctl" query serial --serial "$1" --model "$2" $kind
      [[ $out == *" $1" ]] || fail "query serial of $1: $out"
      echo "key $1 ${kind:-plain}: write, read back, query serial ok"
    done
  done
  expect_cause 10 "$kvctl" check --serial 912345 --model 3

  step "a C program built with the installed pkg-config korvelin"
  local work
  work=$(mktemp -d /tmp/kv-pkg-c.XXXXXX)
  # shellcheck disable=SC2046
  cc -Wall -Werror -o "$work/package_check" "$top/scripts/package_check.c" \
    $(pkg-config --cflags --libs korvelin)
  local libs
  libs=$(ldd "$work/package_check")
  grep -Eq "=> (/usr)?/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libkorvelin\.so\.0 " <<<"$libs" ||
    fail "the C program does not use the installed shared library: $libs"
  "$work/package_check" /var/run/korvelin/u.daemon || fail "the C program failed"
  rm -rf "$work"

  step "a Python program with the installed python3-korvelin"
  env -u PYTHONPATH -u KORVELIN_LIBRARY /usr/bin/python3 -I "$top/scripts/package_check.py" \
    /var/run/korvelin/u.daemon || fail "the Python program failed"

  step "a Go program built against the installed golang-korvelin-dev"
  work=$(mktemp -d /tmp/kv-pkg-go.XXXXXX)
  local sources=/usr/share/gocode/src/korvelin.example/korvelin
  cp "$top/scripts/package_check.go" "$work/"
  printf 'module packagecheck\n\ngo 1.19\n\nrequire korvelin.example/korvelin v0.0.0\n\nreplace korvelin.example/korvelin => %s\n' \
    "$sources" >"$work/go.mod"
  (cd "$work" && GOTOOLCHAIN=local GOPROXY=off GOFLAGS= GOCACHE="$work/cache" GOPATH="$work/path" \
    go build -o package_check .) || fail "the Go program does not build"
  go version -m "$work/package_check" | grep -Eq "=>[[:space:]]+$sources[[:space:]]" ||
    fail "the Go program was not built from $sources"
  "$work/package_check" /var/run/korvelin/u.daemon || fail "the Go program failed"
  rm -rf "$work"

  step "a Java program with the installed libkorvelin-java"
  env -u CLASSPATH -u KORVELIN_LIBRARY /usr/bin/java -cp /usr/share/java/korvelin.jar \
    "$top/scripts/PackageCheck.java" /var/run/korvelin/u.daemon || fail "the Java program failed"
}

inside_user() {
  step "the installed daemon as the system user korvelin"
  # What the packaged service finds: systemd's RuntimeDirectory (owned by the
  # user, mode 0755), and device nodes that the udev rule gave to the group
  # korvelin (keysim's --device-group korvelin gives the emulated ones).
  mkdir -m 0755 /run/korvelin
  chown korvelin:korvelin /run/korvelin
  [ "$(stat -c '%G %a' "$UMOCKDEV_DIR")" = "korvelin 770" ] ||
    fail "the emulated bus is not the group korvelin's: $(stat -c '%U:%G %a' "$UMOCKDEV_DIR")"
  [ "$(stat -c '%U:%G %a' /etc/korvelin/envelope.key)" = "root:korvelin 640" ] ||
    fail "envelope key file is $(stat -c '%U:%G %a' /etc/korvelin/envelope.key)"
  # A user outside the group korvelin cannot reach the emulated bus; kvctl
  # names the group and how to join it.
  expect_status 7 setpriv --reuid=nobody --regid=nogroup --clear-groups "$kvctl" keys --usb
  [[ $out == *"USB cannot be read by user nobody: that needs the group korvelin; as root: 'usermod -aG korvelin nobody', then log in again"* ]] ||
    fail "kvctl keys --usb as nobody does not name the group korvelin: $out"
  setpriv --reuid=korvelin --regid=korvelin --clear-groups --inh-caps=-all "$daemon"
  wait_for_socket
  [ "$(stat -c %U /var/run/korvelin/u.daemon)" = korvelin ] ||
    fail "the socket does not belong to korvelin"
  local pid pids
  pids=$(pgrep -x ziravudoz) || fail "no daemon process"
  for pid in $pids; do
    [ "$(stat -c %U "/proc/$pid")" = korvelin ] || fail "a daemon process runs as $(stat -c %U "/proc/$pid")"
  done
  for kind in "" --enciphered; do
    expect_status 0 "$kvctl" check --serial "$newer" --model 3 $kind
    expect_status 0 "$kvctl" write --serial "$older" --model 2 --addr 8 --data 5aa5 $kind
    expect_status 0 "$kvctl" read --serial "$older" --model 2 --addr 8 --bytes 2 $kind
    [ "$out" = 5aa5 ] || fail "read back '$out' ${kind:-plain} from the daemon run as korvelin"
    echo "${kind:-plain}: check, write, read back ok"
  done
  expect_status 0 "$kvctl" status
  echo "kvctl status: $out"
  # The group was the daemon's only way to the key file: without group read
  # the daemon cannot decipher (root's kvctl still reads the file).
  chmod 0600 /etc/korvelin/envelope.key
  expect_cause 15 "$kvctl" check --serial "$newer" --model 3 --enciphered
  chmod 0640 /etc/korvelin/envelope.key
  expect_status 0 "$kvctl" check --serial "$newer" --model 3 --enciphered
  echo "the daemon reads the envelope key file through its group"
}

case ${1:-} in
  --inside-root)
    inside_root "$2"
    exit 0
    ;;
  --inside-user)
    inside_user
    exit 0
    ;;
  --no-build | "") ;;
  *)
    echo "usage: scripts/package-test.sh [--no-build]" >&2
    exit 2
    ;;
esac

cd "$top"
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [ -n "$status" ] && [ "$status" != "unknown ok not-installed" ]; then
    echo "package-test: $p is on this machine ($status); not touching it" >&2
    exit 1
  fi
done
if [ -e /etc/korvelin ]; then
  echo "package-test: /etc/korvelin exists on this machine; not touching it" >&2
  exit 1
fi

[ "${1:-}" = --no-build ] || scripts/package.sh
debs=()
for p in "${packages[@]}"; do
  deb=$(ls build/packages/"${p}"_*.deb)
  debs+=("$deb")
done

step "contents and dependencies"
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
expect_files() {
  local deb=$1
  shift
  local listing
  listing=$(contents "$deb")
  for f in "$@"; do
    grep -Eq "^$f\$" <<<"$listing" || fail "$(basename "$deb") lacks $f"
  done
}
expect_depends() {
  local deb=$1
  shift
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for d in "$@"; do
    grep -Eq "(^|, )$d( |,|$)" <<<"$depends" || fail "$(basename "$deb") does not depend on $d: $depends"
  done
  echo "$(dpkg-deb -f "$deb" Package): $depends"
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect_files "${debs[0]}" /usr/sbin/ziravudoz /lib/systemd/system/ziravudoz.service \
  /lib/systemd/system/ziravudoz.socket /usr/lib/sysusers.d/ziravudoz.conf \
  /lib/udev/rules.d/60-ziravudoz.rules /usr/share/man/man8/ziravudoz.8.gz /usr/share/metainfo/org.korvelin.ziravudoz.metainfo.xml
expect_files "${debs[1]}" "/usr/lib/$multiarch/libkorvelin.so.0" \
  "/usr/lib/$multiarch/libkorvelin.so.0.1.0"
expect_files "${debs[2]}" /usr/include/korvelin.h /usr/include/korvelin.hpp \
  "/usr/lib/$multiarch/libkorvelin.a" "/usr/lib/$multiarch/libkorvelin.so" \
  "/usr/lib/$multiarch/pkgconfig/korvelin.pc"
expect_files "${debs[3]}" /usr/bin/kvctl /usr/share/man/man1/kvctl.1.gz
expect_files "${debs[4]}" /usr/bin/korvelin-keysim /usr/share/man/man1/korvelin-keysim.1.gz
expect_files "${debs[5]}" /usr/lib/python3/dist-packages/korvelin/__init__.py \
  /usr/lib/python3/dist-packages/korvelin/_native.py /usr/lib/python3/dist-packages/korvelin/py.typed
expect_files "${debs[6]}" "/usr/share/java/korvelin-[0-9.]+\\.jar" /usr/share/java/korvelin.jar
expect_depends "${debs[0]}" libusb-1.0-0 libc6 systemd
expect_depends "${debs[1]}" libssl3 libc6
expect_depends "${debs[2]}" libkorvelin0 libssl-dev
grep -qF "libkorvelin0 (= $(dpkg-deb -f "${debs[1]}" Version))" <<<"$(dpkg-deb -f "${debs[2]}" Depends)" ||
  fail "libkorvelin-dev does not depend on its own version of libkorvelin0"
expect_depends "${debs[3]}" libkorvelin0 libusb-1.0-0
expect_depends "${debs[4]}" umockdev libumockdev0
expect_depends "${debs[5]}" libkorvelin0 python3:any
expect_files "${debs[7]}" /usr/share/gocode/src/korvelin.example/korvelin/go.mod \
  /usr/share/gocode/src/korvelin.example/korvelin/client.go /usr/share/doc/golang-korvelin-dev/README.md.gz
if contents "${debs[7]}" | grep -q '_test\.go$'; then fail "golang-korvelin-dev carries tests"; fi
[ "$(dpkg-deb -f "${debs[7]}" Architecture)" = all ] || fail "golang-korvelin-dev is not Architecture: all"
[ "$(dpkg-deb -f "${debs[5]}" Architecture)" = all ] || fail "python3-korvelin is not Architecture: all"
expect_depends "${debs[6]}" libkorvelin0 libjna-java
[ "$(dpkg-deb -f "${debs[6]}" Architecture)" = all ] || fail "libkorvelin-java is not Architecture: all"
grep -q 'ATTR{idVendor}=="4b56", ATTR{idProduct}=="0002", GROUP="korvelin", MODE="0660"' \
  <(dpkg-deb --fsys-tarfile "${debs[0]}" | tar -xOf - ./lib/udev/rules.d/60-ziravudoz.rules) ||
  fail "udev rule for vendor 4b56 product 0002 missing"
grep -q ' postinst' <<<"$(dpkg-deb -I "${debs[0]}")" || fail "ziravudoz has no postinst"
# Both units are enabled on installation (also where systemd does not run,
# so that they start once it does) and started only where systemd runs.
postinst=$(dpkg-deb --ctrl-tarfile "${debs[0]}" | tar -xOf - ./postinst)
for unit in ziravudoz.service ziravudoz.socket; do
  grep -q "deb-systemd-helper enable '$unit'" <<<"$postinst" || fail "the postinst does not enable $unit"
  grep -Eq "deb-systemd-invoke .*'$unit'" <<<"$postinst" || fail "the postinst does not start $unit"
done
[ "$(dpkg-deb -f "${debs[1]}" Multi-Arch)" = same ] || fail "libkorvelin0 is not Multi-Arch: same"
[ "$(dpkg-deb -f "${debs[2]}" Multi-Arch)" = same ] || fail "libkorvelin-dev is not Multi-Arch: same"

step "documentation"
# Each package's READMEs, the protocol reference and the examples (dh_compress
# may have compressed the longer ones).
doc=/usr/share/doc
expect_files "${debs[0]}" "$doc/ziravudoz/README\.md(\.gz)?" "$doc/ziravudoz/README\.daemon\.md(\.gz)?"
expect_files "${debs[2]}" "$doc/libkorvelin-dev/README\.client\.md(\.gz)?" \
  "$doc/libkorvelin-dev/examples/read_write\.c" "$doc/libkorvelin-dev/examples/read_write\.cpp"
expect_files "${debs[3]}" "$doc/korvelin-tools/README\.md(\.gz)?"
expect_files "${debs[4]}" "$doc/korvelin-keysim/README\.md(\.gz)?"
expect_files "${debs[5]}" "$doc/python3-korvelin/README\.md(\.gz)?"
expect_files "${debs[6]}" "$doc/libkorvelin-java/README\.md(\.gz)?" \
  "$doc/libkorvelin-java/api/index\.html" "$doc/libkorvelin-java/api/org/korvelin/Client\.html"
expect_files "${debs[7]}" "$doc/golang-korvelin-dev/README\.md(\.gz)?"
# What a package installs reads right on the machine it is installed on:
# no path of a source tree (the READMEs' source-only parts are left out).
docs=$(mktemp -d /tmp/kv-docs.XXXXXX)
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$docs"; done
source_paths=$(cd "$docs" && find usr/share/doc -type f ! -name copyright ! -name 'changelog*' |
  while read -r f; do zcat -f "$f" | { grep -nE 'build/|scripts/' || true; } | sed "s|^|/$f:|"; done)
rm -rf "$docs"
[ -z "$source_paths" ] || fail "the installed documentation names source-tree paths: $source_paths"
echo "READMEs, the protocol reference, the C and C++ examples and the javadoc are in $doc," \
  "naming no build/ or scripts/"

step "symbols"
# The symbols file lists exactly what the shared library exports.
symbols_file=$(dpkg-deb --ctrl-tarfile "${debs[1]}" | tar -xOf - ./symbols) ||
  fail "libkorvelin0 has no symbols file"
listed=$(sed -n 's/^ \([a-z_]*\)@Base .*/\1/p' <<<"$symbols_file" | sort)
library=$(mktemp /tmp/kv-lib.XXXXXX)
dpkg-deb --fsys-tarfile "${debs[1]}" | tar -xOf - "./usr/lib/$multiarch/libkorvelin.so.0.1.0" >"$library"
exported=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
rm -f "$library"
[ -n "$listed" ] && [ "$listed" = "$exported" ] ||
  fail "libkorvelin0.symbols lists $(wc -w <<<"$listed") symbols, the library exports: $exported"
# The build adds what the library exports to the shipped file, so the
# source's own file is held to the exports too.
in_source=$(sed -n 's/^ \([a-z_]*\)@Base .*/\1/p' "$top/debian/libkorvelin0.symbols" | sort)
[ "$in_source" = "$exported" ] ||
  fail "debian/libkorvelin0.symbols differs from the library's exports: missing" \
    "$(comm -13 <(echo "$in_source") <(echo "$exported") | tr '\n' ' ')," \
    "not exported $(comm -23 <(echo "$in_source") <(echo "$exported") | tr '\n' ' ')"
echo "libkorvelin0.symbols: the $(wc -w <<<"$listed") exported korvelin_* calls"

step "lintian"
lintian --allow-root --fail-on error,warning --tag-display-limit 0 "${debs[@]}" ||
  fail "lintian found errors or warnings"

step "install"
owned_files() {
  for p in "${packages[@]}"; do dpkg -L "$p"; done | sort -u | while read -r f; do
    if [ ! -d "$f" ]; then echo "$f"; fi
  done
}
purge() {
  dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
}
trap purge EXIT
export DEBIAN_FRONTEND=noninteractive
install_log=$(mktemp /tmp/kv-dpkg.XXXXXX)
{ dpkg -i "${debs[@]}" || apt-get -f install -y --no-install-recommends; } 2>&1 | tee "$install_log"
# Without systemd as init nothing starts the service: the installation says
# so once, with the manual start.
notice="ziravudoz: systemd is not running on this machine, so the service was not started."
if [ -d /run/systemd/system ]; then
  ! grep -qF "$notice" "$install_log" || fail "the notice for machines without systemd came with systemd"
else
  [ "$(grep -cF "$notice" "$install_log")" = 1 ] || fail "dpkg -i did not say once that the service was not started"
  grep -qxF "ziravudoz: start the daemon by hand as root with: /usr/sbin/ziravudoz >>/var/log/ziravudoz.log 2>&1" \
    "$install_log" || fail "dpkg -i did not say how to start the daemon by hand with its messages kept"
  # The README's section says the same.
  grep -qF "    /usr/sbin/ziravudoz >>/var/log/ziravudoz.log 2>&1" <(zcat -f /usr/share/doc/ziravudoz/README.md*) ||
    fail "the installed README does not show the start by hand that dpkg -i prints"
  echo "without systemd: the notice and the manual start were printed"
fi
rm -f "$install_log"
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p")" = "install ok installed" ] || fail "$p is not installed"
done
installed_files=$(owned_files)
for link in multi-user.target.wants/ziravudoz.service sockets.target.wants/ziravudoz.socket; do
  [ "$(readlink "/etc/systemd/system/$link")" = "/lib/systemd/system/${link#*/}" ] ||
    fail "/etc/systemd/system/$link does not enable the installed unit"
done
if [ ! -d /run/systemd/system ]; then
  # Enabled for a later boot with systemd, started by nothing now.
  [ ! -e /var/run/korvelin/u.stream ] || fail "something made the daemon's sockets without systemd"
fi
getent passwd korvelin >/dev/null || fail "no system user korvelin"
getent group korvelin >/dev/null || fail "no group korvelin"
# The package made the key file; kvctl keyfile new leaves it alone.
expect_status 5 "$kvctl" keyfile new --group korvelin
[[ $out == *"/etc/korvelin/envelope.key exists; remove it first"* ]] || fail "kvctl keyfile new: $out"

step "manual pages"
for page in /usr/share/man/man8/ziravudoz.8.gz /usr/share/man/man1/kvctl.1.gz \
  /usr/share/man/man1/korvelin-keysim.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man -l $page: $warnings"
  warnings=$(zcat "$page" | groff -ww -man -z 2>&1)
  [ -z "$warnings" ] || fail "groff -ww $page: $warnings"
  lexgrog "$page" || fail "lexgrog cannot read the NAME section of $page"
done

step "systemd units"
# systemd-analyze verify loads the units as systemd would, without a running
# systemd (here, with none as init, too): their settings, the socket unit's
# service, the programs and manual pages they name.
verify=$(systemd-analyze verify /lib/systemd/system/ziravudoz.service \
  /lib/systemd/system/ziravudoz.socket 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
echo "systemd-analyze verify ziravudoz.service ziravudoz.socket: no findings"
systemd-analyze security --offline=true /lib/systemd/system/ziravudoz.service | tail -n 1

work=$(mktemp -d /tmp/kv-pkg.XXXXXX)
trap 'purge; rm -rf "$work"' EXIT
"$keysim" --isolate \
  --key "serial=$newer,model=3,bcd=0x0400" --key "serial=$older,model=2" \
  --key "serial=$silent,model=5" --control "$work/control" \
  -- "$top/scripts/package-test.sh" --inside-root "$work/control"
"$keysim" --isolate --device-group korvelin \
  --key "serial=$newer,model=3,bcd=0x0400" --key "serial=$older,model=2" \
  -- "$top/scripts/package-test.sh" --inside-user

step "purge"
dpkg --purge "${packages[@]}"
left=$(while read -r f; do if [ -e "$f" ]; then echo "$f"; fi; done <<<"$installed_files")
[ -z "$left" ] || fail "files left after purge: $left"
[ ! -e /etc/korvelin ] || fail "/etc/korvelin left after purge"
left=$(find /etc /usr /lib /var/lib -xdev \( -name '*ziravudoz*' -o -name 'libkorvelin*' \
  -o -name 'kvctl*' -o -name 'korvelin-keysim*' -o -name 'korvelin.pc' \
  -o -path '*-packages/korvelin*' -o -path '*/gocode/src/korvelin.example*' -o -name 'korvelin*.jar' \) 2>/dev/null |
  grep -v '^/var/lib/dpkg/' || true)
[ -z "$left" ] || fail "files left after purge: $left"
echo "nothing of the packages is left (the system user korvelin stays, as Debian keeps system users)"
echo
echo "package test passed"
