#!/usr/bin/env bash
# The README's tables of programs against a build: every program the first table names has its
# link in bin/, every link in bin/ is named there, and the second table names every benchmark
# built under bench/, each of which has no link in bin/. Exit code 0 when it holds.
#   readme_bin_test.sh README BUILD-DIR
set -u
readme=$1
build=$2
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The names of the first cells of the section's tables, "TABLE NAME" a line (tables counted from
# 1); a folder in parentheses is not a name.
names=$(awk '
    /^## / { inside = $0 == "## Tools and programs"; next }
    !inside { next }
    /^\|/ {
        if (!in_table) { table++; in_table = 1 }
        split($0, cells, "|")
        cell = cells[2]
        gsub(/\([^)]*\)/, "", cell)
        while (match(cell, /`[^`]+`/)) {
            name = substr(cell, RSTART + 1, RLENGTH - 2)
            if (name != "program") print table, name
            cell = substr(cell, RSTART + RLENGTH)
        }
        next
    }
    { in_table = 0 }' "$readme")
[ -n "$names" ] || fail "no table of programs under \"## Tools and programs\" in $readme"

declare -A named=()
while read -r table name; do
    named[$name]=$table
    if [ "$table" = 1 ]; then
        [ -e "$build/bin/$name" ] || fail "the README names $name, which has no link in $build/bin"
    else
        [ -e "$build/bin/$name" ] && fail "the README says $name has no link in bin/, but it has"
        [ -n "$(find "$build/bench" -name "$name" -type f -perm -u+x 2>/dev/null)" ] ||
            fail "the README names the benchmark $name, which is not built under $build/bench"
    fi
done <<<"$names"
for link in "$build"/bin/*; do
    [ "${named[$(basename "$link")]:-}" = 1 ] ||
        fail "$build/bin holds $(basename "$link"), which the README's table does not name"
done
while IFS= read -r program; do
    [ "${named[$(basename "$program")]:-}" = 2 ] ||
        fail "$build/bench holds the benchmark $(basename "$program"), which the README's" \
            "table of benchmarks does not name"
done < <(find "$build/bench" -type f -perm -u+x -name '*-bench' 2>/dev/null)
((failures == 0)) || exit 1
echo "the README's tables name every program of bin/ and every benchmark, where each is"
