# Sourced by scripts/demo: small outside programs call the system's libraries. One written in C
# loads the logging library zellog.so, logs a line to its file log and reports two error events
# through the service platform; another creates the snapshot object Glimpsor from the registry
# and asks it which applications run on the user's desktop.

zel_demo_small_log() {
    echo "an outside program logs and reports errors through zellog.so:"
    "$BUILD/tests/libs/logging/zellog-client" "$BUILD/src/libs/logging/zellog.so" | sed 's/^/  /'
    echo "its file log:"
    find "$MACHINE" -path '*ZelLogClient*' -name '*.log' -exec iconv -f UTF-16LE -t UTF-8 {} \; |
        sed 's/^/  /'
    echo "its error events in the service platform's outbox:"
    grep '"AppDomainName":"ZEL"' "$MACHINE/marl/outbox.jsonl" | cut -c 1-200 | sed 's/^/  /'
}

zel_demo_snapshot() {
    "$BUILD/platform/tools/regsvr/regsvr" /s "$BUILD/src/libs/snapshot/Glimpsor.so"
    echo "an outside client creates Glimpsor (registered with regsvr) and takes a snapshot of the" \
        "user's desktop:"
    mkfifo "$MACHINE/demo/glimpsor.in"
    local client=$BUILD/tests/libs/snapshot/glimpsor-client
    bash -c 'exec "$@" <>"$0"' "$MACHINE/demo/glimpsor.in" "$client" \
        >"$MACHINE/demo/glimpsor.out" 2>"$MACHINE/demo/glimpsor.log" &
    local pid=$!
    zel_on_exit "kill $pid 2>/dev/null; wait $pid 2>/dev/null"
    zel_wait_for 30 "the client's window" grep -q '^window' "$MACHINE/demo/glimpsor.out"
    zel_envstate_command wm "$MACHINE/demo" sync
    echo go >"$MACHINE/demo/glimpsor.in"
    zel_wait_for 30 "the client's snapshot" grep -q '^invoke' "$MACHINE/demo/glimpsor.out"
    grep -E '^(trusted|snapshot)' "$MACHINE/demo/glimpsor.out" | sed 's/^/  /'
    grep -q '^snapshot {' "$MACHINE/demo/glimpsor.out"
}

zel_demo_outside_clients() {
    zel_demo_small_log
    zel_demo_snapshot
}
