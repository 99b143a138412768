#!/bin/sh
# The package as python/README.md installs it, offline:
#   1. cmake --install BUILD --component python into a scratch prefix;
#   2. pip, into a virtual environment that sees Debian's setuptools and
#      wheel, without build isolation (pip builds in the tree it is given,
#      so it gets a copy of the sources).
# Each time, the installed copy is imported from outside the sources.
#   install_test.sh CMAKE PYTHON3 BUILD_DIR PACKAGE_SOURCE_DIR
set -eu
cmake=$1
python3=$2
build_dir=$3
source_dir=$4
# Only the installed copy may be found.
unset PYTHONPATH
work=$(mktemp -d /tmp/kv-py-install.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"

check_import() {
  "$1" - "$2" <<'PY'
import importlib.metadata, os, sys
import korvelin
where = sys.argv[1]
assert korvelin.__file__.startswith(where + "/"), korvelin.__file__
assert os.path.exists(os.path.join(os.path.dirname(korvelin.__file__), "py.typed"))
print("korvelin", korvelin.__version__, "imported from", os.path.dirname(korvelin.__file__))
PY
}

"$cmake" --install "$build_dir" --component python --prefix "$work/prefix" >/dev/null
version=$("$python3" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
site=$work/prefix/lib/python$version/dist-packages
PYTHONPATH=$site check_import "$python3" "$site"

mkdir "$work/src"
cp -R "$source_dir/pyproject.toml" "$source_dir/README.md" "$source_dir/korvelin" "$work/src/"
"$python3" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-index --no-build-isolation "$work/src"
check_import "$work/venv/bin/python" "$work/venv"
"$work/venv/bin/python" -c 'import importlib.metadata, korvelin
assert importlib.metadata.version("korvelin") == korvelin.__version__'
