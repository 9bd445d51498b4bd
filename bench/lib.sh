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
# commit (the short hash, and a note of uncommitted changes to the program)
# and commit_id (the short hash, "+" after it for those changes).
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
    commit_id=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
    commit=$commit_id
    if [ -n "$(git -C "$repo" status --porcelain -- src platform CMakeLists.txt 2>/dev/null)" ]; then
        commit="$commit (+ uncommitted changes in src/, platform/ or CMakeLists.txt)"
        commit_id="$commit_id+"
    fi
}

bench_cpu() {
    local cpu
    cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
    [ -n "$cpu" ] || cpu=$(lscpu 2>/dev/null | awk -F': *' '/^Model name/ { print $2; exit }' || true)
    echo "${cpu:-unknown}"
}
bench_machine() {
    local cpu fstype
    cpu=$(bench_cpu)
    fstype=$(df --output=fstype "$work" 2>/dev/null | tail -n 1 || stat -f -c %T "$work")
    printf '%s; %s; %s cores; work dir on %s; load average %s at the start' \
        "$(uname -srm)" "$cpu" "$(nproc)" "$fstype" "$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)"
}

# bench_machine_short: the machine as the summary table of RESULTS.md names
# it, e.g. "AMD EPYC, 15 cores, Linux 7.3.0".
bench_machine_short() {
    printf '%s, %s cores, %s %s' "$(bench_cpu)" "$(nproc)" "$(uname -s)" "$(uname -r)"
}

# bench_now: sets bench_when to the time of the report (UTC), which the
# section and the summary rows of a run both give.
bench_now() { bench_when=$(date -u '+%Y-%m-%d %H:%M UTC'); }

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
bench_count() {  # a whole number -> "100,000"
    awk -v k="$1" 'BEGIN { s = sprintf("%d", k); m = ""
        if (s ~ /^-/) { m = "-"; s = substr(s, 2) }
        o = ""
        while (length(s) > 3) { o = "," substr(s, length(s) - 2) o; s = substr(s, 1, length(s) - 3) }
        print m s o }'
}
bench_fmt_kb() {  # KB -> "6,460 KB"
    if [ "$1" = - ]; then echo -; else echo "$(bench_count "$1") KB"; fi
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

bench_n_rounds() {  # N -> "1 round", "3 rounds"
    if [ "$1" -eq 1 ]; then echo "1 round"; else echo "$1 rounds"; fi
}
bench_timer_note() {  # ROUNDS WARMUP
    local how="bash's clock around each run"
    [ "$bench_gnu_time" -eq 1 ] && how="$how, user and system time and max RSS from GNU time"
    local warm=""
    [ "$2" -gt 0 ] && warm=" after $2 warmup"
    printf '%s%s, the commands taking turns; medians; %s' "$(bench_n_rounds "$1")" "$warm" "$how"
}

# ---------------------------------------------------------------- RESULTS.md
# bench/RESULTS.md (or $BENCH_RESULTS) holds the current figures: a summary
# table between the lines <!-- summary: start --> and <!-- summary: end -->,
# one row a figure, and one section a script between
# <!-- bench/NAME: start --> and <!-- bench/NAME: end -->. --record
# replaces the script's section and the rows it owns; older figures stay in
# git's history of the file.

# bench_summary_row FIGURE TARGET MEASURED VERDICT HOW: a row of the summary
# table, with the machine, the commit and the date of this run. FIGURE, the
# first cell, names the row: bench_record replaces the row of that name.
bench_summary_row() {
    printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4" "$5" \
        "$(bench_machine_short)" "$commit_id" "${bench_when%% *}"
}

bench_results_skeleton() {  # the start of a RESULTS.md made anew
    cat <<'EOF'
# ramix benchmark results

The current figures of the bench scripts; see bench/README.md. Each
script's `--record` replaces its own section below and its rows of the
summary. Older figures: `git log -p bench/RESULTS.md`.

<!-- summary: start -->
| figure | target | measured | | how it is made | machine | commit | date |
|---|---|---|---|---|---|---|---|

<!-- summary: end -->
EOF
}

# bench_record NAME SECTION [ROWS]: writes SECTION in place of the section
# of bench/NAME in the results, or at their end when there is none yet, and
# each of ROWS (summary rows, one a line) in place of the row of the same
# first cell, or at the end of the summary table when there is none. The
# whole file is made anew aside and copied over the old one only once
# complete; a start marker without its end leaves it as it was.
bench_record() {
    local name=$1 results=${BENCH_RESULTS:-$here/RESULTS.md}
    [ -f "$results" ] || bench_results_skeleton >"$results"
    printf '%s\n' "$2" >"$bench_tmp/section"
    printf '%s\n' "${3:-}" >"$bench_tmp/rows"
    if ! awk -v start="<!-- bench/$name: start -->" -v end="<!-- bench/$name: end -->" \
        -v sstart="<!-- summary: start -->" -v send="<!-- summary: end -->" \
        -v secfile="$bench_tmp/section" -v rowfile="$bench_tmp/rows" '
        function key(row,   c) { split(row, c, "|"); gsub(/^ +| +$/, "", c[2]); return c[2] }
        function flush(   i) { for (i = 1; i <= nb; i++) print buf[i]; nb = 0 }
        BEGIN {
            while ((getline l < rowfile) > 0) if (l ~ /^\|/) { k = key(l); order[++n] = k; row[k] = l }
            while ((getline l < secfile) > 0) sec[++ns] = l
        }
        $0 == sstart { insum = 1; summary = 1; print; next }
        insum && $0 == send {
            for (i = 1; i <= n; i++) if (!(order[i] in done)) { print row[order[i]]; done[order[i]] = 1; added++ }
            flush(); insum = 0; print; next
        }
        insum && /^\|/ {
            flush(); k = key($0)
            if (k in row && !(k in done)) { print row[k]; done[k] = 1; replaced++ } else print
            next
        }
        insum { buf[++nb] = $0; next }
        $0 == start { print; for (i = 1; i <= ns; i++) print sec[i]; print ""; skip = 1; found = 1; next }
        skip && $0 == end { skip = 0; print; next }
        skip { next }
        { print }
        END {
            if (skip || insum) { print "bench: a start marker without its end in the results" > "/dev/stderr"; exit 1 }
            if (!found) { print ""; print start; for (i = 1; i <= ns; i++) print sec[i]; print ""; print end }
            if (n && !summary) print "bench: no summary table in the results: its rows not written" > "/dev/stderr"
            else if (n) printf "bench: %d summary row(s) replaced, %d added\n", replaced, added > "/dev/stderr"
        }' "$results" >"$bench_tmp/results.new"; then
        say "$results left as it was"
        return 1
    fi
    cat "$bench_tmp/results.new" >"$results"
    say "bench/$name's section written to $results"
}
