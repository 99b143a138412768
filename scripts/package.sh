#!/usr/bin/env bash
# Builds the Debian packages (ziravudoz, libkorvelin0, libkorvelin-dev,
# korvelin-tools, korvelin-keysim, python3-korvelin, libkorvelin-java,
# golang-korvelin-dev) into build/packages/.
#
# The build runs on a copy of the sources in build/packages/, so the
# checkout itself stays untouched. Needs the build dependencies of
# debian/control (scripts/install-deps.sh installs them).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/build/packages
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
src=$out/korvelin-$version

rm -rf "$out"
mkdir -p "$src"
cd "$top"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked and new files, without what .gitignore leaves out.
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$src"
else
  tar --exclude='./build*' --exclude='./obj-*' -cf - . | tar -xf - -C "$src"
fi

cd "$src"
DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -us -uc --no-sign >"$out/build.log" 2>&1 || {
  tail -n 40 "$out/build.log" >&2
  echo "package build failed; the whole log is $out/build.log" >&2
  exit 1
}
cd "$out"
rm -rf "$src"
# The detached debugging symbols apart, so that build/packages/*.deb are the
# seven packages.
mkdir -p debug
mv ./*-dbgsym_*.deb debug/
ls -1 "$out"/*.deb
