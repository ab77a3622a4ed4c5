#!/bin/bash
# Times packwalk against the least work a durable, verified rewrite needs
# (bench_floor) and against a cp+mv loop, on corpora made from a fixed
# seed, and prints one table; on the small corpus it also counts the
# system calls per file of packwalk and the floor, in one more run of each
# under strace (or perf trace) that is not timed. Goals are reported, not
# enforced: the exit status is nonzero only when something broke (a build,
# a run, or a corpus that came out of a rewrite different from what went
# in).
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

# Runs METHOD over DIR once under bench_measure, itself under the command
# words given after DIR if any (a tracer); leaves bench_measure's line in
# $SCRATCH/result. A method that leaves any file on its old inode has not
# rewritten it: that is a failure, not a fast run.
run_under() {
    local method=$1 dir=$2 result=$SCRATCH/result log=$SCRATCH/log status
    shift 2
    local -a cmd
    case $method in
    packwalk) cmd=("$PACKWALK" "$dir/" -s) ;;
    floor) cmd=("$BUILD/bench/bench_floor" "$dir") ;;
    cp) cmd=(bash "$BENCH_DIR/cp_loop.sh" "$dir") ;;
    esac
    inodes "$dir" >"$SCRATCH/before"
    rm -f "$result"
    drop_caches || true
    # perf trace exits 0 whatever its command did, so the status that
    # bench_measure recorded is checked besides the one returned.
    status=
    if "$@" "$BUILD/bench/bench_measure" "$result" "${cmd[@]}" >"$log" 2>&1; then
        [[ -f $result ]] && read -r _ _ status _ <"$result"
    fi
    if [[ $status != 0 ]]; then
        tail -n 20 "$log" >&2
        die "$method failed on $dir${1:+ under $1}"
    fi
    local kept
    kept=$(inodes "$dir" | comm -12 "$SCRATCH/before" - | wc -l)
    ((kept == 0)) || die "$method left $kept files of $dir unrewritten"
}

# Runs METHOD over DIR once, timed; sets WALL and CPU (seconds) and PEAK
# (KiB).
run_method() {
    run_under "$1" "$2"
    read -r WALL PEAK _ CPU <"$SCRATCH/result"
}

# System calls are counted with strace, else with perf trace, else not at
# all; TRACE holds the words that put a command under the tracer, TRACER
# names it.
TRACER=
TRACE=()
if command -v strace >/dev/null &&
    strace -f -c -o /dev/null true >/dev/null 2>&1; then
    TRACER="strace -f -c" TRACE=(strace -f -c -o "$SCRATCH/trace")
elif command -v perf >/dev/null &&
    perf trace -s -o "$SCRATCH/trace" true >/dev/null 2>&1; then
    TRACER="perf trace -s" TRACE=(perf trace -s -o "$SCRATCH/trace")
fi

# Prints the number of system calls in the tracer's summary, futex left
# out: how often threads wait on one another depends on how they were
# scheduled, not on the work asked of the kernel. perf trace sums each
# thread apart; they are added up.
traced_calls() {
    case ${TRACE[0]} in
    strace)
        awk '$4 ~ /^[0-9]+$/ && $NF != "total" && $NF != "futex" { n += $4 }
            END { print n + 0 }' "$SCRATCH/trace"
        ;;
    *)
        awk 'NF >= 6 && $1 ~ /^[a-z_0-9]+$/ && $2 ~ /^[0-9]+$/ &&
            $1 != "futex" { n += $2 } END { print n + 0 }' "$SCRATCH/trace"
        ;;
    esac
}

declare -A SYSCALLS
# Counts the system calls per plain file of the floor and packwalk on the
# corpus KEY (made from the corpus arguments that follow, the first being
# the number of files): one more, untimed run of each under the tracer on a
# fresh copy, less a run of the same method over an empty directory, which
# holds what happens once per process (loading, start-up, exit) and
# nothing else. Sets SYSCALLS[KEY.METHOD].
count_syscalls() {
    local key=$1 files=$2
    shift
    [[ -n $TRACER ]] || return 0
    local dir=$SCRATCH/$key.traced empty=$SCRATCH/empty method all none
    for method in floor packwalk; do
        echo "$key: $method under $TRACER, untimed" >&2
        "$CORPUS" make "$empty" "$SEED" 0 0 0 0 || die "cannot make $empty"
        run_under "$method" "$empty" "${TRACE[@]}"
        none=$(traced_calls)
        "$CORPUS" make "$dir" "$SEED" "$@" || die "cannot make the $key corpus"
        run_under "$method" "$dir" "${TRACE[@]}"
        all=$(traced_calls)
        "$CORPUS" check "$dir" "$SEED" "$@" ||
            die "$method changed the $key corpus under $TRACER"
        SYSCALLS[$key.$method]=$(awk -v a="$all" -v b="$none" -v n="$files" \
            'BEGIN { printf "%.1f", (a - b) / n }')
        rm -rf "$dir" "$empty"
    done
}

