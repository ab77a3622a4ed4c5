#!/bin/bash
# Times packwalk against the least work a durable, verified rewrite needs
# (bench_floor) and against a cp+mv loop, on corpora made from a fixed
# seed, and prints one table with every goal beside its figure. Timings are
# hyperfine's (one run per call, so that the methods can take turns;
# warm-up runs; the page cache dropped before every run by its --prepare);
# what hyperfine cannot measure is measured here: peak memory (bench_measure
# around the timed command, which adds one fork and exec to every method
# alike), system calls per file (one more, untimed run under strace or perf
# trace) and the processor time per file with 10,000 unrelated locks held
# on the machine by a helper process (bench_locks) against none. Goals are
# reported, not enforced: the exit status is nonzero only when something
# broke (a build, a run, or a corpus that came out of a rewrite different
# from what went in; see between.sh).
#
#   bench/run.sh [--smoke] [--runs N] [--warmup N] [--scratch DIR]
#                [--build-dir DIR] [--packwalk P] [--ram]
#
#   --smoke        tiny corpora, one run each and no warm-up: a check that
#                  the benchmark still works, in seconds
#   --runs N       timed runs per figure, of which the median is shown
#                  (default 5)
#   --warmup N     untimed runs of each method before its first timed run
#                  on a corpus (default 1)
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
WARMUP=1
SEED=1
while (($#)); do
    case $1 in
    --smoke) SMOKE=1 RUNS=1 WARMUP=0 ;;
    --runs) RUNS=$2; shift ;;
    --warmup) WARMUP=$2; shift ;;
    *)
        common_option "$@" || die "unknown option $1 (see the top of $0)"
        shift $((OPTION_WORDS - 1))
        ;;
    esac
    shift
done
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive number"
[[ $WARMUP =~ ^[0-9]+$ ]] || die "--warmup wants a number"
command -v hyperfine >/dev/null ||
    die "hyperfine is not installed (apt-get install hyperfine)"

# Corpora: FILES DIRS MIN_BYTES MAX_BYTES (bench_corpus's arguments).
if ((SMOKE)); then
    SMALL=(300 10 1024 65536)
    LARGE=(2 0 $((8 << 20)) $((8 << 20)))
    DIR_SIZES=(100 1000)
    LOCKED=(200 4 1024 65536)
else
    SMALL=(10000 100 1024 65536)
    LARGE=(4 0 $((256 << 20)) $((256 << 20)))
    DIR_SIZES=(1000 10000 100000)
    LOCKED=(2000 20 1024 65536)
fi
# The locks held meanwhile: byte-range locks, flock locks.
LOCKS=(5000 5000)

build_tools
make_scratch bench "$( ((SMOKE)) && echo 512M || echo 4G)"
CORPUS=$BUILD/bench/bench_corpus
LOCK_PID=
trap 'stop_locks; scratch_cleanup' EXIT

if [[ -w /proc/sys/vm/drop_caches ]]; then
    CACHE="page cache dropped before every run (sync; echo 3 > /proc/sys/vm/drop_caches)"
else
    CACHE="page cache NOT dropped (not root): runs start warm"
fi

# The command of METHOD over DIR, in CMD.
method_command() {
    case $1 in
    packwalk) CMD=("$PACKWALK" "$2/" -s) ;;
    floor) CMD=("$BUILD/bench/bench_floor" "$2") ;;
    cp) CMD=(bash "$BENCH_DIR/cp_loop.sh" "$2") ;;
    esac
}

# The words given, quoted for hyperfine, which splits its commands as a
# shell would but runs them without one.
words() { printf '%q ' "$@"; }

