#!/bin/bash
# Shows what a rewrite does to the layout of files, beside each file
# system's own defragmenter, on images made for the purpose on ext4, XFS
# (with reflink, as mkfs.xfs makes it now, and without, as file systems made
# before 2019 are and where data forks are swapped rather than deduplicated)
# and btrfs (needs root and loop devices; skips with a message otherwise):
#
#   holes       files already in one extent each, the free space broken
#               into 64 KiB holes (as on any disk that has been in use):
#               a rewrite can only make them worse
#   tidy        a tree where 95% of the files are in one extent, the rest
#               in 64 KiB pieces, and the free space mostly in one run
#   fragmented  files of 64 KiB to 64 MiB, all written into 64 KiB holes,
#               the holes left between their pieces and a smaller run free
#   shared      half of the files in pieces, all of them shared with a
#               snapshot (btrfs) or a reflink copy (XFS): what a rewrite
#               unshares costs space (not on ext4, which cannot share)
#
# Every image is made once per file system, in memory, and each method
# works on its own copy of the same bytes, on the disk under the scratch
# directory through a loop device that bypasses the page cache of the
# image file. Methods: packwalk; packwalk --only-fragmented where the
# binary has it; e4defrag, xfs_fsr or `btrfs filesystem defragment -r`;
# and on the holes and fragmented images a cp+mv loop, which shows what the
# file system's allocator makes of a file written whole. Printed per
# method: seconds (the method and one sync of the file system), MiB written
# to the device (the loop device's sectors-written counter, journal and
# metadata included), extents of the files before and after, files left in
# more extents than before, space used, files sharing data. Goals are
# reported, not enforced: the exit status is nonzero only when something
# broke (packwalk failed, or a file's contents changed).
#
#   bench/defrag.sh [--smoke] [--fs "ext4 xfs xfs-noreflink btrfs"]
#                   [--images "holes tidy fragmented shared"]
#                   [--scratch DIR] [--build-dir DIR] [--packwalk P]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SMOKE=0
FILE_SYSTEMS="ext4 xfs xfs-noreflink btrfs"
IMAGES="holes tidy fragmented shared"
while (($#)); do
    case $1 in
    --smoke) SMOKE=1 ;;
    --fs) FILE_SYSTEMS=${2:?"$1 wants a list"}; shift ;;
    --images) IMAGES=${2:?"$1 wants a list"}; shift ;;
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
for tool in losetup mount sha256sum df; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# Per image: its size, the files written while the free space is whole
# and those written into the holes afterwards, each as COUNT MIN MAX (sizes
# drawn evenly on a log scale between MIN and MAX), and how many files
# share a subdirectory. Smoke images are as small as XFS allows (300 MiB).
if ((SMOKE)); then
    LAYOUTS="
        holes       320M    6   1M  3M      0   1    1     10
        tidy        320M   57   4K  4M      3 256K   4M    10
        fragmented  320M    0    1   1     12  64K   8M    10
        shared      320M    5  64K  8M      5  64K   8M    10"
else
    LAYOUTS="
        holes       1G     30   1M 20M      0   1    1     10
        tidy        3G    950   4K 16M     50 256K  16M    50
        fragmented  2G      0    1   1     64  64K  64M    16
        shared      1G     20  64K 32M     20  64K  32M    10"
fi
declare -A IMAGE_MIB CONTIGUOUS SCATTERED PER_DIR
while read -r image size count min max scount smin smax per_dir; do
    [[ -n $image ]] || continue
    IMAGE_MIB[$image]=$(($(numfmt --from=iec "$size") >> 20))
    CONTIGUOUS[$image]="$count $(numfmt --from=iec "$min" "$max" | xargs)"
    SCATTERED[$image]="$scount $(numfmt --from=iec "$smin" "$smax" | xargs)"
    PER_DIR[$image]=$per_dir
done <<<"$LAYOUTS"
HOLE=$((64 << 10))
SEED=1

