#!/usr/bin/env bash
# Usage: cmake/install_test.sh SOURCE_DIR
# make install and make uninstall where the record or the place cannot be
# trusted, and the compiler packages and build directories that make takes
# from each preset, and make under sudo with a SUDO_USER that cannot be
# trusted. Runs cmake/install-tree.cmake on records of its own and on a
# project of one file in a temporary directory, and make -n for the rest;
# nothing of Torvik is built or installed.
set -euo pipefail
# The make runs below read the copies' own defaults, never those of the make
# that runs the tests (make test PRESET=clang passes PRESET down).
unset MAKEFLAGS MFLAGS MAKELEVEL PRESET CMAKE_ARGS
source_dir=$(cd "$1" && pwd)
script=$source_dir/cmake/install-tree.cmake
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# tree ACTION DESTDIR PREFIX: install-tree.cmake on the build directory
# $work/build, its output in $work/out; the status is its own.
tree() {
  DESTDIR=$2 cmake -DACTION="$1" -DBUILD="$work/build" -DPREFIX="$3" -P "$script" \
    >"$work/out" 2>&1
}

# record_of DESTDIR PREFIX: the path of the record install-tree.cmake keeps
# in $work/build for that place, named by the hash of its first line's text.
record_of() {
  local hash
  hash=$(printf 'DESTDIR=%s PREFIX=%s' "$1" "$2" | sha256sum)
  echo "$work/build/installed/${hash%% *}.txt"
}

# expect_refused ACTION DESTDIR PREFIX: refused with the message, and the
# records and the victim's file as they were.
expect_refused() {
  if tree "$@"; then
    fail "$1 with DESTDIR='$2' PREFIX='$3' was not refused"
  elif ! grep -q "may not hold a ';', a '\[', a '\]', a backslash or a line end" "$work/out"; then
    fail "$1 with DESTDIR='$2' PREFIX='$3' refused without saying why: $(cat "$work/out")"
  fi
  [ "$(cat "$work/victim/precious")" = "keep me" ] || fail "$1 touched the victim's file"
  diff -r "$work/build/installed" "$work/records" >/dev/null || fail "$1 changed the records"
  [ -z "$(ls -A "$work/stage")" ] || fail "$1 put $(ls -A "$work/stage") in the staging root"
}

