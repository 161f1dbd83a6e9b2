#!/usr/bin/env bash
# Sets up the machine of the README's troubleshooting walk, from the demo's helpers
# (scripts/lib.sh, scripts/demo.d): the demo's machine, a show request that hobrin queued while
# the user is in a full-screen application, the message web service stopped, then the
# application leaves full screen, so the sequencer tries to fetch the message. Prints the machine
# root, then waits for Enter and stops everything (as the demo does when it ends). As root, after
# a build (scripts/demo builds).
#   docs/troubleshooting-machine.sh
. "$(dirname "$0")/../scripts/lib.sh"
for part in scripts/demo.d/*.sh; do
    . "$part"
done
if [ "$(id -u)" != 0 ]; then
    echo "docs/troubleshooting-machine.sh runs as root, as scripts/demo does" >&2
    exit 1
fi

BUILD=$PWD/build/default
DATA=$PWD/scripts/demo-data
KEELBASE=$BUILD/platform/keelbase
SIM=$BUILD/platform/sim/webservice/zel-webservice-sim
REG=$BUILD/platform/tools/reg/reg
MARL=$BUILD/platform/tools/marl/marl
VAULTFILE=$BUILD/platform/tools/vaultfile/vaultfile
MARL_SERVER=$BUILD/platform/marl/Marl.so
zel_read_seeds "$DATA/seeds.env"

# The message web service's process: the simulator serving the demo's scenario.
web_service_pid() {
    local file
    for file in /proc/[0-9]*/cmdline; do
        if { tr '\0' '\n' <"$file"; } 2>/dev/null | grep -qxF "$MACHINE/demo/requests.jsonl"; then
            file=${file#/proc/}
            echo "${file%/cmdline}"
            return 0
        fi
    done
    return 1
}

demo_setup >/dev/null
demo_user_state fullscreen >/dev/null
rc=0
"$BUILD/src/programs/runner/hobrin" "/application_id:$APP" /category_name:offers || rc=$?
echo "hobrin's exit code: $rc (0: the show request is queued)"
[ "$rc" = 0 ]
pid=$(web_service_pid)
kill "$pid"
while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
echo "the message web service is stopped"
# The sequencer asks the platform peers about the user again before it fetches the message.
checks() {
    grep -c '"name":"SystemMonitor.Get.NetworkStatus"' "$MACHINE/demo/peers.jsonl" || true
}
before=$(checks)
demo_user_state normal >/dev/null
zel_wait_for 30 "the sequencer's next check of the user" test "$(checks)" -gt "$before"
echo
echo "export ZEL_MACHINE_ROOT=$MACHINE"
read -r -p "Enter stops the machine. "
