# shellcheck shell=bash
# Sourced by the .ci scripts, never run on its own.
# step TITLE COMMAND...: runs COMMAND, a program or a function of the script,
# under the heading "== TITLE", and then says how long it took.
step() {
  local title=$1 start=$SECONDS
  shift
  echo "== $title"
  "$@"
  echo "== $title: $((SECONDS - start)) s"
}
