#!/bin/sh
# Checks that the READMEs the Debian packages install name no source-tree
# path once debian/installed-doc has made their installed copies (every
# README that debian/rules hands to it, and the C and C++ examples, which
# are installed as they are). Run by the tests as `installed_docs`.
#   scripts/check-installed-docs.sh [TOP]
set -eu
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
work=$(mktemp -d /tmp/kv-docs.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
readmes=$(sed -n 's|^[[:space:]]*sh debian/installed-doc \([^ ]*\) .*|\1|p' "$top/debian/rules")
[ -n "$readmes" ] || { echo "check-installed-docs: debian/rules hands no README to debian/installed-doc" >&2; exit 1; }
status=0
for readme in $readmes client/examples/read_write.c client/examples/read_write.cpp; do
  copy=$work/$(echo "$readme" | tr / _)
  case $readme in
    *.md) sh "$top/debian/installed-doc" "$top/$readme" "$copy" ;;
    *) cp "$top/$readme" "$copy" ;;
  esac
  found=$(grep -nE 'build/|scripts/' "$copy" || true)
  if [ -n "$found" ]; then
    echo "$found" | sed "s|^|$readme, installed copy: |" >&2
    status=1
  fi
  # The source-only markers come in pairs, else a whole section would go.
  opened=$(grep -c '^<!-- source only -->$' "$top/$readme" || true)
  closed=$(grep -c '^<!-- end source only -->$' "$top/$readme" || true)
  if [ "$opened" != "$closed" ]; then
    echo "$readme: $opened source-only blocks opened, $closed closed" >&2
    status=1
  fi
done
[ "$status" = 0 ] && echo "installed copies of $(echo $readmes | wc -w) READMEs and the examples name no build/ or scripts/"
exit "$status"
