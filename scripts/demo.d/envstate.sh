# The demo's user-environment check (sourced by scripts/demo; uses its lib.sh helpers).
# As root, on a fresh machine: a console session of the user nobody over a private X server with
# the desktop simulator's window manager, the NetworkManager simulator on a bus of its own, the OS
# classes registered, and Moodwell with its publisher module in the install folder. zel-envcheck
# then runs the check as the retrieval module does: state 0, then 2 with the screen saver on.

# Starts a private X server with a cookie any user may read; sets DISPLAY and XAUTHORITY.
#   zel_envstate_xserver FOLDER
zel_envstate_xserver() {
    local folder=$1 cookie number _
    cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    XAUTHORITY=$folder/xauthority
    : >"$XAUTHORITY"
    xauth -q -f "$XAUTHORITY" add :0 . "$cookie"
    Xvfb -displayfd 3 -nolisten tcp -auth "$XAUTHORITY" -screen 0 1920x1080x24 -nolock \
        3>"$folder/display" 2>"$folder/xvfb.log" &
    zel_on_exit "kill $! 2>/dev/null; wait $! 2>/dev/null"
    for _ in $(seq 1 100); do
        [ -s "$folder/display" ] && break
        sleep 0.1
    done
    number=$(head -n 1 "$folder/display")
    [ -n "$number" ] || { echo "Xvfb did not start" >&2; return 1; }
    xauth -q -f "$XAUTHORITY" add ":$number" . "$cookie"
    chmod 644 "$XAUTHORITY"
    export DISPLAY=":$number" XAUTHORITY
}

# Starts a program that takes commands on standard input through a FIFO and prints "ready".
#   zel_envstate_commanded NAME FOLDER PROGRAM [ARG...]   (commands go to FOLDER/NAME.in)
zel_envstate_commanded() {
    local name=$1 folder=$2
    shift 2
    mkfifo "$folder/$name.in"
    zel_start_ready "$folder/$name.out" "$folder/$name.log" \
        bash -c 'exec "$@" <>"$0"' "$folder/$name.in" "$@"
}

# Sends a command to such a program and waits for its next answer line.
#   zel_envstate_command NAME FOLDER COMMAND
zel_envstate_command() {
    local name=$1 folder=$2 before _
    before=$(wc -l <"$folder/$name.out")
    echo "$3" >"$folder/$name.in"
    for _ in $(seq 1 100); do
        [ "$(wc -l <"$folder/$name.out")" -gt "$before" ] && return 0
        sleep 0.1
    done
    echo "$name did not answer '$3'" >&2
    return 1
}

# Lays out the machine for the check; sets ENVSTATE_DIR (the demo's files of this section).
#   zel_envstate_machine BUILD
zel_envstate_machine() {
    local build=$1 reg=$1/platform/tools/reg/reg install nm address
    zel_new_machine zel-demo-envstate
    chmod 755 "$MACHINE"
    ENVSTATE_DIR=$MACHINE/demo
    mkdir -p "$ENVSTATE_DIR" "$MACHINE/machine"
    chmod 755 "$ENVSTATE_DIR"
    # Moodwell runs as the session's user, who reaches the registry through its service.
    "$build/platform/win32/service/start-registry" start --root "$MACHINE" >/dev/null
    zel_on_exit "'$build/platform/win32/service/start-registry' stop --root '$MACHINE'"
    install=$MACHINE/ZEL
    mkdir -p "$install"
    chmod 755 "$install"
    cp "$build/src/programs/envhost/Moodwell" "$build/src/programs/envhost/Moodwell.sig" \
        "$build/src/programs/envhost/Moodwell.xml" "$install/"
    cp "$build/src/modules/envstate/publisher/MoodwellPublisher.so"* "$install/"
    "$reg" add 'HKLM\Software\Quillon\ZEL' /v 'Install Dir' /t REG_SZ /d "$install" /f >/dev/null
    "$reg" add 'HKLM\Software\Quillon\Keelbase' /v 'Install Dir' /t REG_SZ \
        /d "$build/platform/keelbase/" /f >/dev/null
    "$build/platform/tools/regsvr/regsvr" /s "$build/platform/osclasses/OsClasses.so"
    "$build/platform/keelbase/start-bus" start --root "$MACHINE" --user nobody >/dev/null
    zel_on_exit "'$build/platform/keelbase/start-bus' stop --root '$MACHINE'"

    zel_envstate_xserver "$ENVSTATE_DIR"
    zel_envstate_commanded wm "$ENVSTATE_DIR" "$build/platform/sim/desktop/zel-desktop-sim" wm
    "$build/platform/tools/session/session" add 4 nobody --console --display "$DISPLAY" \
        --xauthority "$XAUTHORITY"

    # NetworkManager on a bus of its own, which the machine names.
    nm=$ENVSTATE_DIR/nm
    mkdir -p "$nm"
    chmod 755 "$nm"
    cat >"$nm/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=$nm</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow send_destination="*"/>
<allow receive_sender="*"/><allow own="*"/></policy></busconfig>
CONF
    dbus-daemon --config-file="$nm/bus.conf" --fork --nosyslog --print-address=1 --print-pid=1 \
        >"$nm/daemon" 2>/dev/null
    address=$(sed -n 1p "$nm/daemon")
    zel_on_exit "kill $(sed -n 2p "$nm/daemon") 2>/dev/null"
    printf '[NetworkManager]\nBus=%s\n' "$address" >"$MACHINE/machine/network.ini"
    zel_envstate_commanded netmanager "$ENVSTATE_DIR" \
        "$build/platform/sim/netmanager/zel-netmanager-sim" --bus "$address"
}

# The demo's section.
#   zel_demo_envstate BUILD
zel_demo_envstate() {
    local build=$1 check=$1/src/modules/retrieval/userenvcheck/zel-envcheck
    echo "== The user-environment check: Moodwell reports, from the user's session, what would disturb"
    if [ "$(id -u)" != 0 ]; then
        echo "(the check starts Moodwell as the session's user, which needs root)"
        return 0
    fi
    zel_envstate_machine "$build"
    echo "a console session of nobody on display $DISPLAY; the check runs as root in session 0:"
    "$check"
    echo "the user's screen saver starts:"
    zel_envstate_command wm "$ENVSTATE_DIR" "screensaver on"
    "$check"
    echo "the screen saver stops and the network goes away:"
    zel_envstate_command wm "$ENVSTATE_DIR" "screensaver off"
    zel_envstate_command netmanager "$ENVSTATE_DIR" "connectivity none"
    "$check"
}
