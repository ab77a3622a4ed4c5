#!/usr/bin/env bash
# Sources a bash completion for packwalk and asks it, as bash would, for
# the candidates of each case below.
#   tests/completion/completion_test.sh COMPLETION_FILE
set -u
if [ $# -ne 1 ]; then
    echo "usage: $0 COMPLETION_FILE" >&2
    exit 2
fi
# shellcheck source=/dev/null
source "$1" || exit 1

tree=$(mktemp -d) || exit 1
trap 'rm -rf "$tree"' EXIT
cd "$tree" || exit 1
# Files are never offered; a name with a space stays one candidate, and one
# with a "*" is not expanded as a pattern.
mkdir -p alpha/inner 'another one' bravo 'star*' starlet
touch alpha.txt charlie

passed=0
failed=0
# check CWORD EXPECTED WORD...: EXPECTED is the sorted candidates joined
# by "|".
check() {
    local cword=$1 expected=$2 got
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$cword
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=(stale)
    _packwalk
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd '|')
    if [ "$got" = "$expected" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: \"$*\" (word $cword): got \"$got\", expected \"$expected\"" >&2
    fi
}

check 1 '--help|--version|alpha/|another one/|bravo/|star*/|starlet/' packwalk ''
check 1 'alpha/|another one/' packwalk a
check 1 'alpha/inner/' packwalk alpha/
check 1 'star*/|starlet/' packwalk sta
check 1 '' packwalk c
check 1 '--help|--version' packwalk -
check 1 '--version' packwalk --v
check 2 '-s' packwalk alpha/ ''
check 2 '-s' packwalk alpha/ -
check 2 '' packwalk alpha/ x
check 3 '' packwalk alpha/ -s ''

# Without -o filenames readline would put a space after "alpha/", and the
# next Tab could not go on below it.
registered=$(complete -p packwalk 2>&1)
if [ "$registered" = 'complete -o filenames -F _packwalk packwalk' ]; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAIL: packwalk is registered as \"$registered\"" >&2
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
