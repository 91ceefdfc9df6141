#!/usr/bin/env bash
# Usage: cmake/writable_prefix_test.sh SOURCE_DIR
# make install's first check, cmake/writable-prefix.sh, as a user who may
# not write to a prefix, and for one who may: the advice and status 1, or
# nothing and status 0. As root it runs the check as nobody, on a copy that
# nobody can read (the checkout may lie where nobody cannot reach, as under
# root's home), from a directory nobody may enter. Exit 77 when no such user
# can be had.
set -euo pipefail
work=$(mktemp -d /tmp/torvik-prefix-test.XXXXXX)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
script=$work/writable-prefix.sh
install -m 644 "$1/cmake/writable-prefix.sh" "$script"
cd "$work"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
mkdir -p "$work/closed" "$work/open/sub" "$work/build"
chmod 755 "$work"
chmod 555 "$work/closed"
chmod 777 "$work/open" "$work/open/sub"
echo "CMAKE_INSTALL_PREFIX:PATH=$work/closed/usr" >"$work/build/CMakeCache.txt"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  command -v setpriv >/dev/null || { echo "no setpriv to run as nobody"; exit 77; }
  id nobody >/dev/null 2>&1 || { echo "no user nobody"; exit 77; }
  as_user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
fi
check() {
  "${as_user[@]}" bash "$script" "$@" 2>"$work/err"
}

# The build's own prefix, where nobody may write: the advice, naming the
# place, and status 1.
status=0
check "" "" "$work/build" || status=$?
[ "$status" -eq 1 ] || fail "an unwritable prefix gave status $status"
grep -qx "make install: .* may not write to $work/closed, where $work/closed/usr is to go." \
  "$work/err" || fail "no advice naming the place: $(cat "$work/err")"
grep -q "sudo make install" "$work/err" || fail "the advice names no sudo"
grep -qF 'make install PREFIX=$HOME/.local' "$work/err" || fail "the advice names no prefix"
# DESTDIR in front of it.
status=0
check "$work/closed" /usr/local "$work/build" || status=$?
[ "$status" -eq 1 ] || fail "an unwritable DESTDIR gave status $status"
# A prefix of one's own, made or not yet: nothing said.
for prefix in "$work/open/sub" "$work/open/new/deeper"; do
  check "" "$prefix" "$work/build" || fail "a writable prefix $prefix was refused: $(cat "$work/err")"
  [ ! -s "$work/err" ] || fail "a writable prefix drew a complaint: $(cat "$work/err")"
done
echo "ok"
