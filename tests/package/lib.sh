# What the package tests share, sourced by them: the tools they need, a
# scratch folder that goes at the end, and the package built into it.

# Skips the test, with a word, where one of the tools named is missing;
# what the packages are is said in the message.
need_tools() {
    what=$1
    shift
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "SKIP: $tool is missing (packages $what)"
            exit 77
        fi
    done
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Builds the Debian package from the build tree $1 into the scratch folder;
# deb is its path.
build_deb() {
    cpack -G DEB --config "$1/CPackConfig.cmake" -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1 ||
        { cat "$scratch/cpack.log"; fail "cpack -G DEB"; }
    set -- "$scratch"/pkg/ramix_*.deb
    [ -f "$1" ] || { cat "$scratch/cpack.log"; fail "cpack made no ramix_*.deb"; }
    deb=$1
}
