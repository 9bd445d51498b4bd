#!/bin/sh
# Checks that the code is a stack: every folder includes only the folders
# below it, nothing includes upward, and no two folders include each other.
#
#   tests/shape/layers.sh [REPO]
#
# The layers, bottom first. A folder may include its own files and those
# of any folder earlier in its list; the lists are read one line a stack.
# Each include is checked by the folder of the file that holds it and the
# folder of the header it names, so a header that includes upward fails as
# its .cpp would.
set -eu
repo=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$repo"

# One stack per line: its folders bottom to top.
stacks='
platform/host/core platform/host/process platform/host/volume platform/host/lookup platform/host/entries platform/host/searches
'

status=0
rank() {  # rank FOLDER: its place in the stack it belongs to, or nothing
    printf '%s\n' "$stacks" | while read -r line; do
        [ -n "$line" ] || continue
        i=0
        for folder in $line; do
            i=$((i + 1))
            if [ "$folder" = "$1" ]; then printf '%s %s\n' "$(printf '%s' "$line" | cut -d' ' -f1)" "$i"; return; fi
        done
    done
}

for file in $(find platform/host -name '*.h' -o -name '*.cpp' | sort); do
    from=$(dirname "$file")
    from_rank=$(rank "$from")
    if [ -z "$from_rank" ]; then
        echo "layers: $file: its folder $from is in no stack" >&2
        status=1
        continue
    fi
    grep -oE '^#include "[^"]+"' "$file" | sed 's/^#include "//; s/"$//' | { bad=0; while read -r header; do
        to=$(dirname "$header")
        [ "$to" = "$from" ] && continue
        to_rank=$(rank "$to")
        case $to in platform/host/*) ;; *) continue ;; esac
        if [ -z "$to_rank" ]; then
            echo "layers: $file includes $header, whose folder is in no stack" >&2
            bad=1
            continue
        fi
        if [ "${to_rank% *}" != "${from_rank% *}" ] || [ "${to_rank#* }" -gt "${from_rank#* }" ]; then
            echo "layers: $file includes $header: $to is above $from" >&2
            bad=1
        fi
    done; [ "$bad" -eq 0 ]; } || status=1
done
[ "$status" -eq 0 ] && echo "layers: every include goes down its stack"
exit "$status"
