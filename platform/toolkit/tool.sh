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
# (nothing printed when it names an existing absolute folder; status 1 otherwise).
#   zel_machine_root_problem <folder> <where it came from: ZEL_MACHINE_ROOT or --root>
zel_machine_root_problem() {
    local value="$1" source="$2" what
    if [[ -z "$value" ]]; then
        what="$source is not set"
    elif [[ "$value" != /* ]]; then
        what="$source ($value) is not an absolute path"
    elif [[ ! -d "$value" ]]; then
        what="$source ($value) is not an existing folder"
    else
        return 0
    fi
    echo "$what; it must name the folder of an emulated machine (an existing absolute folder)"
    return 1
}

# The pid in a pid file, when that process runs with the given argument among its own (so a
# reused pid is not taken for ours); status 1 otherwise.
#   zel_pid_from <pid file> <argument>
zel_pid_from() {
    [[ -r "$1" ]] || return 1
    local pid
    pid="$(<"$1")"
    [[ "$pid" =~ ^[0-9]+$ && -r "/proc/$pid/cmdline" ]] || return 1
    tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF -- "$2" || return 1
    echo "$pid"
}

# True while the process runs (an exited process that nobody reaped yet counts as gone).
#   zel_alive <pid>
zel_alive() {
    local state
    state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" || return 1
    [[ -n "$state" && "$state" != Z && "$state" != X ]]
}

# Asks a process to end, and kills it when it has not ended after the given whole seconds; the
# message, when one is given, goes to standard error before the kill.
#   zel_stop_process <pid> <seconds> [message]
zel_stop_process() {
    kill -TERM "$1" 2>/dev/null || return 0
    for _ in $(seq $(($2 * 100))); do
        zel_alive "$1" || return 0
        sleep 0.01
    done
    if [[ -n "${3:-}" ]]; then
        echo "$3" >&2
    fi
    kill -KILL "$1" 2>/dev/null || true
}
