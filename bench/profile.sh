#!/bin/bash
# Shows where packwalk spends its time beside the least work a durable,
# verified rewrite needs (bench_floor), on one corpus of small files:
#   1. the system calls of each, with counts and the time spent in them
#      (perf trace -s); waiting on the device shows here;
#   2. the hottest functions of packwalk on the processor (perf record).
#
#   bench/profile.sh [--files N] [--ram] [--scratch DIR] [--build-dir DIR]
#                    [--packwalk P]
# (the options as for bench/run.sh)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

FILES=2000
while (($#)); do
    case $1 in
    --files) FILES=$2; shift ;;
    *)
        common_option "$@" || die "unknown option $1 (see the top of $0)"
        shift $((OPTION_WORDS - 1))
        ;;
    esac
    shift
done
command -v perf >/dev/null || die "perf is not installed (apt-get install linux-perf)"

build_tools
make_scratch profile 1G
CORPUS=(1 "$FILES" $(((FILES + 99) / 100)) 1024 65536)
"$BUILD/bench/bench_corpus" make "$SCRATCH/c" "${CORPUS[@]}"

# Prints "SYSCALL CALLS MSEC" per system call of the command given.
syscalls() {
    drop_caches || true
    perf trace -s -o "$SCRATCH/trace" "$@" >/dev/null 2>&1 ||
        die "$1 failed under perf trace"
    awk '$2 ~ /^[0-9]+$/ && $4 ~ /^[0-9.]+$/ { print $1, $2, $4 }' \
        "$SCRATCH/trace" | sort
}

syscalls "$BUILD/bench/bench_floor" "$SCRATCH/c" >"$SCRATCH/floor"
syscalls "$PACKWALK" "$SCRATCH/c/" -s >"$SCRATCH/packwalk"
"$BUILD/bench/bench_corpus" check "$SCRATCH/c" "${CORPUS[@]}" ||
    die "a rewrite changed the corpus"

echo "system calls over $FILES files of 1-64 KiB (perf trace -s; page cache"
echo "dropped before each; times include waiting on the device)"
printf '%-18s %10s %10s %10s %10s\n' syscall "floor n" "floor ms" \
    "packwalk n" "packwalk ms"
join -a 1 -a 2 -e 0 -o 0,1.2,1.3,2.2,2.3 "$SCRATCH/floor" "$SCRATCH/packwalk" |
    sort -k5,5gr -k3,3gr |
    awk '{ printf "%-18s %10d %10.1f %10d %10.1f\n", $1, $2, $3, $4, $5
           fn += $2; fm += $3; pn += $4; pm += $5 }
         END { printf "%-18s %10d %10.1f %10d %10.1f\n", "total", fn, fm, pn, pm }'

echo
echo "packwalk on the processor (perf record; self time, top 25)"
drop_caches || true
perf record -q -o "$SCRATCH/perf.data" "$PACKWALK" "$SCRATCH/c/" -s \
    >/dev/null 2>&1 || die "packwalk failed under perf record"
perf report -q -i "$SCRATCH/perf.data" --stdio --no-children -g none \
    --sort dso,symbol 2>/dev/null | grep -v '^$' | head -n 25
