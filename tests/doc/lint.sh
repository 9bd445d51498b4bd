#!/bin/sh
# The manual page renders without a word from groff and mandoc's lint.
# Usage: lint.sh PAGE
set -eu
page=$1
checked=""
if command -v groff >/dev/null 2>&1; then
    out=$(groff -man -ww -z "$page" 2>&1) || { echo "$out"; echo "FAIL: groff"; exit 1; }
    [ -z "$out" ] || { echo "$out"; echo "FAIL: groff -man -ww warns"; exit 1; }
    checked="$checked groff"
fi
if command -v mandoc >/dev/null 2>&1; then
    out=$(mandoc -T lint "$page" 2>&1) || { echo "$out"; echo "FAIL: mandoc -T lint"; exit 1; }
    [ -z "$out" ] || { echo "$out"; echo "FAIL: mandoc -T lint warns"; exit 1; }
    checked="$checked mandoc"
fi
if [ -z "$checked" ]; then
    echo "SKIP: neither groff nor mandoc is installed"
    exit 77
fi
echo "ok:$checked"
