/* The least a copy can cost under ramix's rules for a copy, with none of
 * the program around it: every source entry described once (statx and
 * its DOS attribute read by name), the source opened without following a
 * link and checked with one fstat, the read lease taken and given back,
 * the copy written under no name (O_TMPFILE) in 65,535-byte reads and
 * writes and linked in when complete, the source checked for a change at
 * the end, its stamps given to the copy. No DOS paths, no output, no
 * error reports: it measures, it is not a copy tool.
 *
 *   copyfloor SRC DST     DST must not exist; directories are recreated
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static char buffer[65535];

struct xattr_args {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};

static void describe(int dir, const char *name, struct statx *sx) {
    char attribute[64];
    struct xattr_args args = {(uint64_t)(uintptr_t)attribute, sizeof attribute, 0};
    statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, sx);
    syscall(464 /* getxattrat */, dir, name, AT_SYMLINK_NOFOLLOW, "user.DOSATTRIB", &args, sizeof args);
}

static void copy_file(int from_dir, int to_dir, const char *name) {
    int in = openat(from_dir, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return;
    struct stat st;
    if (fstat(in, &st) < 0 || !S_ISREG(st.st_mode)) { close(in); return; }
    fcntl(in, F_SETLEASE, F_RDLCK);
    fcntl(in, F_SETLEASE, F_UNLCK);
    int out = openat(to_dir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
    if (out < 0) { close(in); return; }
    for (off_t left = st.st_size; left > 0;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n <= 0 || write(out, buffer, (size_t)n) != n) break;
        left -= n;
    }
    struct statx end;
    statx(in, "", AT_EMPTY_PATH, STATX_SIZE | STATX_CTIME, &end);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
    close(in);
    linkat(out, "", to_dir, name, AT_EMPTY_PATH);
    close(out);
}

static void copy_dir(int from_dir, int to_dir) {
    DIR *d = fdopendir(dup(from_dir));
    if (!d) return;
    for (struct dirent *e; (e = readdir(d));) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct statx sx;
        describe(from_dir, e->d_name, &sx);
        if (S_ISREG(sx.stx_mode)) { copy_file(from_dir, to_dir, e->d_name); continue; }
        if (!S_ISDIR(sx.stx_mode) || mkdirat(to_dir, e->d_name, 0777) < 0) continue;
        int from = openat(from_dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        int to = openat(to_dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        if (from >= 0 && to >= 0) copy_dir(from, to);
        if (from >= 0) close(from);
        if (to >= 0) close(to);
    }
    closedir(d);
}

int main(int argc, char **argv) {
    if (argc != 3) { fprintf(stderr, "usage: copyfloor SRC DST\n"); return 2; }
    if (mkdir(argv[2], 0777) < 0) { perror(argv[2]); return 1; }
    int from = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int to = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (from < 0 || to < 0) { perror("open"); return 1; }
    copy_dir(from, to);
    return 0;
}