mkdir -p "$work/build" "$work/victim" "$work/stage"
echo "keep me" >"$work/victim/precious"
# (DESTDIR, PREFIX) that CMake cannot carry whole: a ';' splits a list, a '['
# or a ']' joins the record's lines, a backslash is read as an escape, a line
# end splits the record. Each has a record that names the victim, as one
# garbled there would.
places="$work/stage;$work/victim|/usr
$work/stage|/usr;$work/victim
$work/stage/br[ack|/usr
$work/stage/br]ack|/usr
$work/stage|/opt/x]y
$work/stage|/opt/x[y
$work/stage/ba\\ck|/usr
$work/stage|/usr\\x"
while IFS='|' read -r destdir prefix; do
  record=$(record_of "$destdir" "$prefix")
  mkdir -p "$(dirname "$record")"
  printf 'place DESTDIR=%s PREFIX=%s\ndirectory %s\n' "$destdir" "$prefix" "$work/victim" \
    >"$record"
done <<<"$places"
cp -r "$work/build/installed" "$work/records"
for action in install uninstall; do
  while IFS='|' read -r destdir prefix; do
    expect_refused "$action" "$destdir" "$prefix"
  done <<<"$places"
  expect_refused "$action" "$work/stage" $'/usr\n/victim'
done
rm -rf "$work/build/installed"

# A record edited to list paths outside the root and a recorded directory
# replaced by a link: only the files inside, on no link, go.
stage=$work/stage
mkdir -p "$stage/usr/bin" "$stage/usr/share/man/man1" "$work/outside" "$work/target"
echo program >"$stage/usr/bin/torvik"
echo page >"$stage/usr/share/man/man1/torvik.1.gz"
echo "someone else's" >"$work/outside/file"
echo "the link's target" >"$work/target/torvik.1.gz"
mv "$stage/usr/share/man/man1" "$stage/usr/share/man/moved"
ln -s "$work/target" "$stage/usr/share/man/man1"
{
  echo "place DESTDIR=$stage PREFIX=/usr"
  echo "file $stage/usr/bin/torvik"
  echo "file $work/outside/file"
  echo "file $stage/usr/../../outside/file"
  echo "file $stage/usr/share/man/man1/torvik.1.gz"
  echo "directory $stage/usr/bin"
  echo "directory $stage/usr/share/man/man1"
  echo "directory $work/outside"
} >"$work/build/installed.txt"
# Kept in the one record of before, BUILD/installed.txt, which uninstall
# takes as the record of its place.
if tree uninstall "$stage" /usr; then
  fail "uninstall of a record with outside paths and a link succeeded"
fi
[ ! -e "$stage/usr/bin/torvik" ] || fail "uninstall left the installed program"
[ ! -e "$stage/usr/bin" ] || fail "uninstall left the directory it made"
[ "$(cat "$work/outside/file")" = "someone else's" ] || fail "uninstall removed a file outside"
[ "$(cat "$work/target/torvik.1.gz")" = "the link's target" ] ||
  fail "uninstall followed the link"
[ -L "$stage/usr/share/man/man1" ] || fail "uninstall removed the link"
[ -f "$stage/usr/share/man/moved/torvik.1.gz" ] || fail "uninstall removed the moved page"
[ -f "$(record_of "$stage" /usr)" ] || fail "uninstall dropped the record of what it left"
rm -rf "$work/build/installed"
for left in "outside $stage/usr: $work/outside/file" \
    "outside $stage/usr: $stage/usr/../../outside/file" \
    "behind the link $stage/usr/share/man/man1: $stage/usr/share/man/man1/torvik.1.gz" \
    "behind the link $stage/usr/share/man/man1: $stage/usr/share/man/man1/" \
    "outside $stage/usr: $work/outside/"; do
  grep -qF -- "-- Leaving, $left" "$work/out" || fail "uninstall did not report: $left"
done

# A record as install writes it, for a DESTDIR with a slash at its end and
# a PREFIX that install had to make with its parent: all of it goes.
stage=$work/second-stage
mkdir -p "$stage/opt/torvik/bin"
echo program >"$stage/opt/torvik/bin/torvik"
{
  echo "place DESTDIR=$stage/ PREFIX=/opt/torvik"
  echo "file $stage//opt/torvik/bin/torvik"
  echo "directory $stage//opt"
  echo "directory $stage//opt/torvik"
  echo "directory $stage//opt/torvik/bin"
} >"$(mkdir -p "$work/build/installed" && record_of "$stage/" /opt/torvik)"
tree uninstall "$stage/" /opt/torvik || fail "uninstall of a whole record failed: $(cat "$work/out")"
[ -z "$(ls -A "$stage")" ] || fail "uninstall left $(ls -A "$stage") in the staging root"
[ ! -e "$work/build/installed" ] || fail "uninstall kept the record of a whole uninstall"

# A relative DESTDIR that does not exist yet, from the directory make runs in:
# install puts the files under it and ends (it once climbed past the first
# directory for ever), and uninstall with the same values finds them. A
# relative PREFIX is refused. Installs a project of one file.
mkdir -p "$work/tiny" "$work/cwd"
echo tiny >"$work/tiny/tiny.txt"
printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(tiny NONE)' \
  'install(FILES tiny.txt DESTINATION share/tiny)' >"$work/tiny/CMakeLists.txt"
cmake -S "$work/tiny" -B "$work/tiny-build" >"$work/out" 2>&1 ||
  fail "the one-file project did not configure: $(cat "$work/out")"
# in_cwd ACTION DESTDIR PREFIX: install-tree.cmake on it, from $work/cwd.
in_cwd() {
  (cd "$work/cwd" && DESTDIR=$2 timeout 60 cmake -DACTION="$1" -DBUILD="$work/tiny-build" \
    -DPREFIX="$3" -P "$script") >"$work/out" 2>&1
}
if ! in_cwd install stage /usr/x; then
  fail "install with DESTDIR=stage failed or hung: $(cat "$work/out")"
elif [ "$(cat "$work/cwd/stage/usr/x/share/tiny/tiny.txt" 2>/dev/null)" != tiny ]; then
  fail "install with DESTDIR=stage put nothing in stage/usr/x"
fi
grep -qxF "place DESTDIR=$work/cwd/stage PREFIX=/usr/x" "$work/tiny-build/installed/"*.txt ||
  fail "install with DESTDIR=stage recorded $(head -1 "$work/tiny-build/installed/"*.txt)"
in_cwd uninstall ./stage/ /usr/x || fail "uninstall with DESTDIR=./stage/ failed: $(cat "$work/out")"
[ ! -e "$work/cwd/stage" ] || fail "uninstall with DESTDIR=./stage/ left $(find "$work/cwd/stage")"
for prefix in usr/x relative; do
  if in_cwd install stage "$prefix"; then
    fail "install with PREFIX='$prefix' was not refused"
  elif ! grep -q "PREFIX must be an absolute path" "$work/out"; then
    fail "install with PREFIX='$prefix' refused without saying why: $(cat "$work/out")"
  fi
  [ ! -e "$work/cwd/stage" ] || fail "install with PREFIX='$prefix' made $work/cwd/stage"
done

# A record per place: an install to one prefix, then to another (as sudo make
# install, then make install PREFIX=$HOME/.local): each uninstall removes its
# own, the other's files and record stay, and an uninstall of a place not on
# record names those that are.
places=$work/places
mkdir "$places"
for prefix in "$places/system" "$places/home"; do
  in_cwd install "" "$prefix" || fail "install with PREFIX=$prefix failed: $(cat "$work/out")"
done
in_cwd uninstall "" "$places/system" ||
  fail "uninstall of the first of two places failed: $(cat "$work/out")"
[ ! -e "$places/system" ] || fail "uninstall of the first place left $(find "$places/system")"
[ -f "$places/home/share/tiny/tiny.txt" ] || fail "uninstall of the first place removed the second's"
if in_cwd uninstall "" "$places/system"; then
  fail "a second uninstall of the first place succeeded"
fi
tr -s ' \n' ' ' <"$work/out" | grep -qF "Nothing to uninstall: no make install from \
$work/tiny-build to DESTDIR= PREFIX=$places/system is on record; the installs on record are removed \
by: make uninstall DESTDIR= PREFIX=$places/home" ||
  fail "a second uninstall of the first place did not name the second: $(cat "$work/out")"
in_cwd uninstall "" "$places/home" || fail "uninstall of the second place failed: $(cat "$work/out")"
[ ! -e "$places/home" ] || fail "uninstall of the second place left $(find "$places/home")"
[ ! -e "$work/tiny-build/installed" ] || fail "the last uninstall left the records' directory"

# Under sudo, in a checkout that belongs to the user who ran sudo, make makes
# the targets as that user; a SUDO_USER that is no account whose uid is
# SUDO_UID leaves every target root's, says so, and is never run as a
# command, not even by make -n. Only root can show it.
nobody_uid=$(id -u nobody 2>/dev/null || true)
if [ "$(id -u)" -ne 0 ] || [ -z "$nobody_uid" ]; then
  echo "the SUDO_USER cases need root and the account nobody; not checked here"
else
  checkout=$(mktemp -d)
  trap 'rm -rf "$work" "$checkout"' EXIT
  chmod 755 "$checkout"
  cp "$source_dir/Makefile" "$source_dir/CMakePresets.json" "$checkout"
  chown -R nobody "$checkout"
  # (SUDO_USER, SUDO_UID) that must not make anything as that user
  while IFS='|' read -r user uid; do
    make -s -n -C "$checkout" program SUDO_USER="$user" SUDO_UID="$uid" >"$work/out" \
      2>"$work/err" || fail "make -n with SUDO_USER='$user' SUDO_UID='$uid' failed"
    [ ! -e "$work/ran" ] || fail "make -n ran SUDO_USER='$user' as a command"
    rm -f "$work/ran"
    grep -q "runuser\|Under sudo" "$work/out" &&
      fail "make -n with SUDO_USER='$user' SUDO_UID='$uid' went on as that user: $(cat "$work/out")"
    grep -q '^cmake --build --preset default --target torvik$' "$work/out" ||
      fail "make -n with SUDO_USER='$user' SUDO_UID='$uid' did not make program: $(cat "$work/out")"
    case "$user" in
      *"$work/ran"* | daemon) grep -qF "SUDO_USER '$user' is no account whose uid is" "$work/err" ||
        fail "make with SUDO_USER='$user' SUDO_UID='$uid' did not say why: $(cat "$work/err")" ;;
    esac
  done <<EOF_CASES
