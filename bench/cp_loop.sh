#!/bin/bash
# The usual way to rewrite files with stock tools, for comparison: copy
# each file below DIR beside itself without sharing extents, and move the
# copy over the original. A final sync of that file system makes the data
# as durable as a flushing rewrite leaves it.
#
#   cp_loop.sh DIR
set -u
mapfile -d '' files < <(find "$1" -type f -print0 | sort -z)
for f in "${files[@]}"; do
    cp -a --reflink=never -- "$f" "$f.rewrite~" &&
        mv -f -- "$f.rewrite~" "$f" || exit 1
done
sync -f "$1"
