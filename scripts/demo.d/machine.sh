# The demo's machine (sourced by scripts/demo): everything the story runs on, started from the
# machine root and stopped when the demo ends. Uses the variables scripts/demo sets.

# Copies a library or program with its signature into a folder.
#   demo_copy_signed FILE FOLDER
demo_copy_signed() {
    cp "$1" "$2/"
    if [ -f "$1.sig" ]; then cp "$1.sig" "$2/"; fi
}

# The first value of a registry value's line ("name REG_SZ data").
#   demo_reg_value KEY NAME
demo_reg_value() {
    "$REG" query "$1" /v "$2" 2>/dev/null | awk -v name="$2" '$1 == name {print $NF}'
}

# A recorded payload as it was sent (the record keeps it as a JSON string).
demo_unescape() {
    sed 's/\\\([\\"]\)/\1/g'
}

# A private X server, the desktop simulator's window manager and a console session of the user
# nobody over it (the session stand-in); the NetworkManager simulator on a bus of its own.
demo_setup_desktop() {
    zel_envstate_desktop "$MACHINE/demo" "$BUILD"
    "$BUILD/platform/tools/session/session" add 4 nobody --console --display "$DISPLAY" \
        --xauthority "$XAUTHORITY"
    zel_envstate_netmanager "$MACHINE/demo/nm"
}

# The message web service and the vault content server, simulated over HTTPS on loopback with
# test CAs of their own, which the machine's HTTP settings trust; the machine reaches their names
# on loopback.
demo_setup_servers() {
    local vault=$MACHINE/demo/vault
    "$SIM" make-pki "$MACHINE/pki" messages.zel.test >/dev/null
    # The service's answer carries the digest of a newer vault on the content server.
    zel_start_ready "$MACHINE/demo/sim.port" "$MACHINE/demo/sim.log" \
        "$SIM" serve --cert "$MACHINE/pki/server.pem" --key "$MACHINE/pki/server-key.pem" \
        --scenario "$DATA/scenario.json" --record "$MACHINE/demo/requests.jsonl"
    PORT=$(head -n 1 "$MACHINE/demo/sim.port")
    mkdir -p "$vault/published"
    "$SIM" make-pki "$vault/pki" vault.quillon >/dev/null
    "$VAULTFILE" make "$DATA/vault-new.json" "$vault/published/$APP.gz" --gzip
    printf '{"basePath": "/vaults/", "routes": {"%s.gz": [{"file": "%s"}]}}\n' \
        "$APP" "$vault/published/$APP.gz" >"$vault/scenario.json"
    zel_start_ready "$vault/sim.port" "$vault/sim.log" \
        "$SIM" serve --cert "$vault/pki/server.pem" --key "$vault/pki/server-key.pem" \
        --scenario "$vault/scenario.json" --record "$vault/requests.jsonl"
    cat "$MACHINE/pki/ca.pem" "$vault/pki/ca.pem" >"$MACHINE/settings/ca-bundle.pem"
    printf 'ca-bundle = %s\nconnect-to = messages.zel.test:443 127.0.0.1:%s\n' \
        "$MACHINE/settings/ca-bundle.pem" "$PORT" >"$MACHINE/settings/winhttp.conf"
    printf 'connect-to = vault.quillon:443 127.0.0.1:%s\n' "$(head -n 1 "$vault/sim.port")" \
        >>"$MACHINE/settings/winhttp.conf"
    echo "message web service: https://messages.zel.test/ on 127.0.0.1:$PORT"
    echo "vault content server: https://vault.quillon/ on 127.0.0.1:$(head -n 1 "$vault/sim.port")," \
        "publishing vault $(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$DATA/vault-new.json")"
}

# The product's and the platform's install folders, named in the registry.
demo_setup_install() {
    local zel=$MACHINE/ZEL keelbase=$MACHINE/Keelbase module=$BUILD/src/modules/retrieval/module
    mkdir -p "$zel/Cache" "$keelbase"
    chmod 755 "$zel" "$keelbase"
    # The state host and its publisher (run in the user's session), the retrieval module's
    # configuration naming the library where the build put it, the installed vault.
    demo_copy_signed "$BUILD/src/programs/envhost/Moodwell" "$zel"
    cp "$BUILD/src/programs/envhost/Moodwell.xml" "$zel/"
    demo_copy_signed "$BUILD/src/modules/envstate/module/MoodwellPublisher.so" "$zel"
    sed "s|\$(App.Folder)|$module|" "$module/Gathwick.xml" >"$zel/Gathwick.xml"
    "$VAULTFILE" make "$DATA/vault-installed.json" "$zel/Cache/$APP.db" >/dev/null
    # The platform: the bus library, the module manager and the two modules the module host
    # service runs.
    for lib in "$KEELBASE/Tidewire.so" "$KEELBASE/Brantock.so" \
        "$BUILD/src/modules/sequencer/module/Ordlane.so" \
        "$BUILD/src/modules/vault/module/VessoryModule.so"; do
        demo_copy_signed "$lib" "$keelbase"
    done
    local key='HKLM\Software\Quillon\ZEL'
    "$REG" add "$key" /v 'Install Dir' /t REG_SZ /d "$zel" /f >/dev/null
    "$REG" add "$key" /v Version /t REG_SZ /d "$VERSION" /f >/dev/null
    "$REG" add "$key\\Cache\\$APP" /v lastsync /t REG_SZ /d "$LASTSYNC" /f >/dev/null
    "$REG" add "$key\\Settings" /v Enabled /t REG_DWORD /d 1 /scrambled /f >/dev/null
    "$REG" add "$key\\Settings" /v Frequency /t REG_DWORD /d "$FREQUENCY" /scrambled /f >/dev/null
    "$REG" add 'HKLM\Software\Quillon\Keelbase' /v 'Install Dir' /t REG_SZ /d "$keelbase/" \
        /f >/dev/null
}

