# One simulated user for both tracks (sourced by scripts/demo): the one function below sets the
# user's desktop (the X server and session that the legacy track's Moodwell looks at) and the
# platform's session and system monitors (which the sequencer asks) together, so both tracks see
# the same user.

# The full-screen application's window, opened on the user's desktop; its id.
demo_player_window() {
    sed -n 's/^window //p' "$MACHINE/demo/player.out" | head -n 1
}

# What the simulated session monitor answers when asked for the full-screen state.
demo_session_monitor_answer() {
    "$BUILD/platform/tools/bus/bus" request SessionMonitor.Get.FullScreenState '' \
        --sender DemoProbe --timeout 10000 | grep -o '"name":"[^"]*"' | head -n 1
}

#   demo_user_state fullscreen|normal
demo_user_state() {
    case $1 in
    fullscreen)
        echo "the user starts a film player over the whole screen (window" \
            "'class=FilmPlayer,states=fullscreen') and brings it to the front:"
        zel_envstate_commanded player "$MACHINE/demo" \
            "$BUILD/platform/sim/desktop/zel-desktop-sim" app \
            'class=FilmPlayer,title=Film,geometry=1920x1080+0+0,states=fullscreen'
        zel_wait_for 10 "the player's window" grep -q '^ready' "$MACHINE/demo/player.out"
        zel_envstate_command wm "$MACHINE/demo" "activate $(demo_player_window)"
        zel_envstate_command peers "$MACHINE/demo" "set fullScreen true"
        ;;
    normal)
        echo "the user leaves the full-screen player (minimises it):"
        zel_envstate_command wm "$MACHINE/demo" "iconify $(demo_player_window)"
        zel_envstate_command peers "$MACHINE/demo" "set fullScreen false"
        ;;
    *)
        echo "demo_user_state: unknown state $1" >&2
        return 1
        ;;
    esac
    echo "  the desktop (X display $DISPLAY): the window manager answers" \
        "\"$(tail -n 1 "$MACHINE/demo/wm.out")\""
    echo "  the same state for the platform peers' session monitor: it answers" \
        "\"$(tail -n 1 "$MACHINE/demo/peers.out")\""
}

# The state as each track's check sees it.
demo_user_state_seen() {
    echo "  the sequencer's session monitor answers: $(demo_session_monitor_answer)"
    echo "  Moodwell, started in the user's session, reports (zel-envcheck):"
    zel_envstate_check | sed 's/^/    /'
}
