# Shared set-up for the bench/ scripts: sourced, never run on its own.
# It finds the repository, makes sure the Debian packages a script names are
# installed (installing them when run as root), builds build/torvik when it is
# missing, and picks the Python that Debian's python3-* packages belong to.

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
REPO_DIR="$(cd "$BENCH_DIR/.." && pwd)"
export BENCH_DIR REPO_DIR

# need_packages PACKAGE...: report each Debian package as present or missing,
# install the missing ones with apt-get when running as root, else stop.
need_packages() {
  local missing=() package
  for package in "$@"; do
    if dpkg -s "$package" >/dev/null 2>&1; then
      :
    else
      missing+=("$package")
    fi
  done
  echo "Debian packages needed: $*"
  if [ ${#missing[@]} -eq 0 ]; then
    echo "  all present"
    return 0
  fi
  echo "  missing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "  not root: install them with 'sudo apt-get install ${missing[*]}' and rerun" >&2
    exit 2
  fi
  echo "  installing with apt-get"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  echo "  installed: ${missing[*]}"
}

# build_torvik: the binary under test is $TORVIK when set, else build/torvik,
# configured without the tests when the build folder does not exist yet.
build_torvik() {
  if [ -n "${TORVIK:-}" ]; then
    echo "Program under test: $TORVIK (from \$TORVIK)"
    return 0
  fi
  need_packages g++ cmake ninja-build
  if [ ! -f "$REPO_DIR/build/CMakeCache.txt" ]; then
    echo "Configuring build/ (tests off)"
    cmake -S "$REPO_DIR" -B "$REPO_DIR/build" -G Ninja -DTORVIK_TESTS=OFF >/dev/null
  fi
  echo "Building build/torvik"
  cmake --build "$REPO_DIR/build" --target torvik >/dev/null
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
