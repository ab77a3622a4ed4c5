#!/bin/bash
# How the rewrites lay files out on ext4, XFS and btrfs, beside each file
# system's own defragmenter, on identical images held in memory (needs
# root and loop devices; skips with a message otherwise):
#   holes   files that lie in one extent each, and free space broken into
#           64 KiB holes, as on a disk long in use;
#   mixed   files of 64 KiB to 64 MiB, each grown in 64 KiB turns between
#           flushed fillers, every other filler freed and some room left;
#   tidy    a tree whose files lie in one extent each but for one in
#           twenty, which is fragmented, with room to spare;
#   shared  fragmented files, each shared with a reflink copy (XFS) or a
#           snapshot (btrfs) outside the tree.
# On holes and mixed, the ways of asking for a copy's space (bench/layout.cpp)
# are set beside packwalk: which one a file system lays out best.
# Printed per image and method: runs (extents, those that follow each
# other on the disk counted as one) before and after, files made worse,
# files at their best, MiB the device took, the space used afterwards and
# the wall time. Goals are reported, not enforced: the exit status is
# nonzero only when something broke (a file's contents changed, packwalk
# failed).
#
#   bench/layout.sh [--smoke] [--fs "ext4 xfs btrfs"] [--scratch DIR]
#                   [--build-dir DIR] [--packwalk P]
# --fs also takes xfs-noreflink: XFS made without reflink, where a copy
# takes the place of its original by a swap of data forks.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SMOKE=0
FILE_SYSTEMS="ext4 xfs btrfs"
# The images are held in memory unless --scratch says otherwise.
SCRATCH_PARENT=/dev/shm
while (($#)); do
    case $1 in
    --smoke) SMOKE=1 ;;
    --fs)
        FILE_SYSTEMS=${2:?"--fs wants a value"}
        shift
        ;;
    *)
        common_option "$@" || die "unknown option $1 (see the top of $0)"
        shift $((OPTION_WORDS - 1))
        ;;
    esac
    shift
done

skip() {
    echo "layout benchmark skipped: $*"
    exit 0
}
((EUID == 0)) || skip "it needs root (loop devices, mount)"
for tool in losetup mount sha256sum; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done

MIB=$((1 << 20))
if ((SMOKE)); then
    IMAGE_MIB=320
    HOLES_SIZES="1 2 3 4"
    MIXED_SIZES="64k 256k 1m 4m"
    TIDY_FILES=40
    TIDY_MIB=1
    SHARED_FILES=3
else
    IMAGE_MIB=1024
    # 30 files of 1 to 13 MiB, some 210 MiB in all.
    HOLES_SIZES=$(for i in $(seq 0 29); do echo $((1 + i * 12 / 29)); done)
    MIXED_SIZES="64k 64k 64k 64k 256k 256k 256k 1m 1m 1m 4m 4m 16m 16m 64m"
    TIDY_FILES=300
    TIDY_MIB=2
    SHARED_FILES=20
fi

build_tools
cmake --build "$BUILD" --target bench_layout >/dev/null ||
    die "cannot build bench_layout"
HELPER=$BUILD/bench/bench_layout
FRAGMENT=$BUILD/bench/bench_fragment
make_scratch layout -
MNT=$SCRATCH/mnt
mkdir "$MNT"

# Mounts image $1 of type $2 at $MNT; sets LOOP.
mount_image() {
    LOOP=$(losetup --find --show "$1") || skip "no loop device to be had"
    LOOP_MNT=$MNT
    mount -t "$2" "$LOOP" "$MNT"
}

unmount_image() {
    sync -f "$MNT"
    detach
}

mkfs_for() {
    case $1 in
    ext4) mkfs.ext4 -q -F -m 0 -E lazy_itable_init=0,lazy_journal_init=0 "$2" ;;
    xfs) mkfs.xfs -q -f "$2" ;;
    xfs-noreflink) mkfs.xfs -q -f -m reflink=0 "$2" ;;
    btrfs) mkfs.btrfs -q -f "$2" >/dev/null ;;
    esac
}

sectors_written() { awk '{ print $7 }' "/sys/block/$(basename "$LOOP")/stat"; }

# Writes a file $1 of $2 MiB (or a size with a suffix) of data that does
# not compress.
put_file() {
    head -c "$2" /dev/urandom >"$1"
}

