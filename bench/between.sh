#!/bin/bash
# Runs before every run that bench/run.sh times (hyperfine's --prepare,
# warm-up runs included) and once after the last: checks what the run
# before did, notes what the next one starts from, and drops the page
# cache. A run that failed or did not rewrite every file is a failure, not
# a fast run:
#   - every method leaves the corpus as it was made (bench_corpus check)
#     and exits 0 (bench_measure's record of it);
#   - the floor and the cp loop leave no file on its old inode;
#   - packwalk prints a status line for every file: it may keep a file's
#     inode (where it gives the original the copy's layout) or keep a file
#     as it was (where the copy is no better), and says so.
#
#   between.sh STATE METHOD DIR CORPUS SEED FILES DIRS MIN MAX [--last]
#
# STATE is a directory of this series of runs: the run's record (result),
# what it printed (out), the inodes before it (inodes) and, on failure, the
# reason (failed). CORPUS is bench_corpus; SEED..MAX are its arguments.
# --last checks only.
set -euo pipefail

state=$1 method=$2 dir=$3 corpus=$4
shift 4
layout=("$@")
last=0
if [[ ${layout[-1]} == --last ]]; then
    last=1
    unset 'layout[-1]'
fi
files=${layout[1]}

fail() {
    echo "$method: $*" | tee "$state/failed" >&2
    exit 1
}

inodes() { find "$dir" -type f -printf '%i %P\n' | sort; }

if [[ -f $state/pending ]]; then
    [[ -f $state/result ]] || fail "no record of the run over $dir"
    read -r _ _ status _ <"$state/result"
    [[ $status == 0 ]] || fail "exit status $status over $dir"
    "$corpus" check "$dir" "${layout[@]}" || fail "changed the corpus $dir"
    case $method in
    packwalk)
        lines=$(grep -c ' \.\.\. ' "$state/out" || true)
        ((lines == files)) ||
            fail "$lines status lines for the $files files of $dir"
        ;;
    *)
        kept=$(inodes | comm -12 "$state/inodes" - | wc -l)
        ((kept == 0)) || fail "left $kept files of $dir unrewritten"
        ;;
    esac
    rm -f "$state/pending" "$state/result" "$state/out"
fi
((last == 0)) || exit 0

[[ $method == packwalk ]] || inodes >"$state/inodes"
touch "$state/pending"
sync
if [[ -w /proc/sys/vm/drop_caches ]]; then
    echo 3 >/proc/sys/vm/drop_caches
fi
