#!/usr/bin/python3
"""faultfs: a FUSE pass-through of a backing folder that fails calls on demand.

    faultfs.py [--use-ino] BACKING MOUNTPOINT CONTROL

Mounts BACKING on MOUNTPOINT and serves it, many calls at a time, until it is
unmounted or gets SIGTERM. Like many FUSE, NAS and network volumes it

  - makes no unnamed files: it offers no tmpfile call, so an
    openat(dir, ".", O_TMPFILE | O_RDWR) on it fails (EOPNOTSUPP);
  - hands out inode numbers of its own, as libfuse does without use_ino: two
    names of one file show two numbers, and a listing's entries show none.
    With --use-ino the backing folder's numbers are passed through;
  - fails, holds or passes each call by the rules of the file CONTROL, read
    again whenever it changes.

A rule is a line; '#' starts a comment. Two kinds:

    fail OPS GLOB ERRNO [after=N] [times=M]
    hold OPS GLOB NAME  [after=N] [times=M]

OPS is a call name or several joined by ',': create, open, read, write,
fsync, flush, release, truncate, rename, link, symlink, unlink, mkdir, rmdir,
chmod, chown, utimens, getattr, readdir, setxattr, getxattr, listxattr,
removexattr, statfs; "close" stands for flush and release, so close(2) fails
(the kernel reports only the flush's error). GLOB is matched (fnmatch, where
'*' matches '/' too) against the path in the volume, "/dir/name"; a rename or
link matches by either of its names. ERRNO is a name (EIO, ENOSPC, EDQUOT...)
or a number. A rule acts on the calls it matches after the first N of them
(default 0), M times (default: always); its count starts again when the file
is read again.

A fail rule makes the call fail with ERRNO before it is done, except flush and
release, which are done and then report the error, as a late write error is.
A hold rule blocks the call: it writes "OP PATH" to NAME.held beside CONTROL,
waits until NAME.release (or ALL.release) exists there, or the process that
started the server has ended, and then lets the call go on through the rules
after it. The other calls are served meanwhile.

To change the rules at once, write the new text beside CONTROL and rename it
over CONTROL; a new text (a comment line that counts up will do) starts the
counts again.
"""

import errno
import fnmatch
import os
import signal
import sys
import threading
import time

try:
    from fusepy import FUSE, FuseOSError, Operations
except ImportError:
    from fuse import FUSE, FuseOSError, Operations

CLOSE = ("flush", "release")


def handle(fi):
    """The descriptor of an open file's record; None where there is none."""
    return fi.fh if fi else None


class Rule:
    def __init__(self, line):
        words = line.split()
        if len(words) < 4 or words[0] not in ("fail", "hold"):
            raise ValueError("a rule is: fail|hold OPS GLOB ERRNO|NAME [after=N] [times=M]")
        self.kind, ops, self.glob, arg = words[:4]
        self.ops = set()
        for op in ops.split(","):
            self.ops.update(CLOSE if op == "close" else (op,))
        if self.kind == "fail":
            self.errno = int(arg) if arg.isdigit() else getattr(errno, arg)
        else:
            if "/" in arg:
                raise ValueError("a hold's name is a plain file name")
            self.name = arg
        self.after, self.times = 0, None
        for word in words[4:]:
            key, _, value = word.partition("=")
            if key not in ("after", "times"):
                raise ValueError("unknown setting " + word)
            setattr(self, key, int(value))
        self.seen = 0

    def takes(self, op, paths):
        """Whether the rule acts on this call; counts the calls it matches."""
        if op not in self.ops or not any(p and fnmatch.fnmatchcase(p, self.glob) for p in paths):
            return False
        self.seen += 1
        past = self.seen - self.after
        return past > 0 and (self.times is None or past <= self.times)


