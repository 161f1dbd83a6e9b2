# Shell side of the conventions every tool and program of the machine follows (see
# platform/toolkit), sourced by the machine's start scripts from their own folder, where the
# build puts a copy of it ("zel-tool.sh").

ZEL_TOOL_VERSION="@ZEL_TOOL_VERSION@"

# A start script sources this first: what it makes on the machine (its folders, configuration,
# pid files and logs) is writable by its owner alone, whatever umask it was started with.
umask 022

# Answers --help (the usage on standard output) and --version (the script's version record)
# anywhere among the arguments, before anything else is checked; exit 0.
#   zel_conventions <name> <description> <usage> "$@"
zel_conventions() {
    local name="$1" description="$2" usage="$3" arg
    shift 3
    for arg in "$@"; do
        if [[ "$arg" == --help ]]; then
            printf '%s\n' "$usage"
            exit 0
        fi
    done
    for arg in "$@"; do
        if [[ "$arg" == --version ]]; then
            printf '%s\n' "File: $0" "Fixed file version: $ZEL_TOOL_VERSION" \
                "Fixed product version: $ZEL_TOOL_VERSION" "File type: script" \
                "Translation: 0409 04b0" "  ProductName: Zel platform" \
                "  FileDescription: $description" "  FileVersion: $ZEL_TOOL_VERSION" \
                "  OriginalFilename: $name"
            exit 0
        fi
    done
}

# A usage error: "<name>: <reason>" and the usage on standard error; exit 2.
#   zel_usage_error <name> <usage> <reason>
zel_usage_error() {
    printf '%s: %s\n%s\n' "$1" "$3" "$2" >&2
    exit 2
}

