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
mkdir -p alpha/inner alps 'another one' bravo 'star*' starlet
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

options='--all|--check|--help|--keep-going|--only-fragmented|--resume|--summary|--time-limit|--version'
# Directories come without their slash: -o filenames gives them one.
check 1 "$options|alpha|alps|another one|bravo|star*|starlet" packwalk ''
check 1 'alpha|alps|another one' packwalk a
check 1 'alpha/inner' packwalk alpha/
check 1 'star*|starlet' packwalk sta
check 1 '' packwalk c
check 1 "$options" packwalk -
check 1 "$options" packwalk --
check 1 '--version' packwalk --v
check 1 '--keep-going' packwalk --k
check 1 '--only-fragmented' packwalk --o
check 1 '--check' packwalk --c
check 2 '-s' packwalk alpha/ ''
check 2 "$options|-s" packwalk alpha/ -
check 2 "$options" packwalk alpha/ --
check 2 '' packwalk alpha/ x
check 3 '' packwalk alpha/ -s ''
check 3 '--summary' packwalk alpha/ -s --s
# Options stand anywhere: the directory and -s are counted without them.
check 2 'alpha|alps|another one' packwalk --all a
check 4 "$options|-s" packwalk --all alpha/ --summary -
# The value of an option is no directory: a file for --resume, nothing for
# a duration; the words after it are counted as before.
check 2 'alpha|alpha.txt|alps' packwalk --resume alp
check 2 '' packwalk --time-limit ''
check 2 '' packwalk --time-limit -
check 3 'alpha|alps|another one' packwalk --time-limit 2h a
check 4 '-s' packwalk --resume charlie alpha/ ''
# After "--" every word is the directory or -s, options included.
check 2 '' packwalk -- --
check 3 '-s' packwalk -- alpha/ -
check 2 '' packwalk -- -

# Without -o filenames readline would put a space after "alpha/", and the
# next Tab could not go on below it.
registered=$(complete -p packwalk 2>&1)
if [ "$registered" = 'complete -o filenames -F _packwalk packwalk' ]; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAIL: packwalk is registered as \"$registered\"" >&2
fi

# What readline shows, in an interactive bash on a pseudo-terminal: one
# slash after each directory, in the list of candidates and when the only
# one is put in. The keys are typed ahead; packwalk is a function that does
# nothing, so that the finished line runs nothing.
screen=$(printf '%s\n' "PS1='\$ '; source '$1'; packwalk() { :; }" \
    'packwalk alp		' 'packwalk bra	' 'exit' |
    INPUTRC=/dev/null timeout 10 script -qfc 'bash --norc --noprofile -i' /dev/null |
    tr -d '\r')
for shown in 'alpha/ ' 'alps/ ' 'packwalk bravo/'; do
    if [[ $screen == *"$shown"* ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: readline does not show \"$shown\":" >&2
        printf '%s\n' "$screen" >&2
    fi
done
if [[ $screen == *//* ]]; then
    failed=$((failed + 1))
    echo "FAIL: readline shows a double slash:" >&2
    printf '%s\n' "$screen" >&2
else
    passed=$((passed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
