# Demo step (sourced by scripts/demo): an installer registers and unregisters its application
# code with TolvaneReg; the last code out runs the kit's installer (the simulator QnInst) to
# uninstall the kit and schedules the leftovers for deletion at the next restart.
# Uses BUILD, MACHINE and REG from scripts/demo.
zel_demo_registrar() {
    local registrar=$BUILD/src/programs/registrar/TolvaneReg
    local data="$MACHINE/Program Files/Common Files/Quillon/TLVKIT"
    # The kit's installer, where installers leave it: signed, and writable by root alone.
    install -d -m 755 "$MACHINE/QnInst"
    install -m 755 "$BUILD/platform/sim/installer/QnInst" "$MACHINE/QnInst/QnInst"
    install -m 644 "$BUILD/platform/sim/installer/QnInst.sig" "$MACHINE/QnInst/QnInst.sig"
    "$REG" add 'HKLM\Software\Quillon\QnInst\InstallSettings' /v "Install Dir" \
        /d "$MACHINE/QnInst" /f >/dev/null
    local rc
    for line in /register=product-app /register=product-app /unregister=product-app; do
        rc=0
        "$registrar" "$line" || rc=$?
        echo "TolvaneReg $line: exit code $rc"
        echo "  the application registry: $(tail -c +3 "$data/appregistry.dat" | iconv -f UTF-16LE -t UTF-8)"
    done
    echo "the installer's run:"
    cat "$MACHINE/sim/installer/runs.jsonl"
    echo "the files scheduled for deletion at the next restart:"
    "$REG" query 'HKLM\SYSTEM\CurrentControlSet\Control\Session Manager' \
        /v PendingFileRenameOperations | grep REG_MULTI_SZ
}