build_tools
TREE=$BUILD/bench/bench_tree
make_scratch defrag -
MNT=$SCRATCH/mnt
mkdir "$MNT"
# The images are made in memory, where flushing each file is cheap, and
# copied to the scratch directory for each method.
BASE_DIR=$(mktemp -d /dev/shm/packwalk-defrag.XXXXXX)
trap 'scratch_cleanup; rm -rf "$BASE_DIR"' EXIT

if "$PACKWALK" --help 2>&1 | grep -q -- '--only-fragmented'; then
    ONLY_FRAGMENTED=1
else
    ONLY_FRAGMENTED=0
fi

# The defragmenter of each file system and the command that makes one.
# TYPE is the file system's own name.
declare -A TYPE=([ext4]=ext4 [xfs]=xfs [xfs-noreflink]=xfs [btrfs]=btrfs)
declare -A PEER=([ext4]=e4defrag [xfs]=xfs_fsr [xfs-noreflink]=xfs_fsr
    [btrfs]="btrfs defragment")
declare -A MKFS=(
    [ext4]="mkfs.ext4 -q -F -b 4096 -m 0 -E lazy_itable_init=0,lazy_journal_init=0"
    [xfs]="mkfs.xfs -q -f"
    [xfs-noreflink]="mkfs.xfs -q -f -m reflink=0"
    [btrfs]="mkfs.btrfs -q -f")
declare -A PEER_TOOL=([ext4]=e4defrag [xfs]=xfs_fsr [xfs-noreflink]=xfs_fsr
    [btrfs]=btrfs)

# Whether image kind $IMAGE can be made on file system $FS: sharing needs
# reflinks or snapshots.
has_image() {
    [[ $IMAGE != shared || $FS == xfs || $FS == btrfs ]]
}

# Prints why file system $1 cannot be measured here, or nothing.
missing_tools() {
    local tool
    for tool in "mkfs.${TYPE[$1]}" "${PEER_TOOL[$1]}"; do
        command -v "$tool" >/dev/null || { echo "$tool is not installed"; return; }
    done
    [[ ${TYPE[$1]} != xfs ]] || command -v xfs_io >/dev/null || echo "xfs_io is not installed"
}

# While an image is laid out, the file system keeps no blocks back for
# itself, so that the pieces take all of the free space and no large run is
# left over where a copy could land whole; the next mount restores the
# reserve.
no_reserve() {
    case ${TYPE[$1]} in
    ext4) echo 0 >"/sys/fs/ext4/${LOOP#/dev/}/reserved_clusters" ;;
    xfs) xfs_io -x -c 'resblks 0' "$MNT" >/dev/null ;;
    esac
}

# Writes the files "COUNT MIN MAX" ($2..$4) numbered from $1 below
# $MNT/data.
write_files() {
    (($2 > 0)) || return 0
    "$TREE" files "$MNT/data" "$SEED" "$1" "$2" "${PER_DIR[$IMAGE]}" "$3" "$4" ||
        die "cannot lay out the $IMAGE image on $FS"
}

# Makes the image $1 for file system $FS and image kind $IMAGE.
make_image() {
    local img=$1 count
    truncate -s "${IMAGE_MIB[$IMAGE]}M" "$img"
    # shellcheck disable=SC2086
    ${MKFS[$FS]} "$img" >/dev/null
    attach_image "$img" "$MNT" || skip "no loop device available"
    no_reserve "$FS"
    if [[ $FS == btrfs ]]; then
        btrfs -q subvolume create "$MNT/data"
    else
        mkdir "$MNT/data"
    fi
    mkdir "$MNT/pieces"
    # shellcheck disable=SC2086
    set -- ${CONTIGUOUS[$IMAGE]}
    count=$1
    write_files 0 "$@"
    "$TREE" fill "$MNT/pieces" "$HOLE" >/dev/null ||
        die "cannot fill the $IMAGE image on $FS"
    "$TREE" thin "$MNT/pieces" || die "cannot thin the pieces on $FS"
    # shellcheck disable=SC2086
    write_files "$count" ${SCATTERED[$IMAGE]}
    [[ $IMAGE == holes ]] || "$TREE" drop "$MNT/pieces" ||
        die "cannot drop the pieces on $FS"
    case $IMAGE.$FS in
    shared.btrfs) btrfs -q subvolume snapshot -r "$MNT/data" "$MNT/snapshot" ;;
    shared.xfs) cp -a --reflink=always "$MNT/data" "$MNT/copy" ;;
    esac
    sync -f "$MNT"
    detach
}

