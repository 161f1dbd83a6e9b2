# Shell side of the conventions every tool and program of the machine follows (see
# platform/toolkit), sourced by the machine's start scripts from their own folder, where the
# build puts a copy of it ("zel-tool.sh").

ZEL_TOOL_VERSION="@ZEL_TOOL_VERSION@"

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
