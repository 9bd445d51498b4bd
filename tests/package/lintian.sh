#!/bin/sh
# Builds the Debian package and has lintian check it: an error fails, and
# so does a warning whose tag the README's table of lintian tags doesn't
# explain. What lintian says is shown either way.
# Usage: lintian.sh BUILD-DIR
set -eu
build=$1
readme=$(dirname "$0")/../../README.md

for tool in lintian cpack dpkg-deb; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is missing (packages lintian, cmake, dpkg); the package isn't checked here"
        exit 77
    fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; fail "cpack -G DEB"; }
set -- "$scratch"/pkg/ramix_*.deb
[ -f "$1" ] || { cat "$scratch/cpack.log"; fail "cpack made no ramix_*.deb"; }

# lintian ends with status 1 where it reports an error, 2 where it could
# not check the package; the tags are read from its lines ("E: ramix: TAG
# ..."). Its word on running as root is left out. What it leaves in its
# TMPDIR (a cache of what it read of the programs) goes with the scratch
# folder.
status=0
TMPDIR=$scratch lintian --display-info "$1" >"$scratch/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$scratch/lintian.log" | sed 's/^/lintian: /'
[ "$status" -le 1 ] || fail "lintian could not check the package (status $status)"

errors=$(sed -n 's/^E: [^ ]* \([^ ]*\).*/\1/p' "$scratch/lintian.log" | sort -u)
[ -z "$errors" ] && [ "$status" -eq 0 ] || fail "lintian reports errors:" $errors
for tag in $(sed -n 's/^W: [^ ]* \([^ ]*\).*/\1/p' "$scratch/lintian.log" | sort -u); do
    grep -q "^| \`$tag\` |" "$readme" || fail "lintian warns $tag, which the README doesn't explain"
done
echo "ok: lintian $(lintian --version | sed 's/^Lintian v//') finds no error in $(basename "$1")"
