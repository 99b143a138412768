#!/bin/sh
# Installs the client component into a scratch prefix and builds programs
# against it the way an application would, through pkg-config:
#   install_test.sh BUILD_DIR CHECK.c CHECK.cpp
set -eu
build=$1
check_c=$2
check_cpp=$3
work=$(mktemp -d /tmp/kv-install.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
prefix=$work/prefix
cmake --install "$build" --component client --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name korvelin.pc)")/..
export PKG_CONFIG_PATH="$libdir/pkgconfig"
missing_socket=$work/no-daemon/u.daemon

# Shared library.
cc -Wall -Werror -o "$work/check_c" "$check_c" $(pkg-config --cflags --libs korvelin) \
  -Wl,-rpath,"$libdir"
"$work/check_c" "$missing_socket"
c++ -std=c++20 -Wall -Werror -o "$work/check_cpp" "$check_cpp" \
  $(pkg-config --cflags --libs korvelin) -Wl,-rpath,"$libdir"
"$work/check_cpp" "$missing_socket"
# Under an older standard the C++ layer stops with its own message.
if c++ -std=c++17 -fsyntax-only $(pkg-config --cflags korvelin) "$check_cpp" \
    >"$work/cxx17.log" 2>&1; then
  echo "korvelin.hpp compiled under C++17" >&2
  exit 1
fi
grep -q "korvelin.hpp needs C++20" "$work/cxx17.log" || { cat "$work/cxx17.log" >&2; exit 1; }

# The examples that the package libkorvelin-dev ships build as their
# comments say (no daemon runs here, so they fail at the first request).
examples=$(dirname "$check_c")/examples
cc -Wall -Werror -o "$work/example_c" "$examples/read_write.c" $(pkg-config --cflags --libs korvelin) \
  -Wl,-rpath,"$libdir"
c++ -std=c++20 -Wall -Werror -o "$work/example_cpp" "$examples/read_write.cpp" \
  $(pkg-config --cflags --libs korvelin) -Wl,-rpath,"$libdir"

# Static library: its own dependencies come from pkg-config --static.
cc -Wall -Werror -o "$work/check_static" "$check_c" $(pkg-config --cflags korvelin) \
  "$libdir/libkorvelin.a" $(pkg-config --static --libs korvelin | sed 's/-lkorvelin//')
if ldd "$work/check_static" | grep -q libkorvelin; then
  echo "static program still needs the shared library" >&2
  exit 1
fi
"$work/check_static" "$missing_socket"
# A C program linked with the archive shares one name space with it: every
# name the archive defines for C is the library's own (korvelin_*); its C++
# names lie in the korvelin namespace.
c_names=$(nm -g --defined-only "$libdir/libkorvelin.a" 2>/dev/null |
  awk 'NF == 3 { print $3 }' | grep -v -e '^korvelin_' -e '^_Z' -e '^DW\.ref\.' || true)
if [ -n "$c_names" ]; then
  echo "libkorvelin.a defines other C names: $c_names" >&2
  exit 1
fi
# The same through -Wl,-Bstatic, as README.md gives it.
cc -Wall -Werror -o "$work/check_bstatic" "$check_c" $(pkg-config --cflags korvelin) \
  -L"$libdir" -Wl,-Bstatic -lkorvelin -Wl,-Bdynamic \
  $(pkg-config --static --libs korvelin | sed 's/-lkorvelin//')
if ldd "$work/check_bstatic" | grep -q libkorvelin; then
  echo "program linked with -Wl,-Bstatic still needs the shared library" >&2
  exit 1
fi
"$work/check_bstatic" "$missing_socket"

# The tool and its man page came along; the daemon's man page installs with
# the daemon, not with the client.
test -x "$prefix/bin/kvctl"
test -f "$(find "$prefix" -name kvctl.1)"
test -z "$(find "$prefix" -name ziravudoz.8)"
cmake --install "$build" --component daemon --prefix "$work/daemon" >/dev/null
test -f "$(find "$work/daemon" -name ziravudoz.8)"
echo "installed library usable from C, C++ and statically"
