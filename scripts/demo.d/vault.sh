# The vault module's part of the demo (sourced by scripts/demo): the module host service hosts
# VessoryModule.so beside the sequencer and a viewer asks it about the installed vault.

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
}
