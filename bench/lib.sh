# Shared by bench/run, bench/copy, bench/delete and bench/calls (sourced,
# not run): the program under test, the generated trees, and timing in
# interleaved rounds with GNU time's figures for every run.
#
# The sourcing script sets `here` (the bench directory), `repo` and `work`
# before calling anything below.

say() { printf 'bench: %s\n' "$*" >&2; }
q() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }   # shell-quote

# ---------------------------------------------------------------- the program
# bench_program NAME: sets bin and build_note from RAMIX_BIN, or builds
# ramix-os2 (Release, tests off) in BENCH_BUILD_DIR (default build-bench).
# Also sets base_bin and base_note from BASE_BIN (empty when unset), and
# commit.
bench_program() {
    local name=$1 bdir
    if [ -n "${RAMIX_BIN:-}" ]; then
        bin=$RAMIX_BIN
        build_note="RAMIX_BIN=$bin"
    else
        bdir=${BENCH_BUILD_DIR:-build-bench}
        case $bdir in /*) ;; *) bdir=$repo/$bdir ;; esac
        say "building ramix-os2 (Release) in $bdir"
        cmake -S "$repo" -B "$bdir" -DCMAKE_BUILD_TYPE=Release -DRAMIX_TESTS=OFF >/dev/null
        cmake --build "$bdir" -j "${BENCH_JOBS:-4}" --target ramix-os2 >/dev/null
        bin=$bdir/bin/ramix-os2
        build_note="Release build, $(realpath --relative-to="$repo" "$bdir" 2>/dev/null || echo "$bdir")/bin/ramix-os2"
    fi
    [ -x "$bin" ] || { echo "$name: no executable at $bin" >&2; exit 1; }
    base_bin=${BASE_BIN:-}
    base_note=""
    if [ -n "$base_bin" ]; then
        [ -x "$base_bin" ] || { echo "$name: no executable at BASE_BIN=$base_bin" >&2; exit 1; }
        base_note="BASE_BIN=$base_bin"
    fi
    commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
    if [ -n "$(git -C "$repo" status --porcelain -- src platform CMakeLists.txt 2>/dev/null)" ]; then
        commit="$commit (+ uncommitted changes in src/, platform/ or CMakeLists.txt)"
    fi
}

bench_machine() {
    local cpu fstype
    cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
    [ -n "$cpu" ] || cpu=$(lscpu 2>/dev/null | awk -F': *' '/^Model name/ { print $2; exit }' || true)
    [ -n "$cpu" ] || cpu=unknown
    fstype=$(df --output=fstype "$work" 2>/dev/null | tail -n 1 || stat -f -c %T "$work")
    printf '%s; %s; %s cores; work dir on %s; load average %s at the start' \
        "$(uname -srm)" "$cpu" "$(nproc)" "$fstype" "$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)"
}

# ---------------------------------------------------------------- the trees
# A tree of D directories as ramix counts them -- the root is one of them --
# and F files in every directory, the root included: D*F files in all.
# Below the root: top directories Dnnn, each with up to 100 subdirectories
# Snnn, filled in order until D is reached (D=10000: 99 top dirs with 100
# subdirs each; D=20000: 198 full top dirs and one empty one).
# Files F01.TXT.. hold 0..4095 bytes, sizes from a fixed pseudo-random
# sequence, so every run generates the same tree.
bench_gen_version=1

bench_tree_dirs() {  # D -> relative dir paths, root first ("." for the root)
    awk -v D="$1" 'BEGIN {
        print "."; left = D - 1
        for (t = 1; left > 0; t++) {
            top = sprintf("D%03d", t); print top; left--
            for (s = 1; s <= 100 && left > 0; s++) { printf "%s/S%03d\n", top, s; left-- }
        }
    }'
}

# bench_make_tree DIR D F: generates the tree once; DIR.ok records its shape,
# and a tree of the same shape is kept.
bench_make_tree() {
    local dir=$1 D=$2 F=$3 stamp="$1.ok"
    local want="ramix-bench tree v$bench_gen_version dirs=$D files=$F"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -d "$dir" ]; then
        return 0
    fi
    say "generating $dir ($D dirs x $F files)"
    rm -rf "$dir" "$stamp"
    mkdir -p "$dir"
    (cd "$dir" && bench_tree_dirs "$D" | tail -n +2 | xargs -r mkdir)
    (cd "$dir" && bench_tree_dirs "$D" | awk -v F="$F" '
        BEGIN {
            line = "The quick brown fox jumps over the lazy dog 0123456789.\r\n"
            pad = line; while (length(pad) < 4096) pad = pad pad
            x = 20240101
        }
        {
            for (f = 1; f <= F; f++) {
                x = (x * 16807) % 2147483647
                size = x % 4096
                p = sprintf("%s/F%02d.TXT", $0, f)
                printf "%s", substr(pad, 1, size) > p
                close(p)
            }
        }')
    echo "$want" >"$stamp"
}

# ---------------------------------------------------------------- one run
bench_gnu_time=0
if [ -z "${BENCH_NO_GNU_TIME:-}" ] && [ -x /usr/bin/time ] && /usr/bin/time -f %M true >/dev/null 2>&1; then
    bench_gnu_time=1
fi
bench_tmp=$(mktemp -d)
# A script that has more to clean up at its end defines bench_cleanup.
bench_exit() {
    if declare -F bench_cleanup >/dev/null; then bench_cleanup; fi
    rm -rf "$bench_tmp"
}
trap bench_exit EXIT

# bench_measure CMD: runs CMD (a simple command as a shell string: words
# quoted, no pipes) once, stdout and stderr to /dev/null. Sets m_wall
# (microseconds, bash's clock around the run), m_user and m_sys (seconds)
# and m_rss (max RSS, KB) from GNU time ("-" without it), and m_status.
bench_measure() {
    local t0 t1 out=$bench_tmp/time
    m_status=0
    if [ "$bench_gnu_time" -eq 1 ]; then
        : >"$out"
        t0=$EPOCHREALTIME
        eval "/usr/bin/time -o $(q "$out") -f '%x %U %S %M' $1" >/dev/null 2>&1 || true
        t1=$EPOCHREALTIME
        read -r m_status m_user m_sys m_rss < <(tail -n 1 "$out") || true
        # A command killed by a signal: GNU time leaves the status out.
        case $m_status in ''|*[!0-9]*) m_status=signal ;; esac
    else
        t0=$EPOCHREALTIME
        eval "$1" >/dev/null 2>&1 || m_status=$?
        t1=$EPOCHREALTIME
        m_user=- m_sys=- m_rss=-
    fi
    m_wall=$(( 10#${t1//[.,]/} - 10#${t0//[.,]/} ))
}

# bench_rounds ROUNDS WARMUP NAME=CMD...: every round runs each command
# once, the first command of a round one further along the list than in the
# round before, so that no command always follows the same one. Before each
# run it calls bench_prepare NAME when the script defines it (outside the
# time). WARMUP rounds come first and are not kept. Fills the lists (one
# value a run, space-separated) r_wall[NAME] (µs), r_user, r_sys, r_rss, and
# the count of failed runs r_fail[NAME].
declare -A r_wall r_user r_sys r_rss r_fail
bench_rounds() {
    local rounds=$1 warmup=$2 pair n r k i name
    shift 2
    local -a names=() cmds=()
    for pair in "$@"; do names+=("${pair%%=*}"); cmds+=("${pair#*=}"); done
    n=${#names[@]}
    for ((i = 0; i < n; i++)); do
        name=${names[i]}
        r_wall[$name]="" r_user[$name]="" r_sys[$name]="" r_rss[$name]="" r_fail[$name]=0
    done
    for ((r = 0; r < warmup + rounds; r++)); do
        for ((k = 0; k < n; k++)); do
            i=$(( (r + k) % n ))
            name=${names[i]}
            if declare -F bench_prepare >/dev/null; then bench_prepare "$name"; fi
            bench_measure "${cmds[i]}"
            [ "$r" -ge "$warmup" ] || continue
            r_wall[$name]+=" $m_wall" r_user[$name]+=" $m_user" r_sys[$name]+=" $m_sys" r_rss[$name]+=" $m_rss"
            if [ "$m_status" != 0 ]; then r_fail[$name]=$(( r_fail[$name] + 1 )); fi
        done
        if [ "$r" -lt "$warmup" ]; then say "warmup round $((r + 1)) of $warmup done"
        else say "round $((r - warmup + 1)) of $rounds done"; fi
    done
    for ((i = 0; i < n; i++)); do
        name=${names[i]}
        [ "${r_fail[$name]}" -eq 0 ] || say "warning: ${r_fail[$name]} run(s) of $name failed: ${cmds[i]}"
    done
}

# ---------------------------------------------------------------- system calls
# bench_count_calls TRACE (of strace -f -o) -> "name all first" a line: the
# calls of each name in the whole trace, and in the first thread's (the
# process strace started). A call that another thread interrupts is
# written "<unfinished ...>" and later "<... name resumed>": only its first
# line is counted. System calls 463 to 466 are the *xattrat calls, which
# strace 6.1 has no names for (syscall_0x1d0 is getxattrat).
bench_count_calls() {
    awk '
        match($0, /^[0-9]+ +[A-Za-z_0-9]+\(/) {
            pid = $1; name = substr($0, RSTART, RLENGTH - 1); sub(/^[0-9]+ +/, "", name)
            if (main == "") main = pid
            sub(/^syscall_0x1cf$/, "setxattrat", name); sub(/^syscall_0x1d0$/, "getxattrat", name)
            sub(/^syscall_0x1d1$/, "listxattrat", name); sub(/^syscall_0x1d2$/, "removexattrat", name)
            all[name]++; if (pid == main) first[name]++
        }
        END { for (k in all) print k, all[k], first[k] + 0 }' "$1"
}

# ---------------------------------------------------------------- figures
bench_median() {  # VALUES... (numbers, or "-") -> the median, or "-"
    printf '%s\n' $* | awk '$1 != "-"' | sort -g |
        awk '{ a[NR] = $1 } END { if (NR == 0) { print "-"; exit }
             if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
bench_min() { printf '%s\n' $* | sort -g | head -n 1; }
bench_max() { printf '%s\n' $* | sort -g | tail -n 1; }

bench_fmt_us() {  # microseconds -> "212.6 ms" or "1.234 s"
    awk -v u="$1" 'BEGIN { if (u == "-") print "-"; else if (u < 1e6) printf "%.1f ms", u / 1000; else printf "%.3f s", u / 1e6 }'
}
bench_fmt_kb() {  # KB -> "6,460 KB"
    awk -v k="$1" 'BEGIN { if (k == "-") { print "-"; exit }
        s = sprintf("%d", k); o = ""
        while (length(s) > 3) { o = "," substr(s, length(s) - 2) o; s = substr(s, 1, length(s) - 3) }
        print s o " KB" }'
}
bench_fmt_cpu() {  # seconds -> "0.49 s"
    awk -v s="$1" 'BEGIN { if (s == "-") print "-"; else printf "%.2f s", s }'
}

# Medians of a command's runs.
bench_wall() { bench_median ${r_wall[$1]}; }
bench_ratio() {  # NAME NAME -> median wall of the first over the second
    awk -v a="$(bench_wall "$1")" -v b="$(bench_wall "$2")" 'BEGIN { printf "%.2f", a / b }'
}
bench_verdict() {  # VALUE TARGET ["<"] -> met / missed, at most TARGET (or below it)
    awk -v v="$1" -v t="$2" -v strict="${3:-}" 'BEGIN {
        ok = strict == "<" ? v + 0 < t + 0 : v + 0 <= t + 0
        print ok ? "met" : "**missed**" }'
}

# bench_row NAME LABEL: a markdown row for a command of bench_rounds:
# median and range of the wall time, medians of user and system time and of
# the peak memory.
bench_row_header='| command | median | min – max | user | system | max RSS |
|---|---:|---:|---:|---:|---:|'
bench_row() {
    local name=$1 fail=""
    [ -n "${r_wall[$name]:-}" ] || return 0
    [ "${r_fail[$name]}" -eq 0 ] || fail=" (**${r_fail[$name]} failed**)"
    printf '| %s%s | %s | %s – %s | %s | %s | %s |\n' "$2" "$fail" \
        "$(bench_fmt_us "$(bench_wall "$name")")" \
        "$(bench_fmt_us "$(bench_min ${r_wall[$name]})")" "$(bench_fmt_us "$(bench_max ${r_wall[$name]})")" \
        "$(bench_fmt_cpu "$(bench_median ${r_user[$name]})")" "$(bench_fmt_cpu "$(bench_median ${r_sys[$name]})")" \
        "$(bench_fmt_kb "$(bench_median ${r_rss[$name]})")"
}

bench_timer_note() {  # ROUNDS WARMUP
    local how="bash's clock around each run"
    [ "$bench_gnu_time" -eq 1 ] && how="$how, user and system time and max RSS from GNU time"
    local warm=""
    [ "$2" -gt 0 ] && warm=" after $2 warmup"
    printf '%s rounds%s, the commands taking turns; medians; %s' "$1" "$warm" "$how"
}

bench_record() {  # SECTION: append to bench/RESULTS.md
    local results=$here/RESULTS.md
    [ -f "$results" ] || printf '# ramix benchmark results\n\nAppended by the bench scripts with --record; newest last. See bench/README.md.\n' >"$results"
    printf '\n%s\n' "$1" >>"$results"
    say "appended to $results"
}