nobody; touch $work/ran; echo|$nobody_uid
\$(shell touch $work/ran)|$nobody_uid
nobody' ; touch '$work/ran|$nobody_uid
daemon|$nobody_uid
nobody|\$(shell touch $work/ran)
EOF_CASES
  make -s -n -C "$checkout" program SUDO_USER=nobody SUDO_UID="$nobody_uid" >"$work/out" 2>&1 ||
    fail "make -n as nobody failed: $(cat "$work/out")"
  grep -qxF "runuser -u 'nobody' -- make program" "$work/out" ||
    fail "make -n with SUDO_USER=nobody did not make program as nobody: $(cat "$work/out")"
  # SUDO_USER= keeps a target root's, and what it makes in the checkout is
  # handed back to the checkout's owner, when it works (configure, of a
  # project of no language) and when it fails (program, a target the project
  # lacks), with the target's own status. Run from the checkout, with no
  # option, as a user types it: options such as -s and -C change MAKEFLAGS,
  # which the Makefile reads for -n.
  printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(handed NONE)' \
    >"$checkout/CMakeLists.txt"
  mkdir "$checkout/.ci"
  cp "$source_dir/.ci/install-missing" "$checkout/.ci"
  chown -R nobody "$checkout/CMakeLists.txt" "$checkout/.ci"
  for target in configure program; do
    status=0
    (cd "$checkout" && make "$target" SUDO_USER=) >"$work/out" 2>&1 || status=$?
    case "$target:$status" in
      configure:0 | program:[1-9]*) ;;
      *) fail "make $target SUDO_USER= as root gave status $status: $(cat "$work/out")" ;;
    esac
    [ -d "$checkout/build" ] || fail "make $target SUDO_USER= made no build directory"
    left=$(find "$checkout" -user 0)
    [ -z "$left" ] || fail "make $target SUDO_USER= left files of root's in the checkout: $left"
  done
