#!/usr/bin/env bash
# Usage: cmake/writable-prefix.sh DESTDIR PREFIX BUILD
# Run by make install before it installs anything: when the user cannot
# write where the install would go (DESTDIR+PREFIX, PREFIX by default the
# build's CMAKE_INSTALL_PREFIX, or the nearest directory of it that exists),
# says how to install instead (sudo, or a prefix of one's own) and fails
# with status 1.
set -euo pipefail
destdir=$1 prefix=$2 build=$3
if [ -z "$prefix" ]; then
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  prefix=${prefix:-/usr/local}
fi
place=$destdir$prefix
while [ ! -e "$place" ] && [ "$place" != / ] && [ "$place" != . ]; do place=$(dirname "$place"); done
if [ ! -w "$place" ]; then
  {
    echo "make install: $(id -un) may not write to $place, where $destdir$prefix is to go."
    echo "Install as root with sudo make install, or into a prefix of your own:"
    echo "  make install PREFIX=\$HOME/.local"
  } >&2
  exit 1
fi