# Prints "FREE_MIB RUNS LARGEST_MIB" of the free space of the file system
# on $LOOP, unmounted, where its tools tell it; "- - -" elsewhere.
free_space() {
    case ${TYPE[$FS]} in
    ext4)
        e2freefrag "$LOOP" | awk '
            /^Free blocks/ { free = $3 }
            /^Num. free extent/ { n = $4 }
            /^Max. free extent/ { max = $4; if ($5 ~ /^M/) max *= 1024
                if ($5 ~ /^G/) max *= 1048576 }
            END { printf "%d %d %.1f\n", free * 4 / 1024, n, max / 1024 }'
        ;;
    xfs)
        xfs_db -r -c 'freesp -s' "$LOOP" | awk '
            $1 ~ /^[0-9]+$/ && NF == 5 { if ($2 > max) max = $2 }
            /^total free extents/ { n = $4 }
            /^total free blocks/ { free = $4 }
            END { printf "%d %d %.1f\n", free * 4 / 1024, n, max * 4 / 1024 }'
        ;;
    *) echo "- - -" ;;
    esac
}

used_mib() {
    sync -f "$MNT"
    df -B1 --output=used "$MNT" | awk 'NR == 2 { printf "%.0f", $1 / 1048576 }'
}

sectors_written() {
    awk '{ print $7 }' "/sys/block/${LOOP#/dev/}/stat"
}

# The command of method $1 over $MNT/data, in CMD.
method_command() {
    case $1 in
    packwalk) CMD=("$PACKWALK" "$MNT/data/" -s) ;;
    only) CMD=("$PACKWALK" --only-fragmented "$MNT/data/" -s) ;;
    peer.ext4) CMD=(e4defrag "$MNT/data") ;;
    peer.xfs)
        # xfs_fsr takes files or whole file systems, not directories.
        # shellcheck disable=SC2016
        CMD=(bash -c 'find "$1" -type f -exec xfs_fsr -v {} +' - "$MNT/data")
        ;;
    peer.btrfs) CMD=(btrfs filesystem defragment -r "$MNT/data") ;;
    cp) CMD=(bash "$BENCH_DIR/cp_loop.sh" "$MNT/data") ;;
    esac
}

method_name() {
    case $1 in
    packwalk) echo packwalk ;;
    only) echo "packwalk --only-fragmented" ;;
    peer) echo "${PEER[$FS]}" ;;
    cp) echo "cp loop" ;;
    esac
}

# Prints "FILES_WORSE MOST_ADDED" between the per-file lists $1 (before)
# and $2 (after) of bench_extents.
worse() {
    awk 'FNR == NR { if ($1 != "total") before[$4] = $1; next }
        $1 != "total" && $1 > before[$4] { n++
            if ($1 - before[$4] > most) most = $1 - before[$4] }
        END { printf "%d %d\n", n, most }' "$1" "$2"
}

# The figures of one run, by "FS.IMAGE.METHOD": seconds, MiB written,
# extents after, files worse, space used after, files sharing after; and
# by "FS.IMAGE" the state before.
declare -A SECONDS_OF WRITTEN EXTENTS WORSE USED SHARED EXIT
declare -A BEFORE_EXTENTS BEFORE_USED BEFORE_SHARED BEFORE_FILES FRAGMENTED_MIB
declare -A ONE_EXTENT
declare -A FREE

