#!/bin/sh
# Builds the Debian package and has lintian check it: an error fails, and
# so does a warning whose tag the README's table of lintian tags doesn't
# explain. What lintian says is shown either way.
# Usage: lintian.sh BUILD-DIR
set -eu
build=$1
readme=$(dirname "$0")/../../README.md

. "$(dirname "$0")/lib.sh"
need_tools "lintian, cmake, dpkg; the package isn't checked here" lintian cpack dpkg-deb
build_deb "$build"

# lintian ends with status 1 where it reports an error, 2 where it could
# not check the package; the tags are read from its lines ("E: ramix: TAG
# ..."). Its word on running as root is left out. What it leaves in its
# TMPDIR (a cache of what it read of the programs) goes with the scratch
# folder.
status=0
TMPDIR=$scratch lintian --display-info "$deb" >"$scratch/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$scratch/lintian.log" | sed 's/^/lintian: /'
[ "$status" -le 1 ] || fail "lintian could not check the package (status $status)"

errors=$(sed -n 's/^E: [^ ]* \([^ ]*\).*/\1/p' "$scratch/lintian.log" | sort -u)
[ -z "$errors" ] && [ "$status" -eq 0 ] || fail "lintian reports errors:" $errors
for tag in $(sed -n 's/^W: [^ ]* \([^ ]*\).*/\1/p' "$scratch/lintian.log" | sort -u); do
    grep -q "^| \`$tag\` |" "$readme" || fail "lintian warns $tag, which the README doesn't explain"
done
echo "ok: lintian $(lintian --version | sed 's/^Lintian v//') finds no error in $(basename "$deb")"