fi

# For each preset with tests, make test installs the compiler that the preset
# names (clang with its sanitizer runtimes for a clang++, g++ otherwise), make
# run that compiler and CMake, and make run runs the program of the preset's
# build directory.
presets=$(python3 - "$source_dir/CMakePresets.json" <<'EOF'
import json, sys
presets = json.load(open(sys.argv[1]))
configure = {preset["name"]: preset for preset in presets["configurePresets"]}
def setting(name, key):
    preset = configure[name]
    value = preset.get(key) or preset.get("cacheVariables", {}).get(key)
    return value or (setting(preset["inherits"], key) if "inherits" in preset else "")
for test in presets["testPresets"]:
    name = test["configurePreset"]
    if not setting(name, "toolchainFile"):
        directory = setting(name, "binaryDir").replace("${presetName}", name)
        print(name, setting(name, "CMAKE_CXX_COMPILER") or "-", directory.split("/", 1)[1])
EOF
)
# make -n in a copy of the two files alone, which nothing else builds in.
mkdir "$work/source"
cp "$source_dir/Makefile" "$source_dir/CMakePresets.json" "$work/source"
[ -n "$presets" ] || fail "CMakePresets.json names no native preset with tests"
while read -r preset compiler directory; do
  case "$compiler" in
    clang++*) wanted="clang libclang-rt-14-dev" ;;
    *) wanted=g++ ;;
  esac
  line=$(make -s -n -C "$work/source" test PRESET="$preset" | grep -m 1 install-missing) || true
  case "$line" in
    *"install-missing $wanted cmake "*) ;;
    *) fail "PRESET=$preset (CMAKE_CXX_COMPILER $compiler) gives '$line', not $wanted" ;;
  esac
  line=$(make -s -n -C "$work/source" run PRESET="$preset" | grep -m 1 install-missing) || true
  [ "$line" = ".ci/install-missing $wanted cmake" ] ||
    fail "PRESET=$preset: make run installs with '$line', not $wanted and cmake"
  line=$(make -s -n -C "$work/source" run PRESET="$preset" | grep -m 1 '/torvik ') || true
  [ "$line" = "./$directory/torvik $directory/ /D /L:1048576" ] ||
    fail "PRESET=$preset: make run gives '$line', not the program of $directory"
done <<<"$presets"
[ -z "$(find "$work/source" -mindepth 1 -name 'build*' -print -quit)" ] ||
  fail "make -n made a build directory"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "install, uninstall and the presets' packages and build directories: all cases hold"