# Runs method $1 on a fresh copy of the image $2 and records its figures.
run_method() {
    local method=$1 base=$2 key=$FS.$IMAGE.$1 status=0 before after
    local img=$SCRATCH/method.img
    echo "$FS $IMAGE: $(method_name "$method")" >&2
    cp --sparse=always "$base" "$img"
    attach_image "$img" "$MNT" --direct-io=on || skip "no loop device available"
    local cmd_key=$method
    [[ $method != peer ]] || cmd_key=peer.${TYPE[$FS]}
    method_command "$cmd_key"
    drop_caches
    before=$(sectors_written)
    # shellcheck disable=SC2016
    "$BUILD/bench/bench_measure" "$SCRATCH/run" bash -c \
        '"$@"; status=$?; sync -f "$0"; exit $status' "$MNT" "${CMD[@]}" \
        >"$SCRATCH/log" 2>&1 || status=$?
    after=$(sectors_written)
    if ((status != 0)); then
        tail -n 20 "$SCRATCH/log" >&2
        [[ $method != packwalk && $method != only ]] ||
            die "$(method_name "$method") failed on the $IMAGE image on $FS"
    fi
    (cd "$MNT/data" && sha256sum --quiet -c "$SCRATCH/sums") ||
        die "$(method_name "$method") changed files on the $IMAGE image on $FS"
    "$BUILD/bench/bench_extents" "$MNT/data" >"$SCRATCH/after" ||
        die "cannot count the extents after $(method_name "$method")"
    SECONDS_OF[$key]=$(cut -d ' ' -f 1 "$SCRATCH/run")
    WRITTEN[$key]=$(awk -v s=$((after - before)) 'BEGIN { printf "%.1f", s * 512 / 1048576 }')
    local extents shared
    read -r _ extents _ shared _ < <(tail -n 1 "$SCRATCH/after")
    EXTENTS[$key]=$extents SHARED[$key]=$shared
    WORSE[$key]=$(worse "$SCRATCH/before" "$SCRATCH/after")
    USED[$key]=$(used_mib)
    EXIT[$key]=$status
    detach
    rm -f "$img"
}

