#!/bin/sh
# Installs the build into a scratch prefix and asks man where the manual
# pages are, as a user with MANPATH set to that prefix would.
# Usage: man.sh BUILD-DIR
set -eu
build=$1

if ! command -v man >/dev/null 2>&1; then
    echo "SKIP: man is missing (man-db)"
    exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log"; fail "cmake --install"; }
for name in ramix ramix-os2 ramix-dos; do
    got=$(MANPATH="$prefix/share/man" man -w "$name" 2>"$scratch/err") || { cat "$scratch/err"; fail "man -w $name"; }
    # man resolves the builds' links to the page they lead to.
    case "$got" in
    "$prefix/share/man/man1/$name.1.gz" | "$prefix/share/man/man1/ramix.1.gz") ;;
    *) fail "man -w $name: $got" ;;
    esac
done
# The builds' names lead to the page itself.
page=$(MANPATH="$prefix/share/man" MANWIDTH=80 man ramix-dos 2>"$scratch/err") || { cat "$scratch/err"; fail "man ramix-dos"; }
case "$page" in
*RAMIX_DRIVES*) ;;
*) fail "man ramix-dos shows no page: $page" ;;
esac
echo "ok: man -w finds ramix, ramix-os2 and ramix-dos below $prefix/share/man"