ROWS=()
# Adds a table row: corpus label, method, then median, fastest and slowest
# wall time, the two ratios to the floor, processor seconds, peak KiB,
# system calls per file and processor milliseconds per entry (these two
# only where they were measured).
add_row() {
    local mib
    mib=$(awk -v k="$9" 'BEGIN { printf "%.1f", k / 1024 }')
    ROWS+=("$(printf '%-30s %-9s %8.3f %7s %7s %7s %7s %7s %6s %9s %9s' \
        "${@:1:8}" "$mib" "${10}" "${11}" | sed 's/ *$//')")
}

# A / B to three places, or "-" when B is zero (a time too short to show).
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN {
        if (b > 0) printf "%.3f", a / b; else printf "-" }'
}
fastest() { printf '%s\n' "$@" | sort -g | head -n 1; }
slowest() { printf '%s\n' "$@" | sort -g | tail -n 1; }

declare -A MED_WALL MIN_WALL MAX_WALL MED_PEAK MED_CPU MIN_CPU
# Measures every method on one corpus, RUNS times each. The methods take
# turns, starting each round with the next one, so that neither drift of
# the machine nor the work one method leaves to the next favours one.
bench_corpus() {
    local key=$1
    shift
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
        MAX_WALL[$key.$method]=$(slowest ${walls[$method]})
        # shellcheck disable=SC2086
        MED_PEAK[$key.$method]=$(median ${peaks[$method]})
        # shellcheck disable=SC2086
        MED_CPU[$key.$method]=$(median ${cpus[$method]})
        # Read only through floor_goal's reference (SC2034).
        # shellcheck disable=SC2086,SC2034
        MIN_CPU[$key.$method]=$(fastest ${cpus[$method]})
    done
    rm -rf "$dir"
}

# Adds the rows of corpus KEY, the first labelled LABEL.
corpus_rows() {
    local label=$1 key=$2 method name calls
    for method in floor packwalk cp; do
        name=$method
        [[ $method == cp ]] && name="cp loop"
        calls=
        [[ $key == small ]] && calls=${SYSCALLS[$key.$method]:--}
        add_row "$label" "$name" "${MED_WALL[$key.$method]}" \
            "${MIN_WALL[$key.$method]}" "${MAX_WALL[$key.$method]}" \
            "$(ratio "${MED_WALL[$key.$method]}" "${MED_WALL[$key.floor]}")" \
            "$(ratio "${MIN_WALL[$key.$method]}" "${MIN_WALL[$key.floor]}")" \
            "${MED_CPU[$key.$method]}" "${MED_PEAK[$key.$method]}" "$calls" ""
        label=""
    done
}

bench_corpus small "${SMALL[@]}"
count_syscalls small "${SMALL[@]}"
corpus_rows "small: ${SMALL[0]} x 1-64 KiB" small
bench_corpus large "${LARGE[@]}"
corpus_rows "large: ${LARGE[0]} x $((LARGE[2] >> 20)) MiB" large

# Peak memory and processor time per entry against the size of one
# directory: one run each, since memory does not vary from run to run.
declare -A DIR_PEAK DIR_WALL DIR_CPU
for n in "${DIR_SIZES[@]}"; do
    dir=$SCRATCH/flat$n
    "$CORPUS" make "$dir" "$SEED" "$n" 0 0 4096 || die "cannot make $dir"
    label="one directory, $n entries"
    for method in floor packwalk; do
        echo "flat $n: $method" >&2
        run_method "$method" "$dir"
        "$CORPUS" check "$dir" "$SEED" "$n" 0 0 4096 ||
            die "$method changed the corpus of $n entries"
        DIR_PEAK[$n.$method]=$PEAK
        DIR_WALL[$n.$method]=$WALL
        DIR_CPU[$n.$method]=$CPU
        add_row "$label" "$method" "$WALL" "$WALL" "$WALL" - - "$CPU" "$PEAK" \
            "" "$(awk -v c="$CPU" -v n="$n" 'BEGIN { printf "%.4f", c * 1000 / n }')"
        label=""
    done
    rm -rf "$dir"
done

