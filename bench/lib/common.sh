# shellcheck shell=bash
# Shared set-up for the bench/ scripts: sourced, never run on its own.
# It finds the repository, makes sure the Debian packages a script names are
# installed (installing them when run as root), builds build/torvik, and picks
# the Python that Debian's python3-* packages belong to.

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
REPO_DIR="$(cd "$BENCH_DIR/.." && pwd)"
export BENCH_DIR REPO_DIR

# need_packages PACKAGE...: make sure the Debian packages are installed, as
# make does: .ci/install-missing installs the missing ones when running as
# root, and otherwise names them with the apt-get line and stops.
need_packages() {
  echo "Debian packages needed: $*"
  "$REPO_DIR/.ci/install-missing" "$@" || exit
}

# build_torvik: the binary under test is $TORVIK when set, else build/torvik,
# built by make program (the program alone; no GoogleTest needed).
build_torvik() {
  if [ -n "${TORVIK:-}" ]; then
    echo "Program under test: $TORVIK (from \$TORVIK)"
    return 0
  fi
  need_packages g++ cmake make
  echo "Building build/torvik"
  make -C "$REPO_DIR" program >/dev/null
  TORVIK="$REPO_DIR/build/torvik"
  export TORVIK
  echo "Program under test: $TORVIK"
}

# usage_from_header FILE: print the comment block at the top of a script.
usage_from_header() {
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$1"
}

# Debian's own interpreter, where python3-matplotlib, python3-lz4 and
# python3-zstandard are importable (a python3 earlier on PATH may not see them).
PYTHON=/usr/bin/python3
export PYTHON
