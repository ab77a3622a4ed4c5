#!/bin/bash
# Shows what a rewrite does to fragmentation, beside e4defrag and a cp+mv
# loop, on ext4 images made for the purpose (needs root and a loop device;
# skips with a message otherwise):
#   hard  free space scarce and in small holes, as on a full, aged disk;
#   easy  the same files, with the free space to lay each out in one run.
# Each method works on its own identical copy of an image. Printed per
# method: extents of the files before and after, how many files reach the
# least extents possible (one per 128 MiB), and the sequential read
# throughput of the files with the page cache dropped. Goals are reported,
# not enforced: the exit status is nonzero only when something broke
# (packwalk failed, or a file's contents changed).
#
#   bench/defrag.sh [--smoke] [--scratch DIR] [--build-dir DIR] [--packwalk P]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SMOKE=0
while (($#)); do
    case $1 in
    --smoke) SMOKE=1 ;;
    *)
        common_option "$@" || die "unknown option $1 (see the top of $0)"
        shift $((OPTION_WORDS - 1))
        ;;
    esac
    shift
done

((RAM == 0)) || die "--ram does not apply: the images are what is measured"

skip() {
    echo "defrag benchmark skipped: $*"
    exit 0
}
((EUID == 0)) || skip "it needs root (loop devices, mount, drop_caches)"
for tool in mkfs.ext4 e4defrag losetup mount e2freefrag sha256sum; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# Image geometry: size, chunk of fragmentation, target file sizes, and for
# the hard image the free space left at the end.
if ((SMOKE)); then
    IMAGE_MIB=(64 96)
    CHUNK=$((32 << 10))
    SIZES=($(for i in 1 2 3 4 5 6; do echo $((512 << 10)); done))
    BIG=$((4 << 20))
    KEEP=$((3 << 20))
else
    IMAGE_MIB=(1024 2048)
    CHUNK=$((256 << 10))
    SIZES=($(for i in $(seq 24); do echo $((8 << 20)); done))
    BIG=$((320 << 20))
    KEEP=$((48 << 20))
fi

build_tools
make_scratch defrag -
MNT=$SCRATCH/mnt
mkdir "$MNT"

# Mounts the image $1 on $MNT through a loop device that bypasses the
# page cache of the image file, so that reads reach the layout.
attach() {
    attach_image "$1" "$MNT" --direct-io=on || skip "no loop device available"
}

# Makes the image $1 of kind $2 (hard or easy).
make_image() {
    local img=$1 kind=$2 mib=${IMAGE_MIB[0]}
    local -a sizes=("${SIZES[@]}")
    if [[ $kind == easy ]]; then
        mib=${IMAGE_MIB[1]}
        sizes+=("$BIG")
    fi
    truncate -s "${mib}M" "$img"
    mkfs.ext4 -q -F -b 4096 -m 0 -E lazy_itable_init=0,lazy_journal_init=0 \
        "$img"
    attach "$img"
    mkdir "$MNT/data" "$MNT/fill"
    "$BUILD/bench/bench_fragment" "$MNT/data" "$MNT/fill" "$CHUNK" \
        "${sizes[@]}" || die "cannot fragment the $kind image"
    if [[ $kind == hard ]]; then
        # Every other filler goes, and then the large free runs are taken,
        # so what stays free is the holes between fragments.
        find "$MNT/fill" -name 'f*[13579].dat' -delete
        sync -f "$MNT"
        local avail
        avail=$(df -B1 --output=avail "$MNT" | tail -n 1)
        ((avail > KEEP)) || die "the hard image is too small"
        fallocate -l $((avail - KEEP)) "$MNT/fill/rest.dat"
    else
        rm -rf "$MNT/fill"
    fi
    sync -f "$MNT"
    detach
}

