#!/usr/bin/env bash
# The scripts' simulated desktop (zel_envstate_desktop of scripts/demo.d/envstate.sh, which the
# demo, the troubleshooting machine and the benchmarks start): its display starts no screen saver
# on its own, so a kept or hand-made machine does not hold every show after ten idle minutes.
# Exit code 0 when it holds, 77 (skipped) without Xvfb.
#   desktop_test.sh TREE BUILD-DIR
set -u
tree=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
command -v Xvfb >/dev/null || { echo "Xvfb is not installed (scripts/bootstrap installs it)"; exit 77; }
set --
# shellcheck source=/dev/null
. "$tree/scripts/lib.sh"
# shellcheck source=/dev/null
. "$tree/scripts/demo.d/envstate.sh"
folder=$(mktemp -d)
ZEL_REMOVE_AT_END+=("$folder")
zel_envstate_desktop "$folder" "$build"
echo "the display $DISPLAY starts no screen saver on its own"