class FaultFS(Operations):
    use_ns = True
    # Calls on a file that is open but no longer has a name still come
    # (with no path), so that an unlinked file is removed at once rather
    # than kept as a hidden name in the folder.
    flag_nullpath_ok = 1

    def __init__(self, backing, control):
        self.backing = os.path.realpath(backing)
        self.control = os.path.abspath(control)
        self.mutex = threading.Lock()
        self.text = None
        self.rules = []
        self.names = {}  # descriptor -> path it was opened by
        self.parent = os.getppid()

    # The rules.

    def reload(self):
        # Read at every call: a few bytes, and no stamp of the file can be
        # trusted to change with each new text.
        try:
            with open(self.control) as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        if text == self.text:
            return
        rules = []
        for line in text.splitlines():
            line = line.split("#", 1)[0].strip()
            if line:
                rules.append(Rule(line))
        self.text, self.rules = text, rules

    def hold(self, rule, op, paths):
        folder = os.path.dirname(self.control)
        marker = os.path.join(folder, rule.name + ".held")
        releases = [os.path.join(folder, name + ".release") for name in (rule.name, "ALL")]
        with open(marker + ".new", "w") as f:
            f.write("%s %s\n" % (op, paths[0]))
        os.rename(marker + ".new", marker)
        while not any(os.path.exists(release) for release in releases) and self.starter_lives():
            time.sleep(0.005)

    def starter_lives(self):
        """Whether the process that started the server still runs. One that
        was killed while its thread waited in a held call stays a zombie
        until that call returns, so a zombie counts as gone."""
        try:
            with open("/proc/%d/stat" % self.parent) as f:
                return os.getppid() == self.parent and f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except (OSError, IndexError):
            return False

    def judge(self, op, paths):
        """The errno the rules give this call (0: none), after any holds."""
        with self.mutex:
            self.reload()
            taken = [rule for rule in self.rules if rule.takes(op, paths)]
        for rule in taken:
            if rule.kind == "hold":
                self.hold(rule, op, paths)
            else:
                return rule.errno
        return 0

    def __call__(self, op, *args):
        if op in ("init", "destroy"):
            return getattr(self, op)(*args)
        paths = list(args[:2]) if op in ("rename", "link") else [args[0]]
        if paths[0] is None and op in CLOSE + ("read", "write", "fsync", "truncate", "getattr"):
            paths = [self.names.get(handle(args[-1]))]
        err = self.judge(op, paths)
        if err and op not in CLOSE:
            raise FuseOSError(err)
        result = getattr(self, op)(*args)
        if err:
            raise FuseOSError(err)
        return result

    # The pass-through.

    def real(self, path):
        return self.backing + path

    def opened(self, path, fi, fd):
        self.names[fd] = path
        fi.fh = fd

    def getattr(self, path, fi=None):
        st = os.fstat(handle(fi)) if path is None else os.lstat(self.real(path))
        keys = ("st_mode", "st_ino", "st_nlink", "st_uid", "st_gid", "st_size", "st_blocks", "st_rdev")
        attrs = {key: getattr(st, key) for key in keys}
        attrs.update(st_atime=st.st_atime_ns, st_mtime=st.st_mtime_ns, st_ctime=st.st_ctime_ns)
        return attrs

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def readlink(self, path):
        return os.readlink(self.real(path))

    def statfs(self, path):
        sv = os.statvfs(self.real(path))
        keys = ("f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail", "f_files", "f_ffree", "f_favail",
                "f_flag", "f_namemax")
        return {key: getattr(sv, key) for key in keys}

    def create(self, path, mode, fi):
        self.opened(path, fi, os.open(self.real(path), fi.flags | os.O_CREAT | os.O_NOFOLLOW, mode))

    def open(self, path, fi):
        self.opened(path, fi, os.open(self.real(path), fi.flags & ~os.O_CREAT))

    def read(self, path, size, offset, fi):
        return os.pread(fi.fh, size, offset)

    def write(self, path, data, offset, fi):
        return os.pwrite(fi.fh, data, offset)

    def truncate(self, path, length, fi=None):
        if fi:
            os.ftruncate(fi.fh, length)
        else:
            os.truncate(self.real(path), length)

    def fsync(self, path, datasync, fi):
        (os.fdatasync if datasync else os.fsync)(fi.fh)

    def flush(self, path, fi):
        return 0

    def release(self, path, fi):
        self.names.pop(fi.fh, None)
        os.close(fi.fh)

    def mknod(self, path, mode, dev):
        os.mknod(self.real(path), mode, dev)

    def mkdir(self, path, mode):
        os.mkdir(self.real(path), mode)

    def rmdir(self, path):
        os.rmdir(self.real(path))

    def unlink(self, path):
        os.unlink(self.real(path))

    def rename(self, old, new):
        os.rename(self.real(old), self.real(new))

    def link(self, target, source):
        os.link(self.real(source), self.real(target), follow_symlinks=False)

    def symlink(self, target, source):
        os.symlink(source, self.real(target))

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode, follow_symlinks=False)

    def chown(self, path, uid, gid):
        os.chown(self.real(path), uid, gid, follow_symlinks=False)

    def utimens(self, path, times=None):
        if times is None:
            os.utime(self.real(path), follow_symlinks=False)
        else:
            os.utime(self.real(path), ns=times, follow_symlinks=False)

    def access(self, path, amode):
        if not os.access(self.real(path), amode, follow_symlinks=False):
            raise FuseOSError(errno.EACCES)

    def getxattr(self, path, name, position=0):
        return os.getxattr(self.real(path), name, follow_symlinks=False)

    def listxattr(self, path):
        return os.listxattr(self.real(path), follow_symlinks=False)

    def setxattr(self, path, name, value, options, position=0):
        os.setxattr(self.real(path), name, value, options, follow_symlinks=False)

    def removexattr(self, path, name):
        os.removexattr(self.real(path), name, follow_symlinks=False)


def main(argv):
    use_ino = "--use-ino" in argv
    argv = [a for a in argv if a != "--use-ino"]
    if len(argv) != 3:
        sys.exit(__doc__.split("\n\n")[1])
    backing, mountpoint, control = argv
    ops = FaultFS(backing, control)
    ops.reload()  # a bad control file is told now, not at the first call
    # SIGTERM and SIGINT, left at their defaults, are taken by libfuse:
    # the volume is unmounted and the service ends.
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    FUSE(ops, mountpoint, raw_fi=True, foreground=True, nothreads=False, use_ino=use_ino, hard_remove=True, allow_other=True,
         big_writes=True, max_write=131072, attr_timeout=0, entry_timeout=0, negative_timeout=0,
         fsname="faultfs", subtype="faultfs")


if __name__ == "__main__":
    main(sys.argv[1:])
