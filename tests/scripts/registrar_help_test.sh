#!/usr/bin/env bash
# TolvaneReg's --help against the demo's registrar step (scripts/demo.d/registrar.sh): every form
# the demo runs the program with is a form the usage line gives, so an operator who copies the
# help runs what the demo shows. Exit code 0 when it holds.
#   registrar_help_test.sh TOLVANEREG DEMO-STEP
set -u
help=$("$1" --help) || { echo "FAIL: $1 --help ended $?" >&2; exit 1; }
usage=$(head -n 1 <<<"$help")
# The options the demo gives the registrar: "/register=product-app" is the form "/register=".
mapfile -t forms < <(grep -oE '(^|[ "])[/-](register|unregister|\?)=?' "$2" | tr -d ' "' | sort -u)
if ((${#forms[@]} == 0)); then
    echo "FAIL: no TolvaneReg option found in $2" >&2
    exit 1
fi
failures=0
for form in "${forms[@]}"; do
    if [[ "$usage" != *" $form"* ]]; then
        echo "FAIL: the demo runs TolvaneReg with $form..., which the usage line does not give:" \
            "$usage" >&2
        failures=$((failures + 1))
    fi
done
((failures == 0)) || exit 1
echo "the usage line gives every form the demo uses: ${forms[*]}"
