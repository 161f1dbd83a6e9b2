# The vault module's part of the demo (sourced by scripts/demo): the module host service hosts
# VessoryModule.so beside the sequencer; a viewer asks it, the content server publishes a newer
# vault, a digest announces it and the viewer's next answer comes from the new file.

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

    echo "== The content server publishes a newer vault; a digest announces it"
    local folder=$MACHINE/demo/vault
    mkdir -p "$folder"
    "$VAULTFILE" make "$DATA/vault-update.json" "$folder/product-app.db.gz" --gzip
    "$SIM" make-pki "$folder/pki" vault.quillon
    zel_start_ready "$folder/sim.port" "$folder/sim.log" bash -c 'cd "$0" && exec "$@"' \
        "$folder" "$SIM" serve --cert "$folder/pki/server.pem" --key "$folder/pki/server-key.pem" \
        --scenario "$DATA/vault-scenario.json"
    # One bundle of both test CAs; the vault's host name reaches its server on loopback too.
    cat "$MACHINE/pki/ca.pem" "$folder/pki/ca.pem" >"$MACHINE/settings/ca-bundle.pem"
    printf 'ca-bundle = %s\nconnect-to = messages.zel.test:443 127.0.0.1:%s\nconnect-to = vault.quillon:443 127.0.0.1:%s\n' \
        "$MACHINE/settings/ca-bundle.pem" "$PORT" "$(head -n 1 "$folder/sim.port")" \
        >"$MACHINE/settings/winhttp.conf"
    local digest
    digest=$("$VAULTFILE" digest product-app https://vault.quillon/vaults/product-app.db.gz \
        2024.06.2 "$DEVICE")
    echo "the digest, sent as the retrieval module sends it: $digest"
    vault_demo_ask zel.message.digest.available "$digest"
    local _
    for _ in $(seq 1 300); do
        "$REG" query 'HKLM\Software\Quillon\ZEL\Cache\product-app' /v lastsync 2>/dev/null |
            grep -q 2024.06.2 && break
        sleep 0.1
    done
    echo "the installed version:"
    "$REG" query 'HKLM\Software\Quillon\ZEL\Cache\product-app' /v lastsync
    echo "zel.message.get.content now:"
    vault_demo_ask zel.message.get.content "$content"
}