# Measures every method on image kind $IMAGE of file system $FS.
bench_image() {
    local base=$BASE_DIR/$FS.$IMAGE.img method
    echo "$FS: making the $IMAGE image" >&2
    make_image "$base"
    attach_image "$base" "$MNT" || skip "no loop device available"
    (cd "$MNT/data" && find . -type f -print0 | xargs -0 sha256sum) >"$SCRATCH/sums"
    "$BUILD/bench/bench_extents" "$MNT/data" >"$SCRATCH/before" ||
        die "cannot count the extents of the $IMAGE image on $FS"
    local extents files shared
    read -r _ extents files shared _ < <(tail -n 1 "$SCRATCH/before")
    BEFORE_EXTENTS[$FS.$IMAGE]=$extents BEFORE_FILES[$FS.$IMAGE]=$files
    BEFORE_SHARED[$FS.$IMAGE]=$shared
    FRAGMENTED_MIB[$FS.$IMAGE]=$(awk '$1 != "total" && $1 > 1 { b += $3 }
        END { printf "%.1f", b / 1048576 }' "$SCRATCH/before")
    ONE_EXTENT[$FS.$IMAGE]=$(awk '$1 != "total" && $1 <= 1 { n++ }
        END { print n + 0 }' "$SCRATCH/before")
    BEFORE_USED[$FS.$IMAGE]=$(used_mib)
    umount "$MNT"
    FREE[$FS.$IMAGE]=$(free_space)
    detach
    local -a methods=(packwalk only peer)
    [[ $IMAGE != holes && $IMAGE != fragmented ]] || methods+=(cp)
    for method in "${methods[@]}"; do
        [[ $method != only ]] || ((ONLY_FRAGMENTED)) || continue
        run_method "$method" "$base"
    done
    rm -f "$base"
}

declare -A SKIPPED
for FS in $FILE_SYSTEMS; do
    [[ -n ${MKFS[$FS]:-} ]] ||
        die "unknown file system $FS (ext4, xfs, xfs-noreflink, btrfs)"
    SKIPPED[$FS]=$(missing_tools "$FS")
    [[ -z ${SKIPPED[$FS]} ]] || continue
    for IMAGE in $IMAGES; do
        [[ -n ${IMAGE_MIB[$IMAGE]:-} ]] || die "unknown image $IMAGE"
        has_image || continue
        bench_image
    done
done

echo
echo "packwalk defragmentation, $(date -u '+%Y-%m-%d %H:%M UTC')$( ((SMOKE)) && echo ', SMOKE images')"
echo "machine: $(machine_line "$SCRATCH_PARENT")"
echo "images made in memory, each method on its own copy on a loop device"
echo "(direct I/O) under $SCRATCH_PARENT; page cache dropped before each method;"
echo "seconds = the method and one sync -f; written = the loop device's sectors"
echo "written; extents = runs contiguous on the device below each file's size"
echo "(FIEMAP, adjacent extents merged); worse = files in more extents after"
echo "than before (the most added to one file); used = df; shared = files with"
echo "an extent shared with another file or a snapshot"
((ONLY_FRAGMENTED)) ||
    echo "packwalk --only-fragmented: - (not measured: option missing from --help)"

row() {
    printf '%-13s %-28s %8s %9s %8s %8s %6s %5s %7s %7s %6s %6s\n' "$@"
}
for IMAGE in $IMAGES; do
    echo
    case $IMAGE in
    holes) echo "holes: ${CONTIGUOUS[holes]%% *} files in one extent, free space in $((HOLE >> 10)) KiB holes (${IMAGE_MIB[holes]} MiB images)" ;;
    tidy) echo "tidy: ${CONTIGUOUS[tidy]%% *} files written whole, ${SCATTERED[tidy]%% *} into $((HOLE >> 10)) KiB holes, the holes freed (${IMAGE_MIB[tidy]} MiB images)" ;;
    fragmented) echo "fragmented: ${SCATTERED[fragmented]%% *} files of 64 KiB-64 MiB written into $((HOLE >> 10)) KiB holes, the holes freed (${IMAGE_MIB[fragmented]} MiB images)" ;;
    shared) echo "shared: ${CONTIGUOUS[shared]%% *} files written whole, ${SCATTERED[shared]%% *} into holes, all shared with a snapshot (btrfs) or a reflink copy (XFS) (${IMAGE_MIB[shared]} MiB images)" ;;
    esac
    row fs method seconds written extents extents worse most used used shared shared
    row "" "" "" MiB before after files "" before after before after
    for FS in $FILE_SYSTEMS; do
        has_image || continue
        if [[ -n ${SKIPPED[$FS]} ]]; then
            row "$FS" "- (${SKIPPED[$FS]})"
            continue
        fi
        read -r free runs largest <<<"${FREE[$FS.$IMAGE]}"
        free="free ${free} MiB in ${runs} runs, the largest ${largest} MiB"
        [[ $runs != - ]] || free="free space not shown (no tool tells it)"
        echo "  $FS before: ${ONE_EXTENT[$FS.$IMAGE]} of ${BEFORE_FILES[$FS.$IMAGE]} files" \
            "in one extent, ${FRAGMENTED_MIB[$FS.$IMAGE]} MiB in the others; $free"
        for method in packwalk only peer cp; do
            key=$FS.$IMAGE.$method
            name=$(method_name "$method")
            if [[ -z ${SECONDS_OF[$key]:-} ]]; then
                [[ $method != only ]] ||
                    row "$FS" "$name" - - - - - - - - - -
                continue
            fi
            ((EXIT[$key] == 0)) || name="$name (exit ${EXIT[$key]})"
            read -r worse most <<<"${WORSE[$key]}"
            row "$FS" "$name" "${SECONDS_OF[$key]}" "${WRITTEN[$key]}" \
                "${BEFORE_EXTENTS[$FS.$IMAGE]}" "${EXTENTS[$key]}" "$worse" \
                "+$most" "${BEFORE_USED[$FS.$IMAGE]}" "${USED[$key]}" \
                "${BEFORE_SHARED[$FS.$IMAGE]}" "${SHARED[$key]}"
        done
    done
