# Demo steps of the retrieval module: the runner on its legacy track hosts the module Gathwick,
# which checks the user's environment, fetches a message from the simulated web service and
# routes it to the message router and the digest to the vault (both stood in for by the peers
# simulator's router). Sourced by scripts/demo; needs BUILD, DATA, MACHINE, REG, MARL, SIM,
# MESSAGING_APP and a running bus of the machine.

# The legacy track once, for the application product-app and the category offers.
zel_demo_legacy_track() {
    local install=$MACHINE/ZEL module=$BUILD/src/modules/retrieval/module
    echo "== The legacy track: the runner hosts the retrieval module Gathwick"
    mkdir -p "$install"
    # The configuration as installed; the module library is found where the build put it.
    sed "s|\$(App.Folder)|$module|" "$module/Gathwick.xml" >"$install/Gathwick.xml"
    # The module's environment check starts the state host Moodwell in the console user's
    # session; this machine has no console session, so the check reports that it could not run
    # and the round is not made (the tests run it with a session over a desktop of their own).
    "$MARL" policy set "$MESSAGING_APP" "$DATA/legacy-policy.json"
    echo "policy: product-app on the legacy track, no retries; router and vault simulated"
    zel_start_ready "$MACHINE/demo/router.out" "$MACHINE/demo/router.log" \
        "$BUILD/platform/sim/peers/zel-peers-sim" --scenario "$DATA/router.json" \
        --record "$MACHINE/demo/router.jsonl"
    local requests_before
    requests_before=$(grep -c . "$MACHINE/demo/requests.jsonl" || true)
    echo "the runner hobrin asks for a message of the category offers; its exit code:"
    local rc=0
    "$BUILD/src/programs/runner/hobrin" /application_id:product-app /category_name:offers || rc=$?
    echo "$rc"
    echo "the request the web service received from the module:"
    tail -n +"$((requests_before + 1))" "$MACHINE/demo/requests.jsonl" >"$MACHINE/demo/legacy.jsonl"
    if [ -s "$MACHINE/demo/legacy.jsonl" ]; then
        "$SIM" show-requests "$MACHINE/demo/legacy.jsonl" X-Zel-Token X-Zel-Signature
    else
        echo "(none)"
    fi
    echo "the router message the router received:"
    grep '"name":"messaging.message.received"' "$MACHINE/demo/router.jsonl" || echo "(none)"
    echo "the digest the vault's stand-in received:"
    grep '"name":"zel.message.digest.available"' "$MACHINE/demo/router.jsonl" || echo "(none)"
    echo "what the run reported to the service platform, if anything failed:"
    "$MARL" outbox | grep -o '"Message":"[^"]*"' || echo "(nothing)"
    echo "the stored last cadence status:"
    "$MARL" cache get product-app local.hobrin
}
