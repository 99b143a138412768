#!/bin/sh
# The README's use of the installed sources, as written there and offline:
# its module commands and its GOPATH-mode command run against `cmake
# --install --component go` in a scratch prefix (standing in for /usr), with
# a module proxy that refuses every connection, as one out of reach does
# (GOPROXY=off would not do: go then falls back to the replace directive
# where an unreachable proxy fails).
#   install_test.sh GO CMAKE BUILD_DIR README
set -eu
go=$1
cmake=$2
build_dir=$3
readme=$4
work=$(mktemp -d /tmp/kv-go-install.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
"$cmake" --install "$build_dir" --component go --prefix "$work/usr" >/dev/null
sources=$work/usr/share/gocode/src/korvelin.example/korvelin
PATH=$(dirname "$go"):$PATH
export GOPROXY=http://127.0.0.1:9 GOFLAGS= GOTOOLCHAIN=local GOPATH="$work/path"

# The README's command lines, the installed path moved into the prefix.
readme_commands() {
  sed -n "s/^    \\($1\\)\$/\\1/p" "$readme" | sed "s|/usr/share/gocode|$work/usr/share/gocode|g"
}
module_commands=$(readme_commands 'go mod init .*\|go mod edit .*\|go get .*\|go build')
gopath_command=$(readme_commands 'GOPATH=.* go build')
[ "$(echo "$module_commands" | wc -l)" = 4 ] && [ -n "$gopath_command" ] || {
  echo "install_test: the README's commands not found: $module_commands / $gopath_command" >&2
  exit 1
}

program() {
  mkdir -p "$1"
  cat >"$1/main.go" <<'GO'
package main

import (
	"fmt"

	"korvelin.example/korvelin"
)

func main() {
	fmt.Println(korvelin.Key{Serial: 900000, Model: 3}.Serial)
}
GO
}

program "$work/module"
(cd "$work/module" && eval "$module_commands") >"$work/module.log" 2>&1 || {
  cat "$work/module.log" >&2
  echo "install_test: the README's module commands failed" >&2
  exit 1
}
[ "$("$work/module/myprogram")" = 900000 ] || exit 1
"$go" version -m "$work/module/myprogram" | grep -Eq "=>[[:space:]]+$sources[[:space:]]" || {
  echo "install_test: the module was not built from $sources" >&2
  exit 1
}
echo "module mode: built from $sources"

program "$work/gopath"
(cd "$work/gopath" && eval "$gopath_command") || {
  echo "install_test: the README's GOPATH-mode command failed" >&2
  exit 1
}
[ "$("$work/gopath/gopath")" = 900000 ] || exit 1
echo "GOPATH mode: built"