# Makes the image of scenario $2 for file system $1 at $3.
make_image() {
    local fs=$1 kind=$2 img=$3 i
    truncate -s "${IMAGE_MIB}M" "$img"
    mkfs_for "$fs" "$img"
    mount_image "$img" "${fs%-noreflink}"
    mkdir -p "$MNT/data" "$MNT/fill" "$MNT/outside"
    if [[ $fs == btrfs && $kind == shared ]]; then
        rmdir "$MNT/data"
        btrfs -q subvolume create "$MNT/data"
    fi
    case $kind in
    holes)
        i=0
        for size in $HOLES_SIZES; do
            put_file "$MNT/data/f$(printf %03d $i)" "${size}M"
            i=$((i + 1))
        done
        sync -f "$MNT"
        "$HELPER" holes "$MNT/fill" $((64 << 10))
        ;;
    mixed)
        local -a bytes=()
        for size in $MIXED_SIZES; do bytes+=("$(numfmt --from=iec "${size^^}")"); done
        "$FRAGMENT" "$MNT/data" "$MNT/fill" $((64 << 10)) "${bytes[@]}" ||
            die "cannot fragment"
        find "$MNT/fill" -name 'f*[13579].dat' -delete
        sync -f "$MNT"
        # What is left besides the holes: room for the largest file.
        local avail
        avail=$(df -B1 --output=avail "$MNT" | tail -n 1)
        ((avail > 96 * MIB)) || die "the mixed image is too small"
        fallocate -l $((avail - 80 * MIB)) "$MNT/fill/rest.dat"
        ;;
    tidy)
        for ((i = 0; i < TIDY_FILES; i++)); do
            ((i % 20 == 7)) && continue
            mkdir -p "$MNT/data/d$((i / 50))"
            put_file "$MNT/data/d$((i / 50))/f$i" $((TIDY_MIB * MIB))
        done
        mkdir "$MNT/data/frag"
        local -a frag=()
        for ((i = 0; i < TIDY_FILES / 20; i++)); do frag+=($((TIDY_MIB * MIB))); done
        "$FRAGMENT" "$MNT/data/frag" "$MNT/fill" $((64 << 10)) "${frag[@]}" ||
            die "cannot fragment"
        rm -rf "$MNT/fill"
        ;;
    shared)
        local -a frag=()
        for ((i = 0; i < SHARED_FILES; i++)); do frag+=($((2 * MIB))); done
        "$FRAGMENT" "$MNT/data" "$MNT/fill" $((64 << 10)) "${frag[@]}" ||
            die "cannot fragment"
        rm -rf "$MNT/fill"
        sync -f "$MNT"
        if [[ $fs == btrfs ]]; then
            btrfs -q subvolume snapshot -r "$MNT/data" "$MNT/outside/snap"
        else
            cp -a --reflink=always "$MNT/data/." "$MNT/outside/"
        fi
        ;;
    esac
    sync -f "$MNT"
    unmount_image
}

# "RUNS BYTES PATH" per file of the tree, sorted by path.
counts() {
    find "$MNT/data" -type f -print0 | sort -z |
        xargs -0 -r "$HELPER" count | grep -v '^total'
}

# The methods for file system $1 and scenario $2.
methods_for() {
    local m="packwalk only-fragmented"
    case $1 in
    ext4) command -v e4defrag >/dev/null && m+=" e4defrag" ;;
    xfs*) command -v xfs_fsr >/dev/null && m+=" xfs_fsr" ;;
    btrfs) m+=" btrfs-defrag" ;;
    esac
    if [[ $2 == holes || $2 == mixed ]]; then
        m+=" way:fallocate way:write way:tmpfile way:tmpfile-write"
        [[ $1 == xfs* ]] && m+=" way:extsize"
    fi
    echo "$m"
}

run_method() {
    local method=$1 fs=$2
    case $method in
    packwalk) "$PACKWALK" "$MNT/data/" -s ;;
    only-fragmented) "$PACKWALK" --only-fragmented "$MNT/data/" -s ;;
    e4defrag) e4defrag "$MNT/data" ;;
    xfs_fsr) find "$MNT/data" -type f -exec xfs_fsr {} + ;;
    btrfs-defrag) btrfs filesystem defragment -r "$MNT/data" ;;
    way:*) "$HELPER" rewrite "${method#way:}" "$MNT/data" ;;
    esac
}

