# The vault module's part of the demo (sourced by scripts/demo): the module host service hosts
# VessoryModule.so beside the sequencer, a viewer asks it about the installed vault, then a digest
# announces a newer vault on the content server, which the module downloads and installs.

# Puts the vault's module library into the platform's install folder.
#   vault_demo_install INSTALL-FOLDER
vault_demo_install() {
    local lib=$BUILD/src/modules/vault/module/VessoryModule.so
    cp "$lib" "$lib.sig" "$1/"
}

vault_demo_ask() {
    "$BUILD/platform/tools/bus/bus" request "$1" "$2" --sender ViewerDemo --timeout 30000 |
        sed -n 's/.*"payload":"\(.*\)","origin".*/  \1/p'
}

vault_demo_run() {
    local query='{"caller":"viewer","appid":"product-app","culture":"en-US","category":"offers","eventtype":"cadence","productstate":"active","productstatus":"ok"}'
    local content='{"caller":"viewer","appid":"product-app","culture":"en-US","category":"offers","eventtype":"cadence","productstate":"active","productstatus":"ok","alertid":"alert-1","viewertype":"toast","contextinfo":""}'
    echo "== The hosted vault module answers a viewer from the installed vault"
    echo "zel.message.query.cache:"
    vault_demo_ask zel.message.query.cache "$query"
    echo "zel.message.get.content:"
    vault_demo_ask zel.message.get.content "$content"
    vault_demo_update "$content"
}

# A newer vault published on the content server (vault.quillon, simulated with a CA of its own,
# which the machine's HTTP settings add to its trusted bundle: they are read at each download),
# announced with a digest sent as the product's components send it.
#   vault_demo_update CONTENT-REQUEST
vault_demo_update() {
    local version=2024.07.1 dir=$MACHINE/demo/vault key
    key='HKLM\Software\Quillon\ZEL\Cache\'"$APP"
    mkdir -p "$dir/published"
    echo "== A newer vault on the content server, announced by a digest"
    "$SIM" make-pki "$dir/pki" vault.quillon >/dev/null
    # The update adds the ContentRules table the policy asks for.
    cat >"$dir/vault.json" <<EOF
{
  "version": "$version",
  "Content": {
    "en-us_cadence_offers": "{\"viewers\":[\"toast\",\"banner\"]}",
    "en-us_cadence_offers_toast_active_ok": "{\"title\":\"{product} now guards your passwords too\",\"text\":\"Vault $version: turn it on in two clicks. #alert_id#\"}"
  },
  "Resources": {
    "{product}": "Quillon Secure"
  }
}
EOF
    "$VAULTFILE" make "$dir/vault.json" "$dir/published/$APP.gz" --gzip
    printf '{"basePath": "/vaults/", "routes": {"%s.gz": [{"file": "%s"}]}}\n' \
        "$APP" "$dir/published/$APP.gz" >"$dir/scenario.json"
    zel_start_ready "$dir/sim.port" "$dir/sim.log" \
        "$SIM" serve --cert "$dir/pki/server.pem" --key "$dir/pki/server-key.pem" \
        --scenario "$dir/scenario.json" --record "$dir/requests.jsonl"
    cat "$MACHINE/pki/ca.pem" "$dir/pki/ca.pem" >"$MACHINE/settings/ca-bundle.pem"
    printf 'ca-bundle = %s\nconnect-to = messages.zel.test:443 127.0.0.1:%s\n' \
        "$MACHINE/settings/ca-bundle.pem" "$PORT" >"$MACHINE/settings/winhttp.conf"
    printf 'connect-to = vault.quillon:443 127.0.0.1:%s\n' "$(head -n 1 "$dir/sim.port")" \
        >>"$MACHINE/settings/winhttp.conf"
    echo "the registry's lastsync before: $("$REG" query "$key" /v lastsync | awk '/lastsync/ {print $NF}')"
    local digest
    digest=$("$VAULTFILE" digest "$APP" "https://vault.quillon/vaults/$APP.gz" "$version" "$DEVICE")
    echo "zel.message.digest.available $digest:"
    vault_demo_ask zel.message.digest.available "$digest"
    local lastsync=
    # Each open of a vault derives its key: on a loaded machine the install takes a while.
    for _ in $(seq 1 2400); do
        lastsync=$("$REG" query "$key" /v lastsync 2>/dev/null | awk '/lastsync/ {print $NF}')
        [ "$lastsync" = "$version" ] && break
        sleep 0.1
    done
    echo "the registry's lastsync after: $lastsync"
    "$SIM" show-requests "$dir/requests.jsonl" | grep '^GET ' || true
    echo "zel.message.get.content from the new vault:"
    vault_demo_ask zel.message.get.content "$1"
    [ "$lastsync" = "$version" ]
}
