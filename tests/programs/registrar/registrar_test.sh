#!/bin/sh
# TolvaneReg as installers run it, in a fresh machine root: each command line's exit code, the
# registry file (UTF-16LE with FF FE), the installer's record and the pending renames.
# Arguments: TolvaneReg QnInst reg
set -u
REGISTRAR=$(realpath "$1") INSTALLER=$2 REG=$3
ZEL_MACHINE_ROOT=$(mktemp -d /tmp/zel-registrar-XXXXXX)
export ZEL_MACHINE_ROOT
trap 'rm -rf "$ZEL_MACHINE_ROOT"' EXIT
DATA="$ZEL_MACHINE_ROOT/Program Files/Common Files/Quillon/TLVKIT"
FILE="$DATA/appregistry.dat"
RUNS="$ZEL_MACHINE_ROOT/sim/installer/runs.jsonl"
SESSION='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager'
failures=0

fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
expect_exit() {  # expected-code argument...
    want=$1; shift
    "$REGISTRAR" "$@"; got=$?
    [ "$got" -eq "$want" ] || fail "TolvaneReg $* exited $got, expected $want"
}
expect_file() {  # UTF-8 text the registry file must hold after FF FE
    [ "$(od -An -tx1 -N2 "$FILE" | tr -d ' ')" = fffe ] || fail "no FF FE at the start of the file"
    got=$(tail -c +3 "$FILE" | iconv -f UTF-16LE -t UTF-8)
    [ "$got" = "$1" ] || fail "file holds $got, expected $1"
}
runs() { [ -f "$RUNS" ] && wc -l < "$RUNS" || echo 0; }
pending() { "$REG" query "$SESSION" /v PendingFileRenameOperations 2>/dev/null | grep REG_MULTI_SZ; }
fresh_machine() {
    rm -rf "$ZEL_MACHINE_ROOT"/*
    mkdir -p "$ZEL_MACHINE_ROOT/installer"
    cp "$INSTALLER" "$INSTALLER.sig" "$ZEL_MACHINE_ROOT/installer/"
    "$REG" add 'HKLM\Software\Quillon\QnInst\InstallSettings' /v "Install Dir" \
        /d "$ZEL_MACHINE_ROOT/installer" /f > /dev/null || fail "reg add"
}

# Command lines that are refused before anything is read.
fresh_machine
expect_exit 1
expect_exit 1 /register=A /register=B
expect_exit 1 register=A
expect_exit 1 /Register=A
expect_exit 1 /register
expect_exit 0 -?
[ -e "$FILE" ] && fail "a refused command line wrote the registry"

# Registering: sorted, once each, the whole value after the first "=".
expect_exit 0 /register=B
expect_exit 0 /register=A
expect_exit 0 -register=a=b
cp "$FILE" "$ZEL_MACHINE_ROOT/before"
expect_exit 1 /register=A
cmp -s "$FILE" "$ZEL_MACHINE_ROOT/before" || fail "registering twice changed the file"
expect_file '{"registry":[{"appcode":"A"},{"appcode":"B"},{"appcode":"a=b"}]}'
expect_exit 1 /unregister=unknown
cmp -s "$FILE" "$ZEL_MACHINE_ROOT/before" || fail "an unknown code changed the file"

# The last code out: {} written, the installer run once, the leftovers scheduled in order.
expect_exit 0 /unregister=B
expect_exit 0 /unregister=a=b
[ "$(runs)" -eq 0 ] || fail "the installer ran while codes remained"
expect_exit 0 /unregister=A
expect_file '{}'
[ "$(runs)" -eq 1 ] || fail "the installer ran $(runs) times, expected once"
grep -qF "\"arguments\":[\"/uninstall\",\"$DATA/tlvkit64.inf\"],\"uid\":0" "$RUNS" ||
    fail "installer record: $(cat "$RUNS")"
want="\\??\\$REGISTRAR\\0\\0\\??\\$FILE\\0\\0\\??\\$DATA/appregistry.lock\\0\\0\\??\\$DATA\\0"
pending | grep -qF "$want" || fail "pending renames: $(pending)"

# A failing or untrusted installer: exit 1, nothing scheduled; a failed uninstall is tried again.
fresh_machine
mkdir -p "$ZEL_MACHINE_ROOT/sim/installer"
printf '{"exit_code": 3}' > "$ZEL_MACHINE_ROOT/sim/installer/scenario.json"
expect_exit 0 /register=A
expect_exit 1 /unregister=A
[ "$(runs)" -eq 1 ] || fail "the installer did not run once with exit code 3"
[ -z "$(pending)" ] || fail "a failed hand-off scheduled: $(pending)"
expect_file '{}'
# The registry holds no code now: the next unregister runs the installer once more; once that
# succeeded, later ones run nothing and schedule nothing again.
printf '{"exit_code": 0}' > "$ZEL_MACHINE_ROOT/sim/installer/scenario.json"
expect_exit 0 /unregister=A
[ "$(runs)" -eq 2 ] || fail "the installer ran $(runs) times, expected a second run"
[ -n "$(pending)" ] || fail "the second hand-off scheduled nothing"
expect_exit 1 /unregister=A
expect_exit 1 /unregister=
[ "$(runs)" -eq 2 ] || fail "the installer ran again after a hand-off that succeeded"

# After a hand-off that succeeded, repeated unregisters run nothing, and each leftover's deletion
# is pending once. (A process's exit code is 8 bits here, so the installer simulator cannot end
# with 3010 or 1641; the unit tests cover those codes.)
fresh_machine
expect_exit 0 /register=A
expect_exit 0 /unregister=A
expect_exit 1 /unregister=A
expect_exit 1 /unregister=A
[ "$(runs)" -eq 1 ] || fail "the installer ran $(runs) times, expected once"
copies=$(pending | grep -o 'appregistry\.dat' | wc -l)
[ "$copies" -eq 1 ] || fail "the registry's deletion is pending $copies times"

# An installer below a folder another user owns is not run, and the reason names the folder.
if [ "$(id -u)" -eq 0 ] && id nobody > /dev/null 2>&1; then
    fresh_machine
    mkdir -p "$ZEL_MACHINE_ROOT/loose/installer"
    cp "$INSTALLER" "$INSTALLER.sig" "$ZEL_MACHINE_ROOT/loose/installer/"
    chown nobody "$ZEL_MACHINE_ROOT/loose"
    "$REG" add 'HKLM\Software\Quillon\QnInst\InstallSettings' /v "Install Dir" \
        /d "$ZEL_MACHINE_ROOT/loose/installer" /f > /dev/null || fail "reg add"
    reason=$("$REGISTRAR" /unregister=A 2>&1); got=$?
    [ "$got" -eq 1 ] || fail "an installer below a user's folder: exit $got"
    [ "$(runs)" -eq 0 ] || fail "an installer below a user's folder ran"
    case $reason in
        *"$ZEL_MACHINE_ROOT/loose is a folder another user may change"*) ;;
        *) fail "an installer below a user's folder: reason $reason" ;;
    esac
fi

fresh_machine
rm "$ZEL_MACHINE_ROOT/installer/QnInst.sig"
expect_exit 1 /unregister=A
[ "$(runs)" -eq 0 ] || fail "an unsigned installer ran"
[ -z "$(pending)" ] || fail "an unsigned installer's hand-off scheduled: $(pending)"

# A registry that cannot be read is refused both ways and left alone; no installer.
for bad in utf8 damaged; do
    fresh_machine
    mkdir -p "$DATA"
    case $bad in
        utf8) printf '{"registry":[{"appcode":"A"}]}' > "$FILE" ;;
        damaged) printf '\377\376{\000"\000' > "$FILE" ;;
    esac
    cp "$FILE" "$ZEL_MACHINE_ROOT/before"
    expect_exit 1 /register=B
    expect_exit 1 /unregister=A
    cmp -s "$FILE" "$ZEL_MACHINE_ROOT/before" || fail "$bad file was changed"
    [ "$(runs)" -eq 0 ] || fail "$bad file started the installer"
done

# No registry at all: unregister hands off at once.
fresh_machine
expect_exit 0 /unregister=A
[ "$(runs)" -eq 1 ] || fail "no registry: the installer did not run"

# Twenty registrars at once: every code lands.
fresh_machine
i=0
while [ $i -lt 20 ]; do "$REGISTRAR" "/register=C$i" & i=$((i + 1)); done
wait
count=$(tail -c +3 "$FILE" | iconv -f UTF-16LE -t UTF-8 | grep -o '"appcode"' | wc -l)
[ "$count" -eq 20 ] || fail "parallel registrations: $count of 20 landed"

[ "$failures" -eq 0 ] && echo "all cases passed"
exit "$failures"