# The service platform (policy, application information, context, tokens), the analytics and OS
# classes.
demo_setup_platform() {
    "$MARL" register "$MARL_SERVER"
    "$BUILD/platform/tools/analytics/analytics" register \
        "$BUILD/platform/analytics/AnalyticsServer.so" >/dev/null
    "$BUILD/platform/tools/regsvr/regsvr" /s "$BUILD/platform/osclasses/OsClasses.so"
    "$MARL" policy set "$MESSAGING_APP" "$DATA/policy.json"
    "$MARL" appinfo set "$DEVICE" "$SERVICE_URL"
    "$MARL" context set "$APP" "$(cat "$DATA/context.json")"
    "$MARL" tokens set "$DATA/tokens.json"
}

# The machine's always-on trace of the system's provider, as an autologger keeps one: warnings,
# information and errors of every process, the newest 4 MiB, readable by root alone. A held
# show's reason ("Environment is not ready to process the request") is there after the fact.
# Its id is in $MACHINE/etw/always-on.
demo_setup_trace() {
    mkdir -p "$MACHINE/etw"
    "$BUILD/platform/tools/tracelog/tracelog" start zel 2 --ring 4 >"$MACHINE/etw/always-on"
    chmod 600 "$MACHINE/etw/always-on"
}

demo_setup() {
    zel_new_machine zel-demo
    # The console session's user (nobody) reaches the machine's bus and registry service.
    chmod 755 "$MACHINE"
    mkdir -p "$MACHINE/settings" "$MACHINE/demo"
    chmod 755 "$MACHINE/demo"
    echo "machine root $MACHINE (ZEL_MACHINE_ROOT)"
    demo_setup_trace
    # The keys the messaging application presents for its tokens: a root-only setting.
    install -m 600 "$DATA/service.keys" "$MACHINE/settings/service.keys"
    "$BUILD/platform/win32/service/start-registry" start --root "$MACHINE" >/dev/null
    zel_on_exit "'$BUILD/platform/win32/service/start-registry' stop --root '$MACHINE' >/dev/null"
    "$KEELBASE/start-bus" start --root "$MACHINE" --user nobody >/dev/null
    zel_on_exit "'$KEELBASE/start-bus' stop --root '$MACHINE' >/dev/null"
    echo "private bus: $(cat "$MACHINE/bus/address")"
    demo_setup_servers
    demo_setup_install
    demo_setup_platform
    demo_setup_desktop
    echo "desktop: Xvfb $DISPLAY with the desktop simulator; console session 4 of nobody;" \
        "NetworkManager simulator connected"
    # The platform's peers (session and system monitors, settings manager, alert manager) and the
    # message router, simulated; it records every message it receives. Commands go to it
    # through a pipe.
    zel_envstate_commanded peers "$MACHINE/demo" \
        "$BUILD/platform/sim/peers/zel-peers-sim" --scenario "$DATA/peers.json" \
        --record "$MACHINE/demo/peers.jsonl"
    echo "platform peers and router simulated: $(head -n 1 "$MACHINE/demo/peers.out")"
    "$KEELBASE/start-host" start --root "$MACHINE" >/dev/null
    zel_on_exit "'$KEELBASE/start-host' stop --root '$MACHINE' >/dev/null"
    echo "module host service: $("$KEELBASE/start-host" status --root "$MACHINE" | tr '\n' ' ')"
    echo "registry: $APP's lastsync $(demo_reg_value "HKLM\\Software\\Quillon\\ZEL\\Cache\\$APP" lastsync);" \
        "policy: $APP on the alert-manager track, category offers enabled"
}


# The machine's error events: "Exception" telemetry in the service platform's outbox, but the
# ones the outside logging client reported on purpose (its application domain is "ZEL"). A clean
# run leaves none.
demo_error_events() {
    local outbox=$MACHINE/marl/outbox.jsonl errors=0 outside=0
    if [ ! -d "$MACHINE/marl" ]; then
        echo "the machine's service platform folder $MACHINE/marl is missing: nothing to count" >&2
        return 1
    fi
    # No outbox: nothing was ever reported.
    if [ -f "$outbox" ]; then
        errors=$(grep '"EventType":"Exception"' "$outbox" | grep -vc '"AppDomainName":"ZEL"[,}]' ||
            true)
        outside=$(grep -c '"AppDomainName":"ZEL"[,}]' "$outbox" || true)
    fi
    echo "$errors error events (the outside client's $outside reported on purpose not counted)"
    if [ "$errors" != 0 ]; then
        grep '"EventType":"Exception"' "$outbox" | grep -v '"AppDomainName":"ZEL"[,}]' |
            cut -c 1-400 | sed 's/^/  /'
        return 1
    fi
}
