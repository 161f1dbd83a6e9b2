#!/usr/bin/env bash
# The scripts' shared helpers (scripts/lib.sh) as the scripts use them:
# - zel_check_args sets the caller's variable of every name a script gives it (read from the
#   scripts' own calls, and the names the checker itself once used), in each form, as a global
#   and as the caller's local;
# - no script hands zel_wait_for a command substitution (it would be expanded once, when the line
#   runs, and never again while the wait goes on);
# - a script that asks for it keeps its machine when it fails;
# - the scripts and tools reach a machine's bus at the address it publishes (zel_bus_address);
# - zel_new_machine makes the machine in TMPDIR when it is set.
# Prints one line per failed case; exit code 0 when every case held.
#   lib_test.sh TREE
set -u
tree=$(cd "$1" && pwd)
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Each zel_check_args or zel_wait_for call of the scripts, continued lines joined, one a line.
#   calls FUNCTION
calls() {
    awk -v f="$1" '
        FNR == 1 { skip = FILENAME ~ /\/lib\.sh$/ }
        skip || $0 ~ /^[[:space:]]*#/ || index($0, f " ") == 0 { next }
        {
            line = $0
            while (line ~ /\\$/ && (getline next_line) > 0) {
                sub(/\\$/, "", line)
                line = line next_line
            }
            print FILENAME ": " line
        }' $(find "$tree/scripts" -maxdepth 2 -type f ! -path '*-data/*' | sort)
}

# The variable names of the scripts' forms (--flag=VAR, --option=VAR:KIND, VAR:KIND, VAR:KIND...).
script_names() {
    local line word
    calls zel_check_args | while IFS= read -r line; do
        line=${line#*zel_check_args }
        for word in $line; do
            [ "$word" = -- ] && break
            word=${word#*=}
            echo "${word%%:*}"
        done
    done | sort -u
}

mapfile -t names < <(script_names)
if ((${#names[@]} < 10)); then
    fail "found only ${#names[@]} variable names in the scripts' zel_check_args calls: ${names[*]}"
fi
# The checker's own names before they were kept apart: each took a caller's value once.
names+=(script form name kind rest_var flags options positional arg index rest)

set --
# shellcheck source=/dev/null
. "$tree/scripts/lib.sh"
set +e

# The cases for one name, "FORM;ARGUMENTS;VALUE" a line: the value the form sets from the
# arguments.
#   cases NAME
cases() {
    cat <<EOF
--flag=$1;--flag;1
--option=$1:word;--option given;given
$1:count;42;42
$1:answer|connect;connect;connect
$1:word...;one two;one two
EOF
}

# Runs each case on standard input: sets NAME to "before" (a global, or the caller's local), runs
# zel_check_args with the form on the arguments and prints the case's line with the value the
# caller then sees (an array's elements joined by spaces). The harness's own names start with
# _t_, which no script's do.
#   check_forms global|local NAME <CASES
check_forms() {
    (
        _t_scope=$1 _t_name=$2
        _t_print() {
            local -n _t_value=$1
            echo "${_t_value[*]}"
        }
        _t_caller() {
            [ "$_t_scope" = local ] && local "$_t_name=before"
            zel_check_args "$_t_form" -- "${_t_argv[@]}"
            _t_print "$_t_name"
        }
        while IFS=';' read -r _t_form _t_args _t_value; do
            read -r -a _t_argv <<<"$_t_args"
            if [ "$_t_scope" = global ]; then
                unset "$_t_name"
                printf -v "$_t_name" before
            fi
            printf '%s;%s;' "$_t_form" "$_t_args"
            _t_caller
        done
    ) 2>&1
}

for name in "${names[@]}"; do
    for scope in global local; do
        got=$(cases "$name" | check_forms "$scope" "$name")
        if [ "$got" != "$(cases "$name")" ]; then
            fail "$scope $name: zel_check_args's forms (FORM;ARGUMENTS;VALUE) left" \
                "$(diff <(cases "$name") <(echo "$got") | sed -n 's/^> //p' | tr '\n' ' ')"
        fi
    done
done

# A form naming the checker's own variables, or no shell name, is refused (exit code 2).
for form in _zca_arg:word --flag=_zca_flags 'bad-name:word' '--o=a b:word'; do
    (zel_check_args "$form" -- x >/dev/null 2>&1)
    status=$?
    [ "$status" = 2 ] || fail "zel_check_args '$form' ended $status, not 2"
done

# zel_wait_for runs its command again at every check: a command substitution among its command's
# arguments would be the value of the moment the line ran.
while IFS= read -r line; do
    if [[ "$line" =~ zel_wait_for\ +[0-9]+\ +\"[^\"]*\"\ +(.*)$ ]]; then
        command=${BASH_REMATCH[1]}
        if [[ "$command" == *'$('* || "$command" == *'`'* ]]; then
            fail "zel_wait_for's command is expanded once, not at each check: $line"
        fi
    else
        fail "a zel_wait_for call of an unexpected shape (SECONDS \"WHAT\" COMMAND...): $line"
    fi
done < <(calls zel_wait_for)

# A script that keeps its failed machine (ZEL_KEEP_FAILED_MACHINE=1) keeps it when it fails and
# names it, and removes it when it ends well.
for status in 0 3; do
    output=$(bash -c '. "$0/scripts/lib.sh"; ZEL_KEEP_FAILED_MACHINE=1
        zel_new_machine zel-lib-test; echo "machine=$MACHINE"; exit "$1"' "$tree" "$status" 2>&1)
    machine=$(sed -n 's/^machine=//p' <<<"$output")
    if [ -z "$machine" ]; then
        fail "no machine made: $output"
    elif [ "$status" = 0 ] && [ -e "$machine" ]; then
        fail "a script that ended well left its machine $machine"
        rm -rf "$machine"
    elif [ "$status" != 0 ]; then
        if [ ! -d "$machine" ] || [[ "$output" != *"stays for a look"*"$machine"* ]]; then
            fail "a script that failed did not keep and name its machine: $output"
        fi
        rm -rf "$machine"
    fi
done

# The bus is reached at the address the machine publishes (bus/address), never at a socket path
# a script or tool makes up: the socket's folder is start-bus's to choose.
while IFS= read -r line; do
    fail "a socket path of its own making (zel_bus_address or bus/address give the bus): $line"
done < <(grep -rnE 'unix:path=(\$|" *\+)|/socket\b' "$tree/scripts" "$tree/platform/tools" "$tree/src/tools" |
    grep -vE '^[^:]+:[0-9]+: *(#|//)' | grep -v 'sys/socket\.h')
(
    MACHINE=$(mktemp -d)
    trap 'rm -rf "$MACHINE"' EXIT
    mkdir "$MACHINE/bus"
    printf '%s\n' 'unix:path=/x/bus/shared/socket,guid=0f' >"$MACHINE/bus/address"
    [ "$(zel_bus_address)" = unix:path=/x/bus/shared/socket,guid=0f ] || exit 1
    rm "$MACHINE/bus/address"
    ! zel_bus_address 2>/dev/null
) || fail "zel_bus_address does not give the published address, or gives one without a bus"

# A machine lies in TMPDIR when it is set (a chosen volume), named by an absolute path.
volume=$(mktemp -d)
ZEL_REMOVE_AT_END+=("$volume")
mkdir "$volume/chosen"
for tmpdir in "$volume/chosen" "${volume#/}/chosen"; do
    (
        cd /
        export TMPDIR=$tmpdir
        zel_new_machine zel-lib-test
        case "$MACHINE" in
        "$(cd "$volume/chosen" && pwd -P)"/zel-lib-test-*) ;;
        *)
            echo "FAIL: with TMPDIR=$tmpdir the machine is $MACHINE" >&2
            rm -rf "$MACHINE"
            exit 1
            ;;
        esac
        [ "$ZEL_MACHINE_ROOT" = "$MACHINE" ] && [ -d "$MACHINE" ]
    ) || fail "zel_new_machine does not put the machine in TMPDIR=$tmpdir"
done

if ((failures > 0)); then
    echo "$failures case(s) failed" >&2
    exit 1
fi
echo "every case held (${#names[@]} names)"
