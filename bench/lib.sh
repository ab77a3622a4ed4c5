# Shared by the benchmark scripts in this directory; sourced, not run.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$BENCH_DIR")

die() {
    echo "$(basename "$0"): $*" >&2
    exit 1
}

# Builds packwalk and the benchmark helpers: with the `default` preset, or
# in BUILD_DIR when one was chosen. Sets BUILD and PACKWALK.
build_tools() {
    local log
    log=$(mktemp)
    if [[ -n ${BUILD_DIR:-} ]]; then
        BUILD=$BUILD_DIR
        cmake -S "$REPO_DIR" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            >"$log" 2>&1 || { cat "$log" >&2; die "configure failed"; }
    else
        BUILD=$REPO_DIR/build
        (cd "$REPO_DIR" && cmake --preset default) >"$log" 2>&1 ||
            { cat "$log" >&2; die "configure failed"; }
    fi
    cmake --build "$BUILD" -j "$(nproc)" --target packwalk bench_floor \
        bench_corpus bench_measure bench_extents bench_fragment >"$log" 2>&1 ||
        { cat "$log" >&2; die "build failed"; }
    rm -f "$log"
    PACKWALK=$BUILD/packwalk
}

# Writes back and drops the page cache when we may (root); returns 1 when
# we may not.
drop_caches() {
    sync
    [[ -w /proc/sys/vm/drop_caches ]] || return 1
    echo 3 >/proc/sys/vm/drop_caches
}

# One line naming the machine: cores, memory, kernel, and the file system
# type of the directory given.
machine_line() {
    local mem
    mem=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
    echo "$(nproc) cores, $mem memory, Linux $(uname -r)," \
        "$(findmnt -n -o FSTYPE -T "$1" || stat -f -c %T "$1") under $1"
}

# The median of the numbers given.
median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
