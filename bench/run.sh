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
#   --runs N       runs per figure, of which the median is shown (default 3)
#   --scratch DIR  where the corpora are made (default /tmp); the file
#                  system of DIR is the one measured
#   --build-dir D  build there instead of with the `default` preset
#   --packwalk P   measure the binary P instead of the one just built
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SMOKE=0
RUNS=3
SCRATCH_PARENT=/tmp
BUILD_DIR=
PACKWALK_GIVEN=
SEED=1
while (($#)); do
    case $1 in
    --smoke) SMOKE=1 RUNS=1 ;;
    --runs) RUNS=$2; shift ;;
    --scratch) SCRATCH_PARENT=$2; shift ;;
    --build-dir) BUILD_DIR=$2; shift ;;
    --packwalk) PACKWALK_GIVEN=$2; shift ;;
    *) die "unknown option $1 (see the comment at the top of $0)" ;;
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
[[ -n $PACKWALK_GIVEN ]] && PACKWALK=$(realpath "$PACKWALK_GIVEN")
SCRATCH=$(mktemp -d "$SCRATCH_PARENT/packwalk-bench.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
CORPUS=$BUILD/bench/bench_corpus

if drop_caches; then
    CACHE="page cache dropped before every run (sync; echo 3 > /proc/sys/vm/drop_caches)"
else
    CACHE="page cache NOT dropped (not root): runs start warm"
fi

# Lists "INODE PATH" of every file below DIR.
inodes() { find "$1" -type f -printf '%i %P\n' | sort; }

# Runs METHOD over DIR once; sets WALL (seconds) and PEAK (KiB). A method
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
    read -r WALL PEAK _ <"$result"
    local kept
    kept=$(inodes "$dir" | comm -12 "$SCRATCH/before" - | wc -l)
    ((kept == 0)) || die "$method left $kept files of $dir unrewritten"
}

ROWS=()
# Adds a table row: corpus label, method, wall, ratio, peak KiB.
add_row() {
    ROWS+=("$(printf '%-30s %-9s %9.2f %8s %9.1f' "$1" "$2" "$3" "$4" \
        "$(awk -v k="$5" 'BEGIN { print k / 1024 }')")")
}

declare -A MED_WALL MED_PEAK
# Measures every method on one corpus, RUNS times each, the methods taking
# turns so that drift of the machine spreads over all of them.
bench_corpus() {
    local label=$1 key=$2
    shift 2
    local dir=$SCRATCH/$key
    "$CORPUS" make "$dir" "$SEED" "$@" || die "cannot make the $key corpus"
    local -A walls peaks
    local run method
    for ((run = 1; run <= RUNS; run++)); do
        for method in floor packwalk cp; do
            echo "$key: $method, run $run of $RUNS" >&2
            run_method "$method" "$dir"
            "$CORPUS" check "$dir" "$SEED" "$@" ||
                die "$method changed the $key corpus"
            walls[$method]+=" $WALL"
            peaks[$method]+=" $PEAK"
        done
    done
    for method in floor packwalk cp; do
        # shellcheck disable=SC2086
        MED_WALL[$key.$method]=$(median ${walls[$method]})
        # shellcheck disable=SC2086
        MED_PEAK[$key.$method]=$(median ${peaks[$method]})
    done
    local floor=${MED_WALL[$key.floor]} name
    for method in floor packwalk cp; do
        name=$method
        [[ $method == cp ]] && name="cp loop"
        add_row "$label" "$name" "${MED_WALL[$key.$method]}" \
            "$(awk -v a="${MED_WALL[$key.$method]}" -v b="$floor" \
                'BEGIN { printf "%.3f", a / b }')" "${MED_PEAK[$key.$method]}"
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
        add_row "$label" "$method" "$WALL" "-" "$PEAK"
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

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo
echo "packwalk benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')$( ((SMOKE)) && echo ', SMOKE corpora')"
echo "machine: $(machine_line "$SCRATCH_PARENT")"
echo "seed $SEED; wall and peak are the median of $RUNS run(s) per method, methods in turn;"
echo "one run per directory size; $CACHE;"
echo "peak = largest resident set of the process tree (wait4 rusage);"
echo "cp loop = cp -a --reflink=never + mv per file, then one sync -f"
echo
printf '%-30s %-9s %9s %8s %9s\n' corpus method "wall s" "/ floor" "peak MiB"
printf '%s\n' "${ROWS[@]}"
echo
echo "goals (reported, not enforced):"
goal "small: packwalk / floor" "$(ratio "${MED_WALL[small.packwalk]}" "${MED_WALL[small.floor]}")" 1.10
goal "large: packwalk / floor" "$(ratio "${MED_WALL[large.packwalk]}" "${MED_WALL[large.floor]}")" 1.05
goal "small: packwalk / cp loop" "$(ratio "${MED_WALL[small.packwalk]}" "${MED_WALL[small.cp]}")" 1.00
goal "large: packwalk peak MiB" "$(awk -v k="${MED_PEAK[large.packwalk]}" 'BEGIN { print k / 1024 }')" 8
first=${DIR_SIZES[0]} last=${DIR_SIZES[-1]}
echo "  packwalk peak, one directory of $first -> $last entries:" \
    "$(awk -v a="${DIR_PEAK[$first]}" -v b="${DIR_PEAK[$last]}" \
        'BEGIN { printf "%.1f -> %.1f MiB", a / 1024, b / 1024 }')"
