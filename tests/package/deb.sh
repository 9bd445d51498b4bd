#!/bin/sh
# Builds the Debian package from the build tree, unpacks it into a scratch
# root and runs what it installed: the programs on a small tree, with the
# packaged interpreter found beside them for /CALL.
# Usage: deb.sh BUILD-DIR
set -eu
build=$1

. "$(dirname "$0")/lib.sh"
need_tools "cmake, dpkg, dpkg-dev, file; the package can't be built here" cpack dpkg-deb dpkg-shlibdeps file
build_deb "$build"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = ramix ] || fail "Package: $(field Package)"
case "$(field Depends)" in
*libc6*) ;;
*) fail "Depends lacks libc6, not computed from the shared libraries: $(field Depends)" ;;
esac
[ "$(field Recommends)" = arc ] || fail "Recommends: $(field Recommends)"

root=$scratch/root
dpkg -x "$deb" "$root"
for f in usr/bin/ramix-os2 usr/bin/ramix-dos usr/libexec/ramix/cmd.exe usr/libexec/ramix/command.com; do
    [ -f "$root/$f" ] && [ -x "$root/$f" ] || fail "$f is not an executable of the package"
done
for f in usr/share/man/man1/ramix.1.gz usr/share/doc/ramix/README.md usr/share/doc/ramix/copyright \
    usr/share/doc/ramix/changelog.gz; do
    [ -f "$root/$f" ] || fail "$f is not in the package"
done
# Compressed as gzip -9n does: the flags byte names no file, the time is
# 0 and the extra flags say "best compression".
for f in usr/share/man/man1/ramix.1.gz usr/share/doc/ramix/changelog.gz; do
    [ "$(od -An -tx1 -j3 -N6 "$root/$f" | tr -d ' ')" = 000000000002 ] || fail "$f is not compressed as gzip -9n"
done
zcat "$root/usr/share/man/man1/ramix.1.gz" | cmp -s - "$(dirname "$0")/../../doc/ramix.1" ||
    fail "usr/share/man/man1/ramix.1.gz is not the manual page"
[ "$(readlink "$root/usr/bin/ramix")" = ramix-os2 ] || fail "usr/bin/ramix is no link to ramix-os2"
for name in ramix-os2 ramix-dos; do
    [ "$(readlink "$root/usr/share/man/man1/$name.1.gz")" = ramix.1.gz ] ||
        fail "usr/share/man/man1/$name.1.gz is no link to ramix.1.gz"
done
# The README's install line names the package that is built.
line=$(grep -E '^    apt install \./build/ramix_' "$(dirname "$0")/../../README.md") ||
    fail "the README has no line that installs ./build/ramix_*.deb"
pattern=${line##*/}
# shellcheck disable=SC2254
case "$(basename "$deb")" in
$pattern) ;;
*) fail "the README installs $pattern, the package is $(basename "$deb")" ;;
esac
grep -q 'MIT License' "$root/usr/share/doc/ramix/copyright" || fail "the licence is not the MIT licence"

# A small tree on drive C:. PATH holds no interpreter and COMSPEC is unset,
# so only the packaged one in ../libexec/ramix can echo the file names.
mkdir -p "$scratch/c/SRC/LIB" "$scratch/empty"
: >"$scratch/c/SRC/MAIN.C"
: >"$scratch/c/SRC/LIB/UTIL.C"
run() {
    (cd "$scratch" && env -u COMSPEC PATH="$scratch/empty" RAMIX_DRIVES="C=$scratch/c" "$@")
}
expect() {
    what=$1 want=$2
    shift 2
    status=0
    got=$(run "$@" 2>"$scratch/err") || status=$?
    [ "$status" -eq 0 ] || { cat "$scratch/err"; fail "$what: status $status"; }
    [ "$got" = "$want" ] || { cat "$scratch/err"; fail "$what: got [$got], want [$want]"; }
}
nl='
'
expect "ramix displays the tree" "C:\\SRC${nl}C:\\SRC\\LIB" "$root/usr/bin/ramix" 'C:\SRC'
expect "ramix-os2 runs /CALL through cmd.exe" "MAIN.C${nl}UTIL.C" \
    "$root/usr/bin/ramix-os2" 'C:\SRC' /CALL 'echo $f' /QUIET
expect "ramix-dos runs /CALL through command.com" "MAIN.C${nl}UTIL.C" \
    "$root/usr/bin/ramix-dos" 'C:\SRC' /CALL 'echo $f' /QUIET
expect "ramix --version" "RAMIX version 2.4 [OS/2 version]" "$root/usr/bin/ramix" --version
echo "ok: $(basename "$deb"): $(field Depends); Recommends: arc"
