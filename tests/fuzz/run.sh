#!/bin/sh
# Builds the fuzz targets with clang and libFuzzer in their own build
# folder and runs each for a bounded time over its seed corpus. Says so
# and succeeds where clang++ or libFuzzer is missing; fails when a target
# finds a fault, leaving the input that caused it in the folder's
# artifacts/ (keep it in the target's corpus once the fault is fixed).
#
#   tests/fuzz/run.sh [BUILD_DIR [SECONDS [JOBS]]]
set -eu
cd "$(dirname "$0")/../.."
build=${1:-build-fuzz}
seconds=${2:-5}
jobs=${3:-$(nproc 2>/dev/null || echo 2)}

cxx=$(command -v clang++ || true)
if [ -z "$cxx" ]; then
    echo "fuzz: skipped, no clang++"
    exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }' >"$probe/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
    echo "fuzz: skipped, $cxx cannot link libFuzzer (libclang-rt-dev)"
    exit 0
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
    -DRAMIX_FUZZ=ON -DRAMIX_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzzers

artifacts=$(cd "$build" && pwd)/artifacts
mkdir -p "$artifacts"
# What the targets write for themselves goes with the probe's folder.
mkdir -p "$probe/tmp"
export TMPDIR="$probe/tmp"
status=0
while read -r target seeds; do
    name=$(basename "$target")
    found="$probe/$name"   # inputs libFuzzer adds; the tree's corpus stays as it is
    mkdir -p "$found"
    log="$build/$name.log"
    # The program's own messages for refused inputs are left out of the
    # log: they are most of it and tell nothing.
    { rc=0
      "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
          -artifact_prefix="$artifacts/$name-" "$found" "$seeds" </dev/null 2>&1 || rc=$?
      echo $rc >"$log.status"; } |
        grep -v '^ramix: ' >"$log" || true
    if [ "$(cat "$log.status")" = 0 ]; then
        echo "fuzz: $name: $(ls "$seeds" | wc -l) seeds, $(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}') runs, no fault"
    else
        echo "fuzz: $name: FAULT, see $log and $artifacts/"
        grep -A30 -m1 -E '^==[0-9]+==|runtime error|does not hold' "$log" || tail -n 30 "$log"
        status=1
    fi
done <"$build/fuzz-targets.txt"
exit $status
