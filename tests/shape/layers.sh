#!/bin/sh
# Checks that the code's layers go one way: every file includes only the
# files of its own folder and what the table below allows that folder.
#
#   tests/shape/layers.sh [REPO]
#
# The table has one line per folder of src/ and platform/, bottom first:
# the folder, then what it may include besides its own files, as folders
# (with everything below them) or single headers. A line may name only
# what lies on the lines before it, so no two folders include each other.
# An include names a path from the top of the repository (platform/...)
# or from src/ (ramix/..., sys/...). A header is checked by its own
# folder, so a header that includes upward fails as its .cpp would.
set -eu
repo=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$repo"

h=platform/host
table="
$h/core:
$h/process:     $h/core
$h/volume:      $h/core $h/process
$h/lookup:      $h/core $h/process $h/volume
$h/entries:     $h/core $h/process $h/volume $h/lookup
$h/searches:    $h/core $h/process $h/volume $h/lookup $h/entries
platform/clib:  $h
platform/dos:   platform/clib $h
platform/os2:   platform/clib $h
platform/shell: $h
src/sys:        platform/clib platform/dos platform/os2
src/sys/dos:    src/sys/sys.h platform/clib platform/dos
src/sys/os2:    src/sys/sys.h platform/clib platform/os2
src/ramix:      src/sys/sys.h
"

status=0

# The table itself: what a line names lies on a line before it.
printf '%s\n' "$table" | awk '
    NF > 0 {
        folder = substr($1, 1, length($1) - 1)
        for (i = 2; i <= NF; i++) {
            up = $i
            sub(/\/[^\/]*$/, "", up)  # the folder of a single header
            named = 0
            for (f in seen) if (f == $i || f == up || index(f, $i "/") == 1) named = 1
            if (!named) print "layers: the table lets " folder " include " $i \
                ", which no line before it names" > "/dev/stderr"
            bad = bad || !named
        }
        seen[folder] = 1
    }
    END { exit bad }' || status=1

may_include() {  # may_include FOLDER: what its line allows, or "-" when it has none
    printf '%s\n' "$table" | awk -v folder="$1:" '
        $1 == folder { sub(/^[^:]*:[ \t]*/, ""); print; found = 1 }
        END { if (!found) print "-" }'
}

for file in $(find src platform -name '*.h' -o -name '*.cpp' | sort); do
    from=$(dirname "$file")
    may=$(may_include "$from")
    if [ "$may" = - ]; then
        echo "layers: $file: its folder $from has no line in the table" >&2
        status=1
        continue
    fi
    for header in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file"); do
        if [ -f "$header" ]; then to=$header
        elif [ -f "src/$header" ]; then to=src/$header
        else
            echo "layers: $file includes $header, which is no file of src/ or the repository" >&2
            status=1
            continue
        fi
        [ "$(dirname "$to")" = "$from" ] && continue
        allowed=0
        for entry in $may; do
            case $to in "$entry" | "$entry"/*) allowed=1 ;; esac
        done
        if [ "$allowed" -eq 0 ]; then
            echo "layers: $file includes $to, but $from may include only ${may:-its own files}" >&2
            status=1
        fi
    done
done
[ "$status" -eq 0 ] && echo "layers: every file includes only what its folder may include"
exit "$status"
