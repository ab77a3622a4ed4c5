#!/bin/bash
# Times packwalk against the least work a durable, verified rewrite needs
# (bench_floor) and against a cp+mv loop, on corpora made from a fixed
# seed, and prints one table. Goals are reported, not enforced: the exit
# status is nonzero only when something broke (a build, a run, or a corpus
# that came out of a rewrite different from what went in).
#
#   bench/run.sh [--smoke] [--runs N] [--scratch DIR] [--build-dir DIR]
#
#   --smoke        tiny corpora, one run each: a check that the benchmark
#                  still works, in seconds
#   --runs N       runs per figure, of which the median is shown (default 5)
#   --scratch DIR  where the corpora are made (default /tmp); the file
#                  system of DIR is the one measured
#   --build-dir D  build there instead of with the `default` preset
#   --packwalk P   measure the binary P instead of the one just built
#   --ram          make the corpora on an ext4 image held in memory
#                  (/dev/shm; needs root): the device's latency, which
#                  varies from run to run on a shared machine, drops out,
#                  and what is left is the cost of the software
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SMOKE=0
RUNS=5
SEED=1
while (($#)); do
    case $1 in
    --smoke) SMOKE=1 RUNS=1 ;;
    --runs) RUNS=$2; shift ;;
    *)
        common_option "$@" || die "unknown option $1 (see the top of $0)"
        shift $((OPTION_WORDS - 1))
        ;;
    esac
    shift
done
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive number"

if ((SMOKE)); then
    SMALL=(300 10 1024 65536)
    LARGE=(2 0 $((8 << 20)) $((8 << 20)))
    DIR_SIZES=(100 1000)
else
    SMALL=(10000 100 1024 65536)
    LARGE=(4 0 $((256 << 20)) $((256 << 20)))
    DIR_SIZES=(1000 10000 100000)
fi

build_tools
make_scratch bench "$( ((SMOKE)) && echo 512M || echo 4G)"
CORPUS=$BUILD/bench/bench_corpus

if drop_caches; then
    CACHE="page cache dropped before every run (sync; echo 3 > /proc/sys/vm/drop_caches)"
else
    CACHE="page cache NOT dropped (not root): runs start warm"
fi

# Lists "INODE PATH" of every file below DIR.
inodes() { find "$1" -type f -printf '%i %P\n' | sort; }

# Runs METHOD over DIR once; sets WALL and CPU (seconds) and PEAK (KiB). A method
# that leaves any file on its old inode has not rewritten it: that is a
# failure, not a fast run.
run_method() {
    local method=$1 dir=$2 result=$SCRATCH/result log=$SCRATCH/log
    local -a cmd
    case $method in
    packwalk) cmd=("$PACKWALK" "$dir/" -s) ;;
    floor) cmd=("$BUILD/bench/bench_floor" "$dir") ;;
    cp) cmd=(bash "$BENCH_DIR/cp_loop.sh" "$dir") ;;
    esac
    inodes "$dir" >"$SCRATCH/before"
    drop_caches || true
    if ! "$BUILD/bench/bench_measure" "$result" "${cmd[@]}" >"$log" 2>&1; then
        tail -n 20 "$log" >&2
        die "$method failed on $dir"
    fi
    read -r WALL PEAK _ CPU <"$result"
    local kept
    kept=$(inodes "$dir" | comm -12 "$SCRATCH/before" - | wc -l)
    ((kept == 0)) || die "$method left $kept files of $dir unrewritten"
}

