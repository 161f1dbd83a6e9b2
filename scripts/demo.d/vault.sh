# The vault's part of the demo (sourced by scripts/demo): the module host service hosts
# VessoryModule.so beside the sequencer; the digest that came with the message makes it download,
# check and install the newer vault from the content server, and a viewer asks it for the
# message's content.

# A viewer's request to the vault over the machine's bus; prints the reply's name and payload.
#   vault_demo_ask NAME PAYLOAD
vault_demo_ask() {
    "$BUILD/platform/tools/bus/bus" request "$1" "$2" --sender ViewerDemo --timeout 30000 |
        sed -n 's/.*"name":"\([^"]*\)".*"payload":"\(.*\)","origin".*/  \1 \2/p' | demo_unescape
}

# The content request a viewer of the alert sends.
#   vault_demo_content_request ALERT-ID
vault_demo_content_request() {
    printf '{"caller":"viewer","appid":"%s","culture":"en-US","category":"offers","eventtype":"cadence","productstate":"active","productstatus":"ok","alertid":"%s","viewertype":"toast","contextinfo":""}' \
        "$APP" "$1"
}

vault_demo_lastsync() {
    demo_reg_value "HKLM\\Software\\Quillon\\ZEL\\Cache\\$APP" lastsync
}

#   vault_demo_has_lastsync VERSION
vault_demo_has_lastsync() {
    [ "$(vault_demo_lastsync)" = "$1" ]
}

# Asks for the alert's content; true when it comes from the given vault version (the answer in
# VAULT_DEMO_ANSWER).
#   vault_demo_new_content ALERT-ID VERSION
vault_demo_new_content() {
    VAULT_DEMO_ANSWER=$(vault_demo_ask zel.message.get.content "$(vault_demo_content_request "$1")")
    case "$VAULT_DEMO_ANSWER" in *"vault $2"*) return 0 ;; *) return 1 ;; esac
}

# The installed vault answers a viewer before anything happens.
vault_demo_before() {
    echo "a viewer's zel.message.get.content, answered from the installed vault:"
    vault_demo_ask zel.message.get.content "$(vault_demo_content_request alert-0)"
}

# The digest the sequencer posted makes the vault install the newer vault.
vault_demo_update() {
    local dir=$MACHINE/demo/vault version
    version=$(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$DATA/vault-new.json")
    echo "the digest on the bus (the sequencer posted it, the vault module took it):"
    grep '"name":"zel.message.digest.available"' "$MACHINE/demo/peers.jsonl" | head -n 1 |
        sed -n 's/.*"sender":"\([^"]*\)".*"payload":"\(.*\)","origin".*/  from \1: \2/p' | demo_unescape
    zel_wait_for 60 "the content server to be asked for the vault" test -s "$dir/requests.jsonl"
    echo "the content server's record:"
    "$SIM" show-requests "$dir/requests.jsonl" | grep '^GET ' | sed 's/^/  /'
    # The install ends with the registry's lastsync naming the new version.
    zel_wait_for 60 "the registry's lastsync to become $version" vault_demo_has_lastsync "$version"
    echo "the registry's lastsync: $(vault_demo_lastsync) (was $LASTSYNC)"
}

# A viewer of the shown alert asks the vault for the message's content.
#   vault_demo_viewer ALERT-ID
vault_demo_viewer() {
    local version
    version=$(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$DATA/vault-new.json")
    echo "the viewer of alert $1 sends zel.message.get.content; the vault answers with the" \
        "collated content (resources and placeholders filled in):"
    # The vault is attached again just after its version is recorded.
    zel_wait_for 30 "content from the new vault" vault_demo_new_content "$1" "$version"
    echo "$VAULT_DEMO_ANSWER"
    echo "the content comes from the new vault ($version)"
}