# Prints one goal and whether it was met: description, value, limit. A
# value that is not a number was not measured.
goal() {
    awk -v d="$1" -v v="$2" -v l="$3" 'BEGIN {
        if (v !~ /^[0-9]+(\.[0-9]*)?$/) printf "  %-54s %8s    %-7s not measured\n", d, "-", l
        else if (v <= l) printf "  %-54s %8.3f <= %-7s met\n", d, v, l
        else printf "  %-54s %8.3f >  %-7s MISSED by %.1f%%\n", d, v, l,
            (v / l - 1) * 100 }'
}

# Reports packwalk / floor of one figure on one corpus as a goal: the
# corpus, the name of the figure's array, the limit, what the figure is.
floor_goal() {
    local -n figure=$2
    goal "$1: packwalk / floor, $4" \
        "$(ratio "${figure[$1.packwalk]}" "${figure[$1.floor]}")" "$3"
}

small_files=${SMALL[0]}
echo
echo "packwalk benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')$( ((SMOKE)) && echo ', SMOKE corpora')"
echo "machine: $(machine_line "$SCRATCH_PARENT")$( ((RAM)) && echo ' (an image in /dev/shm on a loop device)')"
echo "seed $SEED; $RUNS run(s) per method, methods in turn; peak is the median;"
echo "one run per directory size; $CACHE;"
echo "cpu = user + system time, peak = largest resident set, both of the process"
echo "tree (wait4 rusage); cpu ms / entry = cpu s * 1000 / entries;"
if [[ -n $TRACER ]]; then
    echo "syscalls / file = system calls of the process tree in one more, untimed"
    echo "run under $TRACER on a fresh copy of the small corpus, futex left out,"
    echo "less those of a run over an empty directory (what happens once per"
    echo "process), divided by its $small_files plain files; packwalk verifies, as always;"
else
    echo "syscalls / file: not counted, neither strace nor perf trace works here"
    echo "(apt-get install strace);"
fi
echo "cp loop = cp -a --reflink=never + mv per file, then one sync -f"
echo
printf '%-30s %-9s %8s %7s %7s %7s %7s %7s %6s %9s %9s\n' "" "" "wall s" "" "" \
    "/ floor" "" "cpu s" "peak" "syscalls" "cpu ms"
printf '%-30s %-9s %8s %7s %7s %7s %7s %7s %6s %9s %9s\n' corpus method median fastest \
    slowest median fastest median MiB "/ file" "/ entry"
printf '%s\n' "${ROWS[@]}"
echo
first=${DIR_SIZES[0]} last=${DIR_SIZES[-1]}
echo "goals (reported, not enforced):"
floor_goal small MED_WALL 1.05 "wall, medians"
floor_goal small MIN_WALL 1.05 "wall, fastest runs"
floor_goal small MED_CPU 1.05 "cpu, medians"
floor_goal small MIN_CPU 1.05 "cpu, least of the runs"
floor_goal large MED_WALL 1.02 "wall, medians"
floor_goal large MIN_WALL 1.02 "wall, fastest runs"
goal "one directory of $last entries: packwalk / floor, wall" \
    "$(ratio "${DIR_WALL[$last.packwalk]}" "${DIR_WALL[$last.floor]}")" 1.05
# Flat means no more than 20% dearer per entry in the largest directory
# than in the smallest: the cost that grows with the directory is what
# the goal is about; cheaper is not a miss.
awk -v a="${DIR_CPU[$first.packwalk]}" -v b="${DIR_CPU[$last.packwalk]}" \
    -v f="$first" -v l="$last" 'BEGIN {
    x = a * 1000 / f; y = b * 1000 / l
    printf "  packwalk cpu per entry, %d -> %d entries: %.4f -> %.4f ms (flat within 20%%): ",
        f, l, x, y
    if (x <= 0) { print "not measured"; exit }
    r = sprintf("%.3f", y / x) + 0
    if (r <= 1.2) printf "x%.3f, met\n", r
    else printf "x%.3f, MISSED by %.1f%%\n", r, (r / 1.2 - 1) * 100 }'
goal "large: packwalk peak MiB" \
    "$(awk -v k="${MED_PEAK[large.packwalk]}" 'BEGIN { print k / 1024 }')" 4
goal "small: packwalk system calls per plain file" "${SYSCALLS[small.packwalk]:--}" 30
goal "small: packwalk / cp loop" "$(ratio "${MED_WALL[small.packwalk]}" "${MED_WALL[small.cp]}")" 1.00
echo "  packwalk peak, one directory of $first -> $last entries:" \
    "$(awk -v a="${DIR_PEAK[$first.packwalk]}" -v b="${DIR_PEAK[$last.packwalk]}" \
        'BEGIN { printf "%.1f -> %.1f MiB", a / 1024, b / 1024 }')"