# The machine-root check's one message, the tools' own words, for the folder a script was given
# (nothing printed when it names an existing absolute folder; status 1 otherwise). Run as root,
# the folder must also be one no other user owns or may change, nor any folder above it, as
# written and as resolved: the programs' own check, asked of caplog before the script touches
# anything there (without caplog, root takes no machine root at all).
#   zel_machine_root_problem <folder> <where it came from: ZEL_MACHINE_ROOT or --root>
zel_machine_root_problem() {
    local value="$1" source="$2" what
    if [[ -z "$value" ]]; then
        what="$source is not set"
    elif [[ "$value" != /* ]]; then
        what="$source ($value) is not an absolute path"
    elif [[ ! -d "$value" ]]; then
        what="$source ($value) is not an existing folder"
    elif ((EUID != 0)); then
        return 0
    elif [[ ! -x "$ZEL_CAPLOG" ]]; then
        echo "$source ($value) cannot be checked: no caplog ($ZEL_CAPLOG; build the caplog" \
            "target, or name it in ZEL_CAPLOG), and root takes no machine root unchecked"
        return 1
    elif what="$(ZEL_MACHINE_ROOT="$value" "$ZEL_CAPLOG" check-root)"; then
        return 0
    else
        echo "${what:-$source ($value) was refused by caplog check-root}"
        return 1
    fi
    echo "$what; it must name the folder of an emulated machine (an existing absolute folder)"
    return 1
}

# Warns on standard error when the volume that holds a folder keeps no blocks for root (tmpfs, or
# a file system made without reserved blocks): there another user who fills the disk leaves
# root's services no room to write, which on a volume with reserved blocks cannot happen. The
# disk is the machine's to provision; the warning says so once, at a service's start.
#   zel_warn_no_root_reserve <script name> <folder>
zel_warn_no_root_reserve() {
    local figures free available kind
    figures="$(stat -f -c '%f %a %T' -- "$2" 2>/dev/null)" || return 0
    read -r free available kind <<<"$figures"
    if [[ "$free" == "$available" && "$free" != 0 ]]; then
        echo "$1: warning: the volume of $2 ($kind) keeps no blocks for root: another user who" \
            "fills it leaves root's services no room to write (give the machine root a volume" \
            "with reserved blocks)" >&2
    fi
    return 0
}

# The pid in a pid file, when that process runs with the given argument among its own (so a
# reused pid is not taken for ours); status 1 otherwise. Reads with the shell's own builtins.
#   zel_pid_from <pid file> <argument>
zel_pid_from() {
    [[ -r "$1" ]] || return 1
    local pid="" arg
    local -a args
    { IFS= read -r -d '' pid <"$1" || true; } 2>/dev/null
    pid=${pid%$'\n'}
    [[ "$pid" =~ ^[0-9]+$ ]] || return 1
    { mapfile -d '' -t args <"/proc/$pid/cmdline"; } 2>/dev/null || return 1
    for arg in "${args[@]}"; do
        if [[ "$arg" == "$2" ]]; then
            echo "$pid"
            return 0
        fi
    done
    return 1
}

# True while the process runs (an exited process that nobody reaped yet counts as gone). Reads
# /proc with the shell's own builtins: a stop that polls it spawns no process per turn.
#   zel_alive <pid>
zel_alive() {
    local stat rest
    [[ "$1" =~ ^[0-9]+$ ]] || return 1
    { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    # The state follows the command name, which is in parentheses and may hold anything.
    rest=${stat##*) }
    [[ -n "$rest" && "${rest:0:1}" != Z && "${rest:0:1}" != X ]]
}

# Sleeps the given seconds (a decimal number) in the shell itself, so a loop that polls starts no
# process per turn: it reads, with that time limit, a pipe nobody writes to (opened once a shell).
#   zel_sleep <seconds>
zel_sleep() {
    if [[ -z "${ZEL_SLEEP_FD:-}" ]]; then
        exec {ZEL_SLEEP_FD}<> <(:)
    fi
    read -r -t "$1" -u "$ZEL_SLEEP_FD" _ || true
}

# Closes zel_sleep's pipe once a wait is over, so no program started afterwards inherits it (the
# next zel_sleep opens it again).
#   zel_sleep_close
zel_sleep_close() {
    if [[ -n "${ZEL_SLEEP_FD:-}" ]]; then
        exec {ZEL_SLEEP_FD}<&-
        unset ZEL_SLEEP_FD
    fi
}

# Waits until a file is written (not empty) while a process runs, for at most 30 s, a hundred
# looks a second; status 1 when the process ended or the time ran out first.
#   zel_wait_for_file <file> <pid>
zel_wait_for_file() {
    local turn status=1
    for ((turn = 0; turn < 3000; turn++)); do
        if [[ -s "$1" ]]; then
            status=0
            break
        fi
        zel_alive "$2" || break
        zel_sleep 0.01
    done
    zel_sleep_close
    return "$status"
}

# Asks a process to end, and kills it when it has not ended after the given whole seconds of wall
# time (measured by the shell's clock, however slowly the loop turns on a loaded machine). A stop
# that had to kill says so on standard error: the message given, or a line naming the process.
#   zel_stop_process <pid> <seconds> [message]
zel_stop_process() {
    kill -TERM "$1" 2>/dev/null || return 0
    local start=${EPOCHREALTIME/./} now
    while zel_alive "$1"; do
        now=${EPOCHREALTIME/./}
        if ((now - start >= $2 * 1000000)); then
            echo "${3:-process $1 did not end within $2 s of SIGTERM; killed}" >&2
            kill -KILL "$1" 2>/dev/null || true
            break
        fi
        zel_sleep 0.05
    done
    zel_sleep_close
}

# The command that runs a service with its standard error in a log of bounded size (caplog, which
# the build makes): the log and its one rotation (<log>.1) hold at most about twice
# $ZEL_LOG_MAX_BYTES (default 4 MiB) whatever the service is made to log. Sets the array
# ZEL_CAPPED_LOG; status 1 (the reason on standard error) when caplog is missing.
#   zel_capped_log <script name> <log file>; then "${ZEL_CAPPED_LOG[@]}" PROGRAM [ARG...]
ZEL_CAPLOG="${ZEL_CAPLOG:-@ZEL_CAPLOG@}"
zel_capped_log() {
    if [[ ! -x "$ZEL_CAPLOG" ]]; then
        echo "$1: no log writer ($ZEL_CAPLOG; build the caplog target, or name it in ZEL_CAPLOG)" >&2
        return 1
    fi
    ZEL_CAPPED_LOG=("$ZEL_CAPLOG" run --log "$2" --max-bytes "${ZEL_LOG_MAX_BYTES:-4194304}" --)
}

# Waits (at most the given seconds) until the log writers of a folder have written everything
# their services gave them, so a log read after a stop is whole.
#   zel_logs_written <folder> <seconds>
zel_logs_written() {
    flock -w "$2" "$1" true 2>/dev/null || true
}
