# Shared by the benchmark scripts in this directory; sourced, not run.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$BENCH_DIR")

die() {
    echo "$(basename "$0"): $*" >&2
    exit 1
}

SCRATCH_PARENT=/tmp
BUILD_DIR=
PACKWALK_GIVEN=
RAM=0
# Takes an option that the benchmarks here share, $1 (with its value $2):
#   --scratch DIR    where the scratch files go (default /tmp)
#   --build-dir DIR  build there instead of with the `default` preset
#   --packwalk P     measure the binary P instead of the one just built
#   --ram            scratch files on an ext4 image held in memory (below)
# Sets OPTION_WORDS to the number of words taken; returns 1 for any other
# option.
common_option() {
    OPTION_WORDS=2
    case $1 in
    --ram) RAM=1 OPTION_WORDS=1 ;;
    --scratch) SCRATCH_PARENT=${2:?"$1 wants a value"} ;;
    --build-dir) BUILD_DIR=${2:?"$1 wants a value"} ;;
    --packwalk) PACKWALK_GIVEN=${2:?"$1 wants a value"} ;;
    *) return 1 ;;
    esac
}

# Makes the scratch directory SCRATCH, named after $1, on an image of $2
# in memory when --ram was given, and removes all of it at exit.
make_scratch() {
    trap scratch_cleanup EXIT
    ((RAM == 0)) || ram_image_start "$2"
    SCRATCH=$(mktemp -d "$SCRATCH_PARENT/packwalk-$1.XXXXXX")
}
SCRATCH=
scratch_cleanup() {
    detach || true
    [[ -z $SCRATCH ]] || rm -rf "$SCRATCH"
    ram_image_stop
}

# Builds packwalk and the benchmark helpers: with the `default` preset, or
# in BUILD_DIR when one was chosen (configured as it is when it already is,
# so that a build tree of another preset keeps its settings). Sets BUILD
# and PACKWALK.
build_tools() {
    local log
    log=$(mktemp)
    if [[ -z $BUILD_DIR ]]; then
        BUILD=$REPO_DIR/build
        (cd "$REPO_DIR" && cmake --preset default) >"$log" 2>&1 ||
            { cat "$log" >&2; die "configure failed"; }
    else
        BUILD=$BUILD_DIR
        [[ -f $BUILD/CMakeCache.txt ]] ||
            cmake -S "$REPO_DIR" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                >"$log" 2>&1 || { cat "$log" >&2; die "configure failed"; }
    fi
    cmake --build "$BUILD" -j "$(nproc)" --target packwalk bench_floor \
        bench_corpus bench_measure bench_extents bench_tree bench_locks >"$log" 2>&1 ||
        { cat "$log" >&2; die "build failed"; }
    rm -f "$log"
    PACKWALK=$BUILD/packwalk
    [[ -z $PACKWALK_GIVEN ]] || PACKWALK=$(realpath "$PACKWALK_GIVEN")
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

# Mounts the image $1 (of any file system that mount recognises) on $2
# through a new loop device (further arguments go to losetup); sets LOOP
# and LOOP_MNT. Returns 1 when no loop device can be had.
LOOP=
LOOP_MNT=
attach_image() {
    local img=$1 mnt=$2
    shift 2
    LOOP=$(losetup --find --show "$@" "$img") || { LOOP= && return 1; }
    LOOP_MNT=$mnt
    mount "$LOOP" "$mnt"
}

# Unmounts and frees what attach_image set up, if anything.
detach() {
    [[ -n $LOOP ]] || return 0
    mountpoint -q "$LOOP_MNT" && umount "$LOOP_MNT"
    losetup -d "$LOOP"
    LOOP=
}

# Puts the scratch directory on a fresh ext4 image of SIZE held in memory
# (/dev/shm), mounted through a loop device: ext4 does all its work, but no
# device latency comes into the figures. Needs root.
RAM_IMAGE=
ram_image_start() {
    ((EUID == 0)) || die "--ram needs root"
    [[ -z $RAM_IMAGE ]] || return 0
    RAM_IMAGE=$(mktemp /dev/shm/packwalk-bench.XXXXXX)
    truncate -s "$1" "$RAM_IMAGE"
    mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$RAM_IMAGE"
    mkdir "$RAM_IMAGE.mnt"
    attach_image "$RAM_IMAGE" "$RAM_IMAGE.mnt" || die "no loop device for --ram"
    SCRATCH_PARENT=$RAM_IMAGE.mnt
}

ram_image_stop() {
    [[ -n $RAM_IMAGE ]] || return 0
    detach || true
    rm -rf "$RAM_IMAGE" "$RAM_IMAGE.mnt"
    RAM_IMAGE=
}