# Prints "EXTENTS FILES_AT_LEAST_EXTENTS" of the files under $MNT/data.
count_extents() {
    "$BUILD/bench/bench_extents" "$MNT"/data/*.dat | awk '
        $1 == "total" { total = $2; next }
        { if ($1 <= int(($2 + 134217727) / 134217728)) ideal++ }
        END { print total, ideal + 0 }'
}

# Prints the sequential read throughput of the files, cold, in MiB/s.
read_speed() {
    local bytes
    bytes=$(du -cb "$MNT"/data/*.dat | tail -n 1 | cut -f 1)
    drop_caches
    "$BUILD/bench/bench_measure" "$SCRATCH/read" cat "$MNT"/data/*.dat \
        >/dev/null
    awk -v b="$bytes" '{ printf "%.0f", b / 1048576 / $1 }' "$SCRATCH/read"
}

# Prints one line of the free space: how much, in how many runs, the
# largest.
free_space() {
    e2freefrag "$LOOP" | awk '
        /^Free blocks/ { free = $3 }
        /^Max. free extent/ { max = $4 $5 }
        /^Num. free extent/ { n = $4 }
        END { printf "%d free blocks in %d runs, largest %s", free, n, max }'
}

ROWS=()
declare -A AFTER IDEAL_AFTER FILES FREE
for kind in hard easy; do
    base=$SCRATCH/$kind.img
    echo "making the $kind image" >&2
    make_image "$base" "$kind"
    attach "$base"
    (cd "$MNT/data" && sha256sum -- *.dat) >"$SCRATCH/$kind.sums"
    read -r before ideal_before < <(count_extents)
    FILES[$kind]=$(wc -l <"$SCRATCH/$kind.sums")
    speed_before=$(read_speed)
    FREE[$kind]=$(free_space)
    detach
    for method in packwalk e4defrag cp; do
        echo "$kind image: $method" >&2
        img=$SCRATCH/$kind.$method.img
        cp --sparse=always "$base" "$img"
        attach "$img"
        case $method in
        packwalk) cmd=("$PACKWALK" "$MNT/data/" -s) ;;
        e4defrag) cmd=(e4defrag "$MNT/data") ;;
        cp) cmd=(bash "$BENCH_DIR/cp_loop.sh" "$MNT/data") ;;
        esac
        drop_caches
        status=0
        "$BUILD/bench/bench_measure" "$SCRATCH/run" "${cmd[@]}" \
            >"$SCRATCH/log" 2>&1 || status=$?
        if ((status != 0)); then
            tail -n 20 "$SCRATCH/log" >&2
            [[ $method == packwalk ]] && die "packwalk failed on the $kind image"
        fi
        sync -f "$MNT"
        (cd "$MNT/data" && sha256sum --quiet -c "$SCRATCH/$kind.sums") ||
            die "$method changed files on the $kind image"
        read -r after ideal_after < <(count_extents)
        AFTER[$kind.$method]=$after
        IDEAL_AFTER[$kind.$method]=$ideal_after
        name=$method
        [[ $method == cp ]] && name="cp loop"
        ((status == 0)) || name="$name (exit $status)"
        ROWS+=("$(printf '%-5s %-16s %8.2f %8d %8d %5d/%-3d %5d/%-3d %8d %8d' \
            "$kind" "$name" "$(cut -d ' ' -f 1 "$SCRATCH/run")" \
            "$before" "$after" "$ideal_before" "${FILES[$kind]}" \
            "$ideal_after" "${FILES[$kind]}" "$speed_before" "$(read_speed)")")
        detach
        rm -f "$img"
    done
    rm -f "$base"
done

goal_line() {
    printf '  %-58s %s\n' "$1" "$2"
}

echo
echo "packwalk defragmentation, $(date -u '+%Y-%m-%d %H:%M UTC')$( ((SMOKE)) && echo ', SMOKE images')"
echo "machine: $(machine_line "$SCRATCH_PARENT")"
echo "ext4 images on loop devices (direct I/O), 4 KiB blocks; files fragmented"
echo "by growing in turns of $((CHUNK >> 10)) KiB between flushed fillers."
echo "hard: ${IMAGE_MIB[0]} MiB, ${#SIZES[@]} files, every other filler freed," \
    "the rest filled up to $((KEEP >> 20)) MiB free: ${FREE[hard]}"
echo "easy: ${IMAGE_MIB[1]} MiB, the same files and one of $((BIG >> 20)) MiB," \
    "all fillers freed: ${FREE[easy]}"
echo "least = files with at most one extent per 128 MiB; read = cat of all"
echo "files, page cache dropped, before and after"
echo
printf '%-5s %-16s %8s %17s %19s %17s\n' "" "" "" "extents" "least" \
    "read MiB/s"
printf '%-5s %-16s %8s %8s %8s %9s %9s %8s %8s\n' image method "wall s" \
    before after before after before after
printf '%s\n' "${ROWS[@]}"
echo
echo "goals (reported, not enforced):"
pw=${AFTER[hard.packwalk]} e4=${AFTER[hard.e4defrag]}
goal_line "hard: packwalk extents <= half of e4defrag's ($pw vs $e4)" \
    "$( ((pw * 2 <= e4)) && echo met || echo "MISSED: $pw > $((e4 / 2))")"
least=${IDEAL_AFTER[easy.packwalk]} files=${FILES[easy]}
goal_line "easy: every file at one extent per 128 MiB ($least of $files)" \
    "$( ((least == files)) && echo met || echo "MISSED by $((files - least)) files")"
