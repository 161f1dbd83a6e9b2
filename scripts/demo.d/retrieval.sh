# The legacy track (sourced by scripts/demo): the runner hosts the retrieval module Gathwick,
# which checks the user's environment through Moodwell (started in the console user's session,
# hosting MoodwellPublisher), fetches a message from the simulated web service and hands it to
# the router simulator, its digest to the vault, and sends the user-environment report.

zel_demo_legacy_track() {
    "$MARL" policy set "$MESSAGING_APP" "$DATA/legacy-policy.json"
    echo "policy: $APP on the legacy track; no retries, a retry delay of 0 s (the track uses" \
        "its shortest, 1 s: \"1 is used\"; with no retries it never waits), a 5 s router" \
        "time-out; the user-environment report asked for (mask 2)"
    local requests_before records_before rc=0
    requests_before=$(grep -c . "$MACHINE/demo/requests.jsonl" || true)
    records_before=$(grep -c . "$MACHINE/demo/peers.jsonl" || true)
    echo "a trigger runs hobrin /application_id:$APP /category_name:offers"
    "$BUILD/src/programs/runner/hobrin" "/application_id:$APP" /category_name:offers || rc=$?
    echo "hobrin's exit code: $rc"
    [ "$rc" = 0 ]
    tail -n +"$((records_before + 1))" "$MACHINE/demo/peers.jsonl" >"$MACHINE/demo/legacy-bus.jsonl"
    echo "Gathwick's environment check: Moodwell, started in the user's session, published:"
    grep '"name":"LoggedInUserEnvironmentCheck.Done"' "$MACHINE/demo/legacy-bus.jsonl" |
        sed -n 's/.*"sender":"\([^"]*\)".*"payload":"\(.*\)","origin".*/  from \1: \2/p' | demo_unescape || true
    echo "the request the web service received from the module:"
    tail -n +"$((requests_before + 1))" "$MACHINE/demo/requests.jsonl" >"$MACHINE/demo/legacy.jsonl"
    [ -s "$MACHINE/demo/legacy.jsonl" ]
    "$SIM" show-requests "$MACHINE/demo/legacy.jsonl" X-Zel-Token X-Zel-Signature | sed 's/^/  /'
    echo "the router simulator received messaging.message.received:"
    grep '"name":"messaging.message.received"' "$MACHINE/demo/legacy-bus.jsonl" |
        sed -n 's/.*"sender":"\([^"]*\)".*"payload":"\(.\{0,200\}\).*/  from \1: \2.../p' | demo_unescape || true
    grep -q '"name":"messaging.message.received"' "$MACHINE/demo/legacy-bus.jsonl"
    echo "the digest, to the vault:"
    grep '"name":"zel.message.digest.available"' "$MACHINE/demo/legacy-bus.jsonl" |
        sed -n 's/.*"sender":"\([^"]*\)".*"payload":"\(.*\)","origin".*/  from \1: \2/p' | demo_unescape || true
    echo "the user-environment report sent to the service platform (\"genappevent\"):"
    "$MARL" outbox | grep 'genappevent' | tail -n 1 | cut -c 1-300 | sed 's/^/  /' || true
    "$MARL" outbox | grep -q 'genappevent'
    echo "the stored last cadence status:"
    "$MARL" cache get "$APP" local.hobrin | sed 's/^/  /'
}
