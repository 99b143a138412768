#!/bin/sh
# pip install as python/README.md tells it, offline: into a virtual
# environment that sees Debian's setuptools and wheel, without build
# isolation. pip builds in the tree it is given, so it gets a copy.
#   pip_install_test.sh PYTHON3 PACKAGE_SOURCE_DIR
set -eu
python3=$1
source_dir=$2
# Only the installed copy may be found.
unset PYTHONPATH
work=$(mktemp -d /tmp/kv-pip.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/src"
cp -R "$source_dir/pyproject.toml" "$source_dir/README.md" "$source_dir/korvelin" "$work/src/"
"$python3" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-index --no-build-isolation "$work/src"
cd "$work"
# Outside the sources, the venv's own copy is the one imported.
"$work/venv/bin/python" - "$work/venv" <<'PY'
import importlib.metadata, os, sys
import korvelin
venv = sys.argv[1]
assert korvelin.__file__.startswith(venv + "/"), korvelin.__file__
assert os.path.exists(os.path.join(os.path.dirname(korvelin.__file__), "py.typed"))
assert importlib.metadata.version("korvelin") == korvelin.__version__
print("pip installed korvelin", korvelin.__version__, "at", os.path.dirname(korvelin.__file__))
PY