# Times METHOD over DIR once with hyperfine, after WARMUP untimed runs;
# the words after WARMUP are the corpus's arguments (FILES first). Sets
# WALL and CPU (seconds) and PEAK (KiB) of the timed run. Every run, the
# warm-up ones too, is checked (between.sh).
timed() {
    local method=$1 dir=$2 warmup=$3 state=$SCRATCH/state
    shift 3
    rm -rf "$state"
    mkdir "$state"
    method_command "$method" "$dir"
    local -a run=("$BUILD/bench/bench_measure" "$state/result"
        --log "$state/out" "${CMD[@]}")
    local -a between=(bash "$BENCH_DIR/between.sh" "$state" "$method" "$dir"
        "$CORPUS" "$SEED" "$@")
    if ! hyperfine -N --style none --runs 1 --warmup "$warmup" \
        --prepare "$(words "${between[@]}")" --export-csv "$state/csv" \
        --command-name "$method" -- "$(words "${run[@]}")" \
        >"$state/log" 2>&1; then
        cat "$state/failed" "$state/log" >&2 2>/dev/null || true
        tail -n 20 "$state/out" >&2 2>/dev/null || true
        die "$method failed on $dir"
    fi
    read -r _ PEAK _ <"$state/result"
    "${between[@]}" --last || die "$method failed on $dir"
    local user system
    IFS=, read -r _ WALL _ _ user system _ < <(tail -n 1 "$state/csv")
    CPU=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.3f", u + s }')
    WALL=$(awk -v w="$WALL" 'BEGIN { printf "%.3f", w }')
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

# Runs METHOD over DIR once under the tracer, untimed, checked as the
# timed runs are; the words after DIR are the corpus's arguments.
traced() {
    local method=$1 dir=$2 state=$SCRATCH/traced
    shift 2
    rm -rf "$state"
    mkdir "$state"
    method_command "$method" "$dir"
    local -a between=(bash "$BENCH_DIR/between.sh" "$state" "$method" "$dir"
        "$CORPUS" "$SEED" "$@")
    "${between[@]}" || die "cannot prepare $dir"
    # perf trace exits 0 whatever its command did: between.sh checks the
    # status that bench_measure recorded.
    "${TRACE[@]}" "$BUILD/bench/bench_measure" "$state/result" \
        --log "$state/out" "${CMD[@]}" >"$state/log" 2>&1 || true
    "${between[@]}" --last || {
        tail -n 20 "$state/log" >&2
        die "$method failed on $dir under $TRACER"
    }
}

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
        traced "$method" "$empty" 0 0 0 0
        none=$(traced_calls)
        "$CORPUS" make "$dir" "$SEED" "$@" || die "cannot make the $key corpus"
        traced "$method" "$dir" "$@"
        all=$(traced_calls)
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
# Records the runs of KEY (figures in $2, $3, $4: wall, peak, cpu lists).
summarize() {
    # shellcheck disable=SC2086
    {
        MED_WALL[$1]=$(median $2)
        MIN_WALL[$1]=$(fastest $2)
        MAX_WALL[$1]=$(slowest $2)
        MED_PEAK[$1]=$(median $3)
        MED_CPU[$1]=$(median $4)
        MIN_CPU[$1]=$(fastest $4)
    }
}

# Runs each variant given after KEY RUNS times, the variants taking turns
# and each round starting with the next one, so that neither drift of the
# machine nor the work one variant leaves to the next favours one. A run is
# `run_variant VARIANT WARMUP`, defined by the caller, which sets WALL, PEAK
# and CPU. Records KEY.VARIANT.
take_turns() {
    local key=$1
    shift
    local -a variants=("$@")
    local -A walls peaks cpus
    local run i variant warmup n=${#variants[@]}
    for ((run = 0; run < RUNS; run++)); do
        for ((i = 0; i < n; i++)); do
            variant=${variants[(run + i) % n]}
            warmup=$( ((run == 0)) && echo "$WARMUP" || echo 0)
            echo "$key: $variant, run $((run + 1)) of $RUNS" >&2
            run_variant "$variant" "$warmup"
            walls[$variant]+=" $WALL"
            peaks[$variant]+=" $PEAK"
            cpus[$variant]+=" $CPU"
        done
    done
    for variant in "${variants[@]}"; do
        summarize "$key.$variant" "${walls[$variant]}" "${peaks[$variant]}" \
            "${cpus[$variant]}"
    done
}

# Measures every method on one corpus.
bench_corpus() {
    local key=$1
    shift
    local dir=$SCRATCH/$key
    local -a layout=("$@")
    "$CORPUS" make "$dir" "$SEED" "$@" || die "cannot make the $key corpus"
    run_variant() { timed "$1" "$dir" "$2" "${layout[@]}"; }
    take_turns "$key" floor packwalk cp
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

# The lock holder: started with the number of each kind of lock, stopped
# by its process ID. HELD is the number of lines in /proc/locks meanwhile.
start_locks() {
    local dir=$SCRATCH/locks ready=$SCRATCH/locks.ready i
    mkdir -p "$dir"
    rm -f "$ready"
    "$BUILD/bench/bench_locks" "$dir" "$@" >"$ready" &
    LOCK_PID=$!
    for ((i = 0; i < 1200; i++)); do
        grep -q ready "$ready" && break
        kill -0 "$LOCK_PID" 2>/dev/null || die "the lock holder failed"
        sleep 0.1
    done
    grep -q ready "$ready" || die "the lock holder is not ready after 2 minutes"
    HELD=$(wc -l </proc/locks)
}
stop_locks() {
    [[ -n $LOCK_PID ]] || return 0
    kill "$LOCK_PID" 2>/dev/null || true
    wait "$LOCK_PID" 2>/dev/null || true
    LOCK_PID=
}

# Processor time per file of packwalk over the LOCKED corpus with the locks
# held and without.
measure_locks() {
    local dir=$SCRATCH/locked
    "$CORPUS" make "$dir" "$SEED" "${LOCKED[@]}" || die "cannot make $dir"
    run_variant() {
        [[ $1 == none ]] || start_locks "${LOCKS[@]}"
        timed packwalk "$dir" "$2" "${LOCKED[@]}"
        stop_locks
    }
    take_turns locks none held
    rm -rf "$dir" "$SCRATCH/locks"
}

bench_corpus small "${SMALL[@]}"
count_syscalls small "${SMALL[@]}"
corpus_rows "small: ${SMALL[0]} x 1-64 KiB" small
bench_corpus large "${LARGE[@]}"
corpus_rows "large: ${LARGE[0]} x $((LARGE[2] >> 20)) MiB" large

# Peak memory and processor time per entry against the size of one
# directory. Two runs of each, the second round in the other order: a
# single run of each showed the one that ran second on the disk up to half
# as slow again, while runs that took turns came out even (the time of
# both goes to waiting for the journal's commits).
FLAT_RUNS=$( ((SMOKE)) && echo 1 || echo 2)
for n in "${DIR_SIZES[@]}"; do
    dir=$SCRATCH/flat$n
    "$CORPUS" make "$dir" "$SEED" "$n" 0 0 4096 || die "cannot make $dir"
    # take_turns has an n of its own, which the call would see.
    flat_files=$n
    run_variant() { timed "$1" "$dir" 0 "$flat_files" 0 0 4096; }
    RUNS=$FLAT_RUNS take_turns "flat$n" floor packwalk
    label="one directory, $n entries"
    for method in floor packwalk; do
        key=flat$n.$method
        add_row "$label" "$method" "${MED_WALL[$key]}" "${MIN_WALL[$key]}" \
            "${MAX_WALL[$key]}" - - "${MED_CPU[$key]}" "${MED_PEAK[$key]}" \
            "" "$(awk -v c="${MED_CPU[$key]}" -v n="$n" \
                'BEGIN { printf "%.4f", c * 1000 / n }')"
        label=""
    done
    rm -rf "$dir"
done

HELD=-
measure_locks
locks_label="${LOCKED[0]} x 1-64 KiB,"
for state in none held; do
    key=locks.$state
    label="$locks_label no locks"
    [[ $state == none ]] ||
        label="$locks_label $((LOCKS[0] + LOCKS[1])) locks"
    add_row "$label" packwalk "${MED_WALL[$key]}" "${MIN_WALL[$key]}" \
        "${MAX_WALL[$key]}" - - "${MED_CPU[$key]}" "${MED_PEAK[$key]}" "" \
        "$(awk -v c="${MED_CPU[$key]}" -v n="${LOCKED[0]}" \
            'BEGIN { printf "%.4f", c * 1000 / n }')"
done

# Prints one goal and whether it was met: description, value, limit. A
# value that is not a number was not measured; the fourth word, if any,
# says why.
goal() {
    awk -v d="$1" -v v="$2" -v l="$3" -v why="${4:-}" 'BEGIN {
        if (v !~ /^[0-9]+(\.[0-9]*)?$/)
            printf "  %-58s %8s    %-7s not measured%s\n", d, "-", l,
                why == "" ? "" : ": " why
        else if (v <= l) printf "  %-58s %8.3f <= %-7s met\n", d, v, l
        else printf "  %-58s %8.3f >  %-7s MISSED by %.1f%%\n", d, v, l,
            (v / l - 1) * 100 }'
}

# Reports packwalk / floor of one figure on one corpus as a goal: the
# corpus, the name of the figure's array, the limit, what the figure is;
# with a fifth word, the figure belongs to the other medium and is not
# measured in this run, for that reason.
floor_goal() {
    local -n figure=$2
    local value
    value=$(ratio "${figure[$1.packwalk]}" "${figure[$1.floor]}")
    [[ -z ${5:-} ]] || value=-
    goal "$1: packwalk / floor, $4" "$value" "$3" "${5:-}"
}

# The goals of the disk and those held in memory: each run measures one
# medium and shows the other's goals unmeasured.
if ((RAM)); then
    MEDIUM="in memory" ON_DISK="a goal of the disk (run without --ram)" IN_RAM=""
else
    MEDIUM="on the disk" ON_DISK="" IN_RAM="a goal in memory (run with --ram)"
fi

small_files=${SMALL[0]}
echo
echo "packwalk benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')$( ((SMOKE)) && echo ', SMOKE corpora')"
echo "machine: $(machine_line "$SCRATCH_PARENT")$( ((RAM)) && echo ' (an image in /dev/shm on a loop device)')"
echo "seed $SEED; $RUNS timed run(s) per method after $WARMUP warm-up run(s), methods in"
echo "turn, timed by $(hyperfine --version); peak is the median;"
echo "$FLAT_RUNS run(s) per directory size, the second round in the other order; $CACHE;"
echo "cpu = user + system time, peak = largest resident set, both of the process"
echo "tree; cpu ms / entry = cpu s * 1000 / entries (files for the lock rows);"
if [[ -n $TRACER ]]; then
    echo "syscalls / file = system calls of the process tree in one more, untimed"
    echo "run under $TRACER on a fresh copy of the small corpus, futex left out,"
    echo "less those of a run over an empty directory (what happens once per"
    echo "process), divided by its $small_files plain files; packwalk verifies, as always;"
else
    echo "syscalls / file: not counted, neither strace nor perf trace works here"
    echo "(apt-get install strace);"
fi
echo "cp loop = cp -a --reflink=never + mv per file, then one sync -f;"
echo "locks = ${LOCKS[0]} byte-range and ${LOCKS[1]} flock locks held by another process"
echo "on scratch files outside the corpus ($HELD lines in /proc/locks)"
echo
printf '%-30s %-9s %8s %7s %7s %7s %7s %7s %6s %9s %9s\n' "" "" "wall s" "" "" \
    "/ floor" "" "cpu s" "peak" "syscalls" "cpu ms"
printf '%-30s %-9s %8s %7s %7s %7s %7s %7s %6s %9s %9s\n' corpus method median fastest \
    slowest median fastest median MiB "/ file" "/ entry"
printf '%s\n' "${ROWS[@]}"
echo
first=${DIR_SIZES[0]} last=${DIR_SIZES[-1]}
echo "goals (reported, not enforced), this run $MEDIUM:"
floor_goal large MED_WALL 1.02 "wall, medians"
floor_goal large MIN_WALL 1.02 "wall, fastest runs"
floor_goal small MED_WALL 0.90 "wall on the disk, medians" "$ON_DISK"
floor_goal small MIN_WALL 0.90 "wall on the disk, fastest runs" "$ON_DISK"
floor_goal small MED_CPU 1.10 "cpu in memory, medians" "$IN_RAM"
floor_goal small MIN_CPU 1.10 "cpu in memory, least of the runs" "$IN_RAM"
goal "one directory of $last entries: packwalk / floor, wall" \
    "$(ratio "${MED_WALL[flat$last.packwalk]}" "${MED_WALL[flat$last.floor]}")" 1.05
# Flat means no more than 20% dearer per entry in the largest directory
# than in the smallest: the cost that grows with the directory is what
# the goal is about; cheaper is not a miss.
goal "packwalk cpu per entry, $last / $first entries" \
    "$(ratio "$(awk -v c="${MED_CPU[flat$last.packwalk]}" -v n="$last" 'BEGIN { print c / n }')" \
        "$(awk -v c="${MED_CPU[flat$first.packwalk]}" -v n="$first" 'BEGIN { print c / n }')")" 1.20
goal "packwalk cpu per file, $((LOCKS[0] + LOCKS[1])) locks held / none, medians" \
    "$(ratio "${MED_CPU[locks.held]}" "${MED_CPU[locks.none]}")" 1.15
goal "packwalk cpu per file, $((LOCKS[0] + LOCKS[1])) locks held / none, least" \
    "$(ratio "${MIN_CPU[locks.held]}" "${MIN_CPU[locks.none]}")" 1.15
goal "large: packwalk peak MiB" \
    "$(awk -v k="${MED_PEAK[large.packwalk]}" 'BEGIN { print k / 1024 }')" 4
# The largest resident set of packwalk in any run of this benchmark.
# A median of two runs may end in .5, which bash's arithmetic refuses.
exceeds() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
peak=0 where=
for key in small large locks.none locks.held; do
    k=$key.packwalk
    [[ $key != locks.* ]] || k=$key
    exceeds "${MED_PEAK[$k]}" "$peak" && { peak=${MED_PEAK[$k]} where=$key; }
done
for n in "${DIR_SIZES[@]}"; do
    exceeds "${MED_PEAK[flat$n.packwalk]}" "$peak" &&
        { peak=${MED_PEAK[flat$n.packwalk]} where="$n entries"; }
done
goal "packwalk peak MiB, largest of every corpus ($where)" \
    "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" 4
goal "small: packwalk system calls per plain file" "${SYSCALLS[small.packwalk]:--}" 30
goal "small: packwalk / cp loop, wall" "$(ratio "${MED_WALL[small.packwalk]}" "${MED_WALL[small.cp]}")" 1.00
