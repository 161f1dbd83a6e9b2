# The user's desktop for the demo's environment checks (sourced by scripts/demo; uses its lib.sh
# helpers): a private X server with the desktop simulator's window manager, the NetworkManager
# simulator on a bus of its own, and the check the retrieval module makes through Moodwell.

# Starts a private X server with a cookie any user may read; sets DISPLAY and XAUTHORITY. Its
# screen saver and power saving are off: a saver the server started after ten idle minutes (its
# default) would hold every show on a kept or hand-made machine ("ScreenSaver Detected").
#   zel_envstate_xserver FOLDER
zel_envstate_xserver() {
    local folder=$1 cookie number _
    cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    XAUTHORITY=$folder/xauthority
    : >"$XAUTHORITY"
    xauth -q -f "$XAUTHORITY" add :0 . "$cookie"
    Xvfb -displayfd 3 -nolisten tcp -auth "$XAUTHORITY" -screen 0 1920x1080x24 -nolock -s 0 \
        -dpms 3>"$folder/display" 2>"$folder/xvfb.log" &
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

# The user's desktop: the private X server and the desktop simulator's window manager (commands
# go to FOLDER/wm.in), checked to start no screen saver on its own.
#   zel_envstate_desktop FOLDER BUILD-DIR
zel_envstate_desktop() {
    local folder=$1 answer
    zel_envstate_xserver "$folder"
    zel_envstate_commanded wm "$folder" "$2/platform/sim/desktop/zel-desktop-sim" wm
    zel_envstate_command wm "$folder" "screensaver timeout"
    answer=$(tail -n 1 "$folder/wm.out")
    if [ "$answer" != "ok 0" ]; then
        echo "the display $DISPLAY would start its screen saver on its own (the window" \
            "manager's answer to 'screensaver timeout': $answer), which holds every show" >&2
        return 1
    fi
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

# NetworkManager on a bus of its own, which the machine names (machine/network.ini), and its
# simulator; commands go to FOLDER/netmanager.in.
#   zel_envstate_netmanager FOLDER
zel_envstate_netmanager() {
    local nm=$1 address
    mkdir -p "$nm" "$MACHINE/machine"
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
    zel_envstate_commanded netmanager "$nm" \
        "$BUILD/platform/sim/netmanager/zel-netmanager-sim" --bus "$address"
}

# The user-environment check as the retrieval module makes it: Moodwell started in the console
# user's session reports the state, which zel-envcheck prints.
zel_envstate_check() {
    "$BUILD/src/modules/retrieval/userenvcheck/zel-envcheck"
}