ROWS=()
# Adds a table row: corpus label, method, then median, fastest and slowest
# wall time, the two ratios to the floor, processor seconds, and peak KiB.
add_row() {
    ROWS+=("$(printf '%-30s %-9s %8.3f %7s %7s %7s %7s %7s %6.1f' "${@:1:8}" \
        "$(awk -v k="${!#}" 'BEGIN { print k / 1024 }')")")
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
fastest() { printf '%s\n' "$@" | sort -g | head -n 1; }
slowest() { printf '%s\n' "$@" | sort -g | tail -n 1; }

declare -A MED_WALL MED_PEAK MIN_WALL MED_CPU
# Measures every method on one corpus, RUNS times each. The methods take
# turns, starting each round with the next one, so that neither drift of
# the machine nor the work one method leaves to the next favours one.
bench_corpus() {
    local label=$1 key=$2
    shift 2
    local dir=$SCRATCH/$key
    "$CORPUS" make "$dir" "$SEED" "$@" || die "cannot make the $key corpus"
    local -A walls peaks cpus
    local -a methods=(floor packwalk cp)
    local run i method
    for ((run = 0; run < RUNS; run++)); do
        for ((i = 0; i < 3; i++)); do
            method=${methods[(run + i) % 3]}
            echo "$key: $method, run $((run + 1)) of $RUNS" >&2
            run_method "$method" "$dir"
            "$CORPUS" check "$dir" "$SEED" "$@" ||
                die "$method changed the $key corpus"
            walls[$method]+=" $WALL"
            peaks[$method]+=" $PEAK"
            cpus[$method]+=" $CPU"
        done
    done
    for method in "${methods[@]}"; do
        # shellcheck disable=SC2086
        MED_WALL[$key.$method]=$(median ${walls[$method]})
        # shellcheck disable=SC2086
        MIN_WALL[$key.$method]=$(fastest ${walls[$method]})
        # shellcheck disable=SC2086
        MED_PEAK[$key.$method]=$(median ${peaks[$method]})
        # shellcheck disable=SC2086
        MED_CPU[$key.$method]=$(median ${cpus[$method]})
    done
    local name
    for method in "${methods[@]}"; do
        name=$method
        [[ $method == cp ]] && name="cp loop"
        # shellcheck disable=SC2086
        add_row "$label" "$name" "${MED_WALL[$key.$method]}" \
            "${MIN_WALL[$key.$method]}" "$(slowest ${walls[$method]})" \
            "$(ratio "${MED_WALL[$key.$method]}" "${MED_WALL[$key.floor]}")" \
            "$(ratio "${MIN_WALL[$key.$method]}" "${MIN_WALL[$key.floor]}")" \
            "${MED_CPU[$key.$method]}" "${MED_PEAK[$key.$method]}"
        label=""
    done
    rm -rf "$dir"
}

bench_corpus "small: ${SMALL[0]} x 1-64 KiB" small "${SMALL[@]}"
bench_corpus "large: ${LARGE[0]} x $((LARGE[2] >> 20)) MiB" large "${LARGE[@]}"

# Peak memory against the size of one directory: one run each, since
# memory does not vary from run to run.
declare -A DIR_PEAK
for n in "${DIR_SIZES[@]}"; do
    dir=$SCRATCH/flat$n
    "$CORPUS" make "$dir" "$SEED" "$n" 0 0 4096 || die "cannot make $dir"
    label="one directory, $n entries"
    for method in floor packwalk; do
        echo "flat $n: $method" >&2
        run_method "$method" "$dir"
        "$CORPUS" check "$dir" "$SEED" "$n" 0 0 4096 ||
            die "$method changed the corpus of $n entries"
        [[ $method == packwalk ]] && DIR_PEAK[$n]=$PEAK
        add_row "$label" "$method" "$WALL" "$WALL" "$WALL" - - "$CPU" "$PEAK"
        label=""
    done
    rm -rf "$dir"
done

# Prints one goal and whether it was met: description, value, limit.
goal() {
    awk -v d="$1" -v v="$2" -v l="$3" 'BEGIN {
        if (v <= l) printf "  %-44s %8.3f <= %-7s met\n", d, v, l
        else printf "  %-44s %8.3f >  %-7s MISSED by %.1f%%\n", d, v, l,
            (v / l - 1) * 100 }'
}

echo
echo "packwalk benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')$( ((SMOKE)) && echo ', SMOKE corpora')"
echo "machine: $(machine_line "$SCRATCH_PARENT")$( ((RAM)) && echo ' (an image in /dev/shm on a loop device)')"
echo "seed $SEED; $RUNS run(s) per method, methods in turn; peak is the median;"
echo "one run per directory size; $CACHE;"
echo "cpu = user + system time, peak = largest resident set, both of the process"
echo "tree (wait4 rusage);"
echo "cp loop = cp -a --reflink=never + mv per file, then one sync -f"
echo
printf '%-30s %-9s %8s %7s %7s %7s %7s %7s %6s\n' "" "" "wall s" "" "" \
    "/ floor" "" "cpu s" "peak"
printf '%-30s %-9s %8s %7s %7s %7s %7s %7s %6s\n' corpus method median fastest \
    slowest median fastest median MiB
printf '%s\n' "${ROWS[@]}"
echo
echo "goals (reported, not enforced):"
for key in small large; do
    limit=1.10
    [[ $key == large ]] && limit=1.05
    goal "$key: packwalk / floor, medians" \
        "$(ratio "${MED_WALL[$key.packwalk]}" "${MED_WALL[$key.floor]}")" $limit
    goal "$key: packwalk / floor, fastest runs" \
        "$(ratio "${MIN_WALL[$key.packwalk]}" "${MIN_WALL[$key.floor]}")" $limit
done
goal "small: packwalk / cp loop" "$(ratio "${MED_WALL[small.packwalk]}" "${MED_WALL[small.cp]}")" 1.00
goal "large: packwalk peak MiB" "$(awk -v k="${MED_PEAK[large.packwalk]}" 'BEGIN { print k / 1024 }')" 8
first=${DIR_SIZES[0]} last=${DIR_SIZES[-1]}
echo "  packwalk peak, one directory of $first -> $last entries:" \
    "$(awk -v a="${DIR_PEAK[$first]}" -v b="${DIR_PEAK[$last]}" \
        'BEGIN { printf "%.1f -> %.1f MiB", a / 1024, b / 1024 }')"
