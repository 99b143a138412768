#!/bin/sh
# mypy: the package strictly, then the tests as its users, against its type
# hints (py.typed).
#   typecheck.sh PYTHON3 PACKAGE_SOURCE_DIR CACHE_DIR
set -eu
python3=$1
src=$2
cache=$3
"$python3" -m mypy --no-incremental --cache-dir "$cache" --strict "$src/korvelin"
MYPYPATH=$src:$src/tests:$src/../testing/python "$python3" -m mypy --no-incremental --cache-dir "$cache" \
  --ignore-missing-imports "$src/tests"
