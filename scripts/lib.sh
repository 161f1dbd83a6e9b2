# Shared by the scripts in this folder (demo, benchmarks, test and fuzz runs): sourced, never run.
#   . "$(dirname "$0")/lib.sh"
# Moves to the top of the tree, stops on the first error and offers the steps every script takes.
set -euo pipefail

# Every script answers --help (its header comment, with its usage lines, on standard output) and
# --version (the tree's version record) before it does anything else, exit 0. A script with a
# usage text of its own sets ZEL_OWN_HELP=1 before sourcing this file and answers --help itself.
zel_script_conventions() {
    local script=$1 arg version header
    shift
    for arg in "$@"; do
        if [[ "$arg" == --help && "${ZEL_OWN_HELP:-0}" != 1 ]]; then
            # The comment block under the first line, without its "# ".
            header=$(awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$script")
            if grep -qE '^  +scripts/' <<<"$header"; then
                grep -E '^  +scripts/' <<<"$header" | sed -E '1s/^ +/usage: /;2,$s/^ +/       /'
            else
                echo "usage: scripts/$(basename "$script")   (no arguments)"
            fi
            echo
            grep -vE '^  +scripts/' <<<"$header" || true
            exit 0
        fi
    done
    for arg in "$@"; do
        if [[ "$arg" == --version ]]; then
            version=$(sed -n 's/^project(zel .*VERSION \([0-9.]*\)).*/\1.0/p' \
                "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt")
            printf '%s\n' "File: $script" "Fixed file version: $version" \
                "Fixed product version: $version" "File type: script" \
                "  FileDescription: $(sed -n '2s/^# //p' "$script")" \
                "  OriginalFilename: $(basename "$script")"
            exit 0
        fi
    done
}
zel_script_conventions "$0" "$@"

# The address sanitizer keeps freed memory poisoned in a quarantine before it reuses it (256 MiB
# a process by default): every process of a sanitized run then touches that much fresh memory,
# and its page faults were most of a test's system time (a vault test: 17.7 s at the default,
# 6.5 s at 16 MiB). 16 MiB still holds what a process freed recently, which is where a use after
# free shows. A failed undefined-behaviour check of the sanitizer build is a trap instruction
# (cmake/ZelBuild.cmake): handle_sigill=1 has the address sanitizer report it with its stack and
# source line. Options the caller gives come after, so they win. Binaries without the sanitizer
# ignore the variable.
export ASAN_OPTIONS="quarantine_size_mb=16:handle_sigill=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

cd "$(dirname "${BASH_SOURCE[0]}")/.."
# What the scripts install on a machine (libraries, settings, trust anchors, logs) is writable by
# its owner alone, whatever umask the shell that ran them had; a private file gets 0600 itself.
umask 022

ZEL_CLEANUPS=()
# Folders removed when the script ends, after every clean-up (never by zel_cleanup_now: a story's
# last steps still read its machine after everything has stopped). A script that sets
# ZEL_KEEP_FAILED_MACHINE=1 keeps its machine (zel_new_machine) when it fails, and names it.
ZEL_REMOVE_AT_END=()

# Runs the given command (one string) when the script ends, the last one registered first.
zel_on_exit() {
    ZEL_CLEANUPS=("$1" "${ZEL_CLEANUPS[@]}")
}
zel_cleanup() {
    local status=$? step
    if ((status != 0)) && [ -n "${ZEL_STEP:-}" ]; then
        echo "!! failed in step $ZEL_STEP (exit code $status); stopping what was started" >&2
    fi
    for step in "${ZEL_CLEANUPS[@]}"; do
        eval "$step" || true
    done
    if ((status != 0)) && [ "${ZEL_KEEP_FAILED_MACHINE:-0}" = 1 ] && [ -n "${MACHINE:-}" ]; then
        local -a remove=()
        for step in "${ZEL_REMOVE_AT_END[@]}"; do
            [ "$step" = "$MACHINE" ] || remove+=("$step")
        done
        ZEL_REMOVE_AT_END=("${remove[@]}")
        echo "!! the machine stays for a look (its logs, trace and records): $MACHINE" >&2
    fi
    if ((${#ZEL_REMOVE_AT_END[@]})); then
        rm -rf -- "${ZEL_REMOVE_AT_END[@]}" || true
    fi
    exit "$status"
}
trap zel_cleanup EXIT
# An interrupted script still runs its clean-ups (through the EXIT trap).
trap 'exit 130' INT TERM

# Runs the clean-ups now (the last one registered first) and forgets them.
zel_cleanup_now() {
    local step
    for step in "${ZEL_CLEANUPS[@]}"; do
        eval "$step" || true
    done
    ZEL_CLEANUPS=()
}

# The processes (pid and name) that carry a machine root in their environment, but this script.
#   zel_machine_processes ROOT
zel_machine_processes() {
    local file pid
    env -u ZEL_MACHINE_ROOT grep -slzxF "ZEL_MACHINE_ROOT=$1" /proc/[0-9]*/environ |
        while IFS= read -r file; do
            pid=${file#/proc/}
            pid=${pid%/environ}
            [ "$pid" = "$$" ] && continue
            printf '%s(%s) ' "$pid" "$(cat "/proc/$pid/comm" 2>/dev/null)"
        done || true
}

# Runs one numbered step of a story (a function and its arguments) under a heading; when it fails,
# the clean-up names the step. The steps run in this shell: what they set, later steps see.
#   zel_step TITLE FUNCTION [ARG...]
ZEL_STEP_COUNT=0
zel_step() {
    ZEL_STEP_COUNT=$((ZEL_STEP_COUNT + 1))
    ZEL_STEP="$ZEL_STEP_COUNT ($1)"
    echo
    echo "== $ZEL_STEP_COUNT. $1  [${SECONDS} s]"
    shift
    "$@"
    ZEL_STEP=
}

# Waits until a command succeeds, checking ten times a second, for at most the given seconds;
# says what it waited for and fails when the time is up. The command runs again at each check,
# but its arguments were expanded once, when the call's line ran: a value that changes (a
# "$(...)") belongs in a function the command is.
#   zel_wait_for SECONDS WHAT COMMAND [ARG...]
zel_wait_for() {
    local seconds=$1 what=$2
    local deadline=$((SECONDS + seconds))
    shift 2
    until "$@"; do
        if ((SECONDS >= deadline)); then
            echo "gave up after $seconds s waiting for $what" >&2
            return 1
        fi
        sleep 0.1
    done
}

# Configures a preset quietly and builds it (all targets, or the ones named).
#   zel_build PRESET JOBS [TARGET...]
zel_build() {
    local preset=$1 jobs=$2
    shift 2
    cmake --preset "$preset" >/dev/null
    if (($# > 0)); then
        # Quiet when it works; a failed build shows its errors.
        local log
        log=$(mktemp)
        if ! cmake --build --preset "$preset" -j "$jobs" --target "$@" >"$log" 2>&1; then
            grep -E -A12 '^FAILED: ' "$log" | head -n 80 >&2 || true
            tail -n 5 "$log" >&2
            echo "the build of the $preset preset failed (targets: $*)" >&2
            rm -f "$log"
            return 1
        fi
        rm -f "$log"
    else
        cmake --build --preset "$preset" -j "$jobs"
    fi
}

# Checks a script's arguments against what it takes, before anything is built or started, and
# sets the script's variables from them. A word it does not take, a missing value or a value of
# the wrong kind stops the script with exit code 2 and a line that names it.
#   zel_check_args FORM... -- "$@"
# FORM is one of:
#   --flag=VAR          an option without a value: VAR=1 (an option may have one dash)
#   --option=VAR:KIND   an option with a value (the next argument): VAR=value
#   VAR:KIND            the next positional argument (each optional, in order)
#   VAR:KIND...         every remaining positional argument, into the array VAR
# VAR is the caller's variable, a shell name that does not start with _zca_ (zel_check_args's own
# names: a form naming one stops the script).
# KIND is "count" (a whole number), "number" (a decimal number), "preset" (the name of a preset
# of CMakePresets.json), "word" (text that does not start with "-"), "path" (any text but empty) or a list of
# words "a|b|c" (one of them). Options come in any order, before or between the positionals.
# The variables keep the values the script gave them before when not given. A script with a
# usage text of its own (ZEL_OWN_HELP=1) defines a function usage, which --help prints.
zel_check_args() {
    # Every local here starts with _zca_ (a prefix no form may name): the variables are set by
    # name (printf -v), and a local of the same name would take the value in place of the
    # caller's variable.
    local _zca_script _zca_form _zca_name _zca_kind _zca_rest_var= _zca_arg _zca_index=0
    local -A _zca_flags=() _zca_options=()
    local -a _zca_positional=() _zca_rest=()
    _zca_script=$(basename "$0")
    while (($#)) && [ "$1" != -- ]; do
        _zca_form=$1
        shift
        case "$_zca_form" in
        -*=*:*) _zca_name=${_zca_form#*=} _zca_options[${_zca_form%%=*}]=${_zca_form#*=} ;;
        -*=*) _zca_name=${_zca_form#*=} _zca_flags[${_zca_form%%=*}]=${_zca_form#*=} ;;
        *...) _zca_name=${_zca_form%...} _zca_rest_var=${_zca_form%...} ;;
        *:*) _zca_name=$_zca_form _zca_positional+=("$_zca_form") ;;
        *)
            echo "zel_check_args: a form of an unknown shape: $_zca_form" >&2
            exit 2
            ;;
        esac
        _zca_name=${_zca_name%%:*}
        if ! [[ "$_zca_name" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || [[ "$_zca_name" == _zca_* ]]; then
            echo "zel_check_args: a form names no variable it may set: $_zca_form (a shell" \
                "name, not starting with _zca_)" >&2
            exit 2
        fi
    done
    if [ "${1:-}" != -- ]; then
        echo "zel_check_args: the arguments follow a lone --" >&2
        exit 2
    fi
    shift
    while (($#)); do
        _zca_arg=$1
        shift
        if [ "$_zca_arg" = --help ] && [ "${ZEL_OWN_HELP:-0}" = 1 ]; then
            usage
            exit 0
        fi
        if [[ -v "_zca_flags[$_zca_arg]" ]]; then
            printf -v "${_zca_flags[$_zca_arg]}" 1
        elif [[ -v "_zca_options[$_zca_arg]" ]]; then
            if (($# == 0)); then
                echo "$_zca_script: $_zca_arg needs a value (--help gives the usage)" >&2
                exit 2
            fi
            zel_check_value "$_zca_script" "$_zca_arg" "${_zca_options[$_zca_arg]#*:}" "$1"
            printf -v "${_zca_options[$_zca_arg]%%:*}" '%s' "$1"
            shift
        elif [[ "$_zca_arg" == -?* ]]; then
            echo "$_zca_script: unknown option $_zca_arg (--help gives the usage)" >&2
            exit 2
        elif ((_zca_index < ${#_zca_positional[@]})); then
            _zca_name=${_zca_positional[_zca_index]%%:*}
            _zca_kind=${_zca_positional[_zca_index]#*:}
            zel_check_value "$_zca_script" "${_zca_name//_/ }" "$_zca_kind" "$_zca_arg"
            printf -v "$_zca_name" '%s' "$_zca_arg"
            _zca_index=$((_zca_index + 1))
        elif [ -n "$_zca_rest_var" ]; then
            _zca_name=${_zca_rest_var%%:*}
            _zca_kind=${_zca_rest_var#*:}
            zel_check_value "$_zca_script" "${_zca_name//_/ }" "$_zca_kind" "$_zca_arg"
            _zca_rest+=("$_zca_arg")
        else
            echo "$_zca_script: unexpected argument '$_zca_arg' (--help gives the usage)" >&2
            exit 2
        fi
    done
    if [ -n "$_zca_rest_var" ]; then
        # The name was checked above: a shell name, so eval runs nothing else.
        eval "${_zca_rest_var%%:*}=(\"\${_zca_rest[@]}\")"
    fi
}
# Fails (exit code 2) unless VALUE is of KIND (see zel_check_args); WHAT names it.
#   zel_check_value SCRIPT WHAT KIND VALUE
zel_check_value() {
    local script=$1 what=$2 kind=$3 value=$4 pattern says
    case "$kind" in
    count) pattern='^(0|[1-9][0-9]{0,8})$' says="a whole number" ;;
    number) pattern='^[0-9]+([.][0-9]+)?$' says="a number" ;;
    preset)
        pattern='^[a-z]+$' says="the name of a build preset"
        # A name that no preset has matches nothing (an empty one neither).
        grep -qE "\"name\": *\"$value\"" CMakePresets.json 2>/dev/null || pattern='^[a-z]+$^'
        ;;
    word) pattern='^[^-].*$' says="a name" ;;
    path) pattern='.' says="a folder or file" ;;
    *)
        pattern="^($kind)\$" says="one of ${kind//|/, }"
        ;;
    esac
    # A count has at most nine digits and no leading zero, so that the shell's arithmetic takes it
    # as it reads.
    if ! [[ "$value" =~ $pattern ]]; then
        echo "$script: $what takes $says, not '$value' (--help gives the usage)" >&2
        exit 2
    fi
}

# Checks that a folder holds a finished default-preset build of this tree; says what is missing.
#   zel_check_build DIR
zel_check_build() {
    if [ ! -f "$1/build.ninja" ] || [ ! -x "$1/platform/tools/reg/reg" ]; then
        echo "$(basename "$0"): $1 is not a finished build of this tree (no build.ninja or no" \
            "platform/tools/reg/reg in it)" >&2
        return 1
    fi
}

# At most four jobs: the machine is shared with other builds.
zel_jobs() {
    local cpus
    cpus=$(nproc)
    echo $((cpus > 4 ? 4 : cpus))
}

# A fresh emulated machine in a temporary folder (in TMPDIR, /tmp when it is not set, so a machine
# can be put on a chosen volume), named by ZEL_MACHINE_ROOT and removed at the end (kept when
# ZEL_KEEP_MACHINE is 1).
#   zel_new_machine PREFIX     (sets MACHINE, an absolute path)
zel_new_machine() {
    MACHINE=$(mktemp -d --tmpdir "$1-XXXXXX")
    MACHINE=$(cd "$MACHINE" && pwd -P)
    export ZEL_MACHINE_ROOT=$MACHINE
    if [ "${ZEL_KEEP_MACHINE:-0}" != 1 ]; then
        ZEL_REMOVE_AT_END+=("$MACHINE")
    fi
}

# The address of the machine's bus, as start-bus publishes it: the first line of
# $MACHINE/bus/address. Scripts reach the bus through it alone, never through a socket path of
# their own making (where the socket lies is start-bus's choice). Fails with the reason when no
# bus runs.
#   zel_bus_address     (prints the address)
zel_bus_address() {
    local address=
    if ! IFS= read -r address 2>/dev/null <"$MACHINE/bus/address" || [ -z "$address" ]; then
        echo "no bus runs for the machine $MACHINE (no address in $MACHINE/bus/address)" >&2
        return 1
    fi
    printf '%s\n' "$address"
}

# Reads KEY=VALUE lines of a checked-in data file into shell variables (comments and blank
# lines skipped). Nothing in the file is run: a line of another shape stops the script.
#   zel_read_seeds FILE
zel_read_seeds() {
    local line key value
    while IFS= read -r line || [ -n "$line" ]; do
        case "$line" in '' | '#'*) continue ;; esac
        key=${line%%=*}
        value=${line#*=}
        if ! [[ "$key" =~ ^[A-Z_][A-Z0-9_]*$ ]] || [ "$key" = "$line" ]; then
            echo "$1: not a KEY=VALUE line: $line" >&2
            exit 1
        fi
        printf -v "$key" '%s' "$value"
    done <"$1"
}

# Starts a program in the background whose first line on standard output says it is ready; waits
# up to ten seconds for that line and stops the program when the script ends.
#   zel_start_ready OUTFILE LOGFILE PROGRAM [ARG...]     (sets ZEL_STARTED_PID)
zel_start_ready() {
    local out=$1 log=$2
    shift 2
    "$@" >"$out" 2>"$log" &
    ZEL_STARTED_PID=$!
    zel_on_exit "kill $ZEL_STARTED_PID 2>/dev/null; wait $ZEL_STARTED_PID 2>/dev/null"
    local _
    for _ in $(seq 1 100); do
        [ -s "$out" ] && return 0
        kill -0 "$ZEL_STARTED_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "$1 did not start:" >&2
    cat "$log" >&2
    exit 1
}

# The machine and its load, printed beside benchmark figures (other work moves them).
zel_machine_line() {
    echo "machine: $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p' | head -n1)"
}
zel_load_line() {
    cut -d' ' -f1-3 /proc/loadavg
}

# The product's install folder under the machine root, named in the registry, with the example
# vault attached for an application in its Cache folder (as root: the vault key is root's).
#   zel_seed_vault BUILD-DIR APP
zel_seed_vault() {
    "$1/platform/tools/reg/reg" add 'HKLM\Software\Quillon\ZEL' /v 'Install Dir' \
        /t REG_SZ /d "$MACHINE/zel" /f >/dev/null
    mkdir -p "$MACHINE/zel/Cache"
    "$1/platform/tools/vaultfile/vaultfile" make \
        "$PWD/platform/tools/vaultfile/examples/demo-vault.json" \
        "$MACHINE/zel/Cache/$2.db" >/dev/null
}

# The median of whole numbers given as arguments (the lower middle one of an even count).
zel_median() {
    printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}

# The one machine-readable line of a benchmark, printed after its human output: the area, then
# KEY=VALUE figures (plain numbers; the key names the unit). scripts/bench collects these lines.
#   zel_bench_result AREA KEY=VALUE...
zel_bench_result() {
    echo "bench-result: $*"
}

# Starts the platform peers simulator on the machine's bus with a scenario. It reads line
# commands (for example "set locked false") from the pipe $MACHINE/peers.in, which stays open.
#   zel_start_peers BUILD-DIR SCENARIO
zel_start_peers() {
    mkfifo "$MACHINE/peers.in"
    zel_start_ready "$MACHINE/peers.out" "$MACHINE/peers.log" \
        bash -c 'exec "$@" <>"$0"' "$MACHINE/peers.in" \
        "$1/platform/sim/peers/zel-peers-sim" --scenario "$2"
}

# The runner's part of a machine (as root): the platform's install folder in the registry (the
# runner loads the bus library and the module manager from there) and the service platform with
# a policy that puts APP on the alert-manager track.
#   zel_runner_setup BUILD-DIR POLICY-FILE
zel_runner_setup() {
    local marl=$1/platform/tools/marl/marl
    "$1/platform/tools/reg/reg" add 'HKLM\Software\Quillon\Keelbase' /v 'Install Dir' \
        /t REG_SZ /d "$1/platform/keelbase/" /f >/dev/null
    "$marl" register "$1/platform/marl/Marl.so" >/dev/null
    "$marl" policy set "$MESSAGING_APP" "$2" >/dev/null
}

# The module host service as the platform ships it (host.xml: VessoryModule.so loaded at start,
# Ordlane.so loaded by the first show request), the module libraries taken from the build, with
# the example vault attached for APP. The machine's bus runs already.
#   zel_start_host_service BUILD-DIR APP
zel_start_host_service() {
    local keelbase=$1/platform/keelbase
    zel_seed_vault "$1" "$2"
    sed -e "s|binary_file=\"VessoryModule.so\"|& binary_path=\"$1/src/modules/vault/module\"|" \
        -e "s|binary_file=\"Ordlane.so\"|& binary_path=\"$1/src/modules/sequencer/module\"|" \
        "$PWD/src/programs/keelbasehost/host.xml" >"$MACHINE/host.xml"
    "$keelbase/start-host" start --root "$MACHINE" --config "$MACHINE/host.xml" >/dev/null
    zel_on_exit "'$keelbase/start-host' stop --root '$MACHINE' >/dev/null"
}