ROWS=()
FAILED=0
for fs in $FILE_SYSTEMS; do
    command -v "mkfs.${fs%-noreflink}" >/dev/null || {
        echo "no mkfs.$fs: $fs left out" >&2
        continue
    }
    for kind in holes mixed tidy shared; do
        [[ $kind == shared && ($fs == ext4 || $fs == xfs-noreflink) ]] && continue
        base=$SCRATCH/$fs.$kind.img
        echo "making the $fs $kind image" >&2
        make_image "$fs" "$kind" "$base"
        mount_image "$base" "${fs%-noreflink}"
        (cd "$MNT/data" && find . -type f -print0 | sort -z |
            xargs -0 sha256sum) >"$SCRATCH/sums"
        counts >"$SCRATCH/before"
        files=$(wc -l <"$SCRATCH/before")
        data_mib=$(awk '{ b += $2 } END { printf "%.0f", b / 1048576 }' "$SCRATCH/before")
        frag_mib=$(awk '$1 > 1 { b += $2 } END { printf "%.0f", b / 1048576 }' "$SCRATCH/before")
        unmount_image
        for method in $(methods_for "$fs" "$kind"); do
            [[ $method == way:* && $kind != holes && $kind != mixed ]] && continue
            img=$SCRATCH/$fs.$kind.run.img
            cp --sparse=always "$base" "$img"
            mount_image "$img" "${fs%-noreflink}"
            used_before=$(df -B1 --output=used "$MNT" | tail -n 1)
            sync -f "$MNT"
            written=$(sectors_written)
            start=$(date +%s.%N)
            status=0
            run_method "$method" "$fs" >"$SCRATCH/log" 2>&1 || status=$?
            sync -f "$MNT"
            end=$(date +%s.%N)
            written=$(( ($(sectors_written) - written) * 512 / MIB ))
            used_after=$(df -B1 --output=used "$MNT" | tail -n 1)
            if ! (cd "$MNT/data" && sha256sum --quiet -c "$SCRATCH/sums") >&2; then
                echo "$method changed files on the $fs $kind image" >&2
                FAILED=1
            fi
            if ((status != 0)) && [[ $method == packwalk || $method == only-fragmented ]]; then
                tail -n 5 "$SCRATCH/log" >&2
                FAILED=1
            fi
            counts >"$SCRATCH/after"
            read -r before after worse best_before best_after < <(
                join -j 3 -o 1.1,2.1 <(sort -k 3 "$SCRATCH/before") \
                    <(sort -k 3 "$SCRATCH/after") | awk '
                    { b += $1; a += $2; if ($2 > $1) w++
                      if ($1 == 1) bb++; if ($2 == 1) ba++ }
                    END { print b, a, w + 0, bb + 0, ba + 0 }')
            name=$method
            ((status == 0)) || name="$name (exit $status)"
            ROWS+=("$(printf '%-5s %-6s %-20s %7d %7d %6d %5d/%-5d %8d %8d %8d %7.2f' \
                "$fs" "$kind" "$name" "$before" "$after" "$worse" \
                "$best_after" "$files" "$written" \
                "$(( (used_before) / MIB ))" "$(( (used_after) / MIB ))" \
                "$(echo "$end - $start" | bc)")")
            echo "  ${ROWS[-1]}" >&2
            unmount_image
            rm -f "$img"
        done
        ROWS+=("$(printf '%-5s %-6s %-20s %d files, %d MiB, %d MiB of them in files of more than one run' \
            "$fs" "$kind" "(the image)" "$files" "$data_mib" "$frag_mib")")
        rm -f "$base"
    done
done

echo
echo "packwalk layouts, $(date -u '+%Y-%m-%d %H:%M UTC')$( ((SMOKE)) && echo ', SMOKE images')"
echo "machine: $(machine_line /dev/shm)"
echo "images of ${IMAGE_MIB} MiB in memory on loop devices; runs: extents, those"
echo "that follow each other on the disk counted as one; worse: files in more"
echo "runs after than before; one run: files in a single run after; written:"
echo "MiB the device took; used: MiB the file system used before and after."
echo "way:X rewrites each file by one way of asking for space (bench/layout.cpp)"
echo "and keeps a copy only when it lies in no more runs."
echo
printf '%-5s %-6s %-20s %7s %7s %6s %11s %8s %8s %8s %7s\n' fs image method \
    before after worse "one run" written used used "wall s"
printf '%s\n' "${ROWS[@]}"
exit $FAILED
