# The alert-manager track (sourced by scripts/demo): a trigger starts hobrin, whose show request
# reaches the sequencer (Ordlane, loaded by the module host service on the request); the
# sequencer holds it while the user is in a full-screen application and dispatches it once the
# application leaves full screen: the message is fetched and the simulated alert manager shows it.

# The names (and senders) of the messages the peers simulator received, in order.
demo_peer_messages() {
    sed -n 's/.*"name":"\([^"]*\)","sender":"\([^"]*\)".*/  \1 (from \2)/p' \
        "$MACHINE/demo/peers.jsonl"
}

# The first recorded message whose name starts with the prefix: "NAME PAYLOAD".
#   demo_peer_message PREFIX
demo_peer_message() {
    grep -F "\"name\":\"$1" "$MACHINE/demo/peers.jsonl" | head -n 1 |
        sed -n 's/.*"name":"\([^"]*\)".*"payload":"\(.*\)","origin".*/\1 \2/p'
}

demo_alert_request() {
    echo "a trigger runs hobrin /application_id:$APP /category_name:offers"
    local rc=0
    "$BUILD/src/programs/runner/hobrin" "/application_id:$APP" /category_name:offers || rc=$?
    echo "hobrin's exit code: $rc (0: the sequencer queued the show request)"
    [ "$rc" = 0 ]
    # The sequencer's detector asks the platform peers about the user's desktop before it shows
    # anything; the network status is its last question.
    zel_wait_for 30 "the sequencer to check the user's environment" \
        grep -q '"name":"SystemMonitor.Get.NetworkStatus","sender":"CUserEnvironmentDetector"' \
        "$MACHINE/demo/peers.jsonl"
    echo "what the platform peers received on the bus so far:"
    demo_peer_messages
    echo "the request waits: show requests the alert manager received: $(grep -c \
        '"name":"AlertManager.Alert.Show' "$MACHINE/demo/peers.jsonl" || true)"
}

demo_alert_dispatch() {
    local before
    before=$(grep -c . "$MACHINE/demo/peers.jsonl" || true)
    demo_user_state normal
    zel_wait_for 60 "the alert manager to be asked to show the message" \
        grep -q '"name":"AlertManager.Alert.Show' "$MACHINE/demo/peers.jsonl"
    zel_wait_for 60 "the digest to be posted" \
        grep -q '"name":"zel.message.digest.available' "$MACHINE/demo/peers.jsonl"
    echo "the request the message web service received:"
    "$SIM" show-requests "$MACHINE/demo/requests.jsonl" X-Zel-Token X-Zel-Signature |
        sed 's/^/  /'
    local show
    show=$(demo_peer_message AlertManager.Alert.Show)
    ALERT_INSTANCE=${show%% *}
    ALERT_INSTANCE=${ALERT_INSTANCE##*.}
    echo "the alert manager was asked to show it (instance id $ALERT_INSTANCE), with the payload:"
    echo "  ${show#* }" | demo_unescape | cut -c 1-400
    echo "what the platform peers received on the bus since then:"
    demo_peer_messages | tail -n +"$((before + 1))"
}