done

# Prints one goal line: what, the figures, and met or MISSED; $3 is an awk
# condition over a and b, which are $4 and $5. Unmeasured figures ("")
# print "-", with the reason when the option was missing.
goal() {
    if [[ -z $4 || -z $5 ]]; then
        local why=
        [[ $1 != *--only-fragmented* ]] || ((ONLY_FRAGMENTED)) ||
            why=": option missing"
        printf '  %-70s - (not measured%s)\n' "$1" "$why"
        return
    fi
    awk -v d="$1" -v f="$2" -v a="$4" -v b="$5" "BEGIN {
        printf \"  %-70s %s: %s\\n\", d, f, (($3) ? \"met\" : \"MISSED\") }"
}

echo
echo "goals (reported, not enforced):"
for FS in $FILE_SYSTEMS; do
    [[ -z ${SKIPPED[$FS]} ]] || continue
    for IMAGE in $IMAGES; do
        has_image || continue
        peer=${EXTENTS[$FS.$IMAGE.peer]:-}
        for method in packwalk only; do
            key=$FS.$IMAGE.$method
            name=$(method_name "$method")
            # Every file of the shared image shares its data, and
            # --only-fragmented passes over such files, where the
            # defragmenters unshare them: its goal there is below.
            [[ $method == only && $IMAGE == shared ]] ||
                goal "$FS $IMAGE: $name extents after <= ${PEER[$FS]}'s" \
                    "${EXTENTS[$key]:--} vs ${peer:--}" 'a <= b' \
                    "${EXTENTS[$key]:-}" "$peer"
            worse=${WORSE[$key]:-}
            worse=${worse%% *}
            goal "$FS $IMAGE: $name makes no file worse" \
                "${worse:--} worse" 'a == 0' "$worse" 0
        done
    done
    for IMAGE in tidy fragmented; do
        [[ " $IMAGES " == *" $IMAGE "* ]] || continue
        key=$FS.$IMAGE
        goal "$FS $IMAGE: --only-fragmented seconds <= ${PEER[$FS]}'s" \
            "${SECONDS_OF[$key.only]:--} vs ${SECONDS_OF[$key.peer]:--}" 'a <= b' \
            "${SECONDS_OF[$key.only]:-}" "${SECONDS_OF[$key.peer]:-}"
        goal "$FS $IMAGE: --only-fragmented MiB written <= ${PEER[$FS]}'s" \
            "${WRITTEN[$key.only]:--} vs ${WRITTEN[$key.peer]:--}" 'a <= b' \
            "${WRITTEN[$key.only]:-}" "${WRITTEN[$key.peer]:-}"
    done
    if [[ " $IMAGES " == *" tidy "* ]]; then
        key=$FS.tidy
        goal "$FS tidy: --only-fragmented MiB written <= 1.5 x fragmented files'" \
            "${WRITTEN[$key.only]:--} vs 1.5 x ${FRAGMENTED_MIB[$key]}" 'a <= 1.5 * b' \
            "${WRITTEN[$key.only]:-}" "${FRAGMENTED_MIB[$key]}"
    fi
    if [[ " $IMAGES " == *" shared "* ]] && IMAGE=shared has_image; then
        key=$FS.shared
        goal "$FS shared: --only-fragmented leaves every shared file shared" \
            "${SHARED[$key.only]:--} of ${BEFORE_SHARED[$key]}" 'a == b' \
            "${SHARED[$key.only]:-}" "${BEFORE_SHARED[$key]}"
    fi
done
