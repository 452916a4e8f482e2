// gandry: does what pembrel does, with two named FIFOs in /tmp instead of anonymous pipes.
//
// The program makes the FIFOs (or finds its own from a run that failed), opens both ends of each,
// and starts a child that becomes sort, with its standard input on the first FIFO and its standard
// output on the second. The program writes the whole file into the first FIFO, copies what sort
// writes back through the second to its own standard output, waits for sort and removes the FIFOs.
// Anyone may create files in /tmp, so a path is used only if it holds a FIFO of this user that
// no one else may open; and only one run at a time, sort included, may use the two. FIFOs left by
// a failed run are made anew before they are used, so that no process from before the run has them.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

constexpr int chunk = 512;
constexpr const char *to_sort_path = "/tmp/f_from_P_to_F";
constexpr const char *from_sort_path = "/tmp/f_from_F_to_P";

constexpr const char *paths[] = {to_sort_path, from_sort_path};

// sort's process once it is started, so that a failure can end it: 0 before, and in the child.
static pid_t sort_pid = 0;

// The FIFOs that this run made itself at paths[0] and paths[1], as lstat first saw them: a run
// that refuses takes those away again, and nothing else.
struct Made {
    bool made;
    struct stat st;
};
static Made made[2];

// Reports the failed call under its label and ends the process; a program that has started sort
// ends it and collects it first, so that no sort of a failed run still holds the FIFOs when the
// next run looks. It ends with _exit, here and in the child: a child that ran the exit handlers
// would also act on what the C library shares with the program (a buffered standard input gives
// back its unread bytes by moving the shared file offset), and the program has none to run.
[[noreturn]] static void die(const char *label)
{
    perror(label);
    if (sort_pid > 0) {
        kill(sort_pid, SIGKILL);
        waitpid(sort_pid, nullptr, 0);
    }
    fflush(stdout);
    _exit(1);
}

// Removes each FIFO that this run made itself, while its path still names that one: a refused run
// leaves nothing of its own at the paths, where it would stand in the way of another user's run.
// What took its place, and FIFOs of this user's left by an earlier run, stay. A file made in the
// place of a removed one may get its inode number again, but not its time of change (set when it
// was made, and by nothing since: nothing was written, its mode was not repaired).
static void unmake()
{
    for (int i = 0; i < 2; i++) {
        struct stat st;
        const struct stat &own = made[i].st;
        if (made[i].made && lstat(paths[i], &st) == 0 && st.st_dev == own.st_dev && st.st_ino == own.st_ino &&
            st.st_ctim.tv_sec == own.st_ctim.tv_sec && st.st_ctim.tv_nsec == own.st_ctim.tv_nsec)
            unlink(paths[i]);
    }
}

// Refuses what stands at path (as st describes it) unless it is a FIFO of this user that no one
// else may open: the run ends there, with status 1, having sent nothing and left the thing as it
// was. A link, or a FIFO of this user's that others may open, gets the short report; anything
// else says what it is, whose, and who can take it away.
static void inspect(const char *path, const struct stat &st)
{
    if (S_ISFIFO(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0)
        return;
    if (S_ISLNK(st.st_mode) || (S_ISFIFO(st.st_mode) && st.st_uid == geteuid())) {
        fprintf(stderr, "%s: not a private FIFO of this user\n", path);
        unmake();
        exit(1);
    }
    const char *what = S_ISFIFO(st.st_mode)  ? "a FIFO"
                       : S_ISREG(st.st_mode) ? "a regular file"
                       : S_ISDIR(st.st_mode) ? "a directory"
                                             : "a special file";
    char user[32];
    const struct passwd *owner = getpwuid(st.st_uid);
    if (owner != nullptr)
        snprintf(user, sizeof user, "%s", owner->pw_name);
    else
        snprintf(user, sizeof user, "%u", static_cast<unsigned>(st.st_uid));
    if (st.st_uid == 0)
        fprintf(stderr, "%s: %s of user %s; only root can remove it\n", path, what, user);
    else
        fprintf(stderr, "%s: %s of user %s; only %s or root can remove it\n", path, what, user, user);
    unmake();
    exit(1);
}

// Opens one end of a FIFO at path, accepting only a FIFO of this user closed to everybody else.
static int fifo(const char *path, int flags)
{
    // O_NONBLOCK: the program opens both ends of each FIFO itself, so an open for reading must not
    // wait for a writer. O_NOFOLLOW: a symbolic link fails with ELOOP, its target is never opened.
    int fd = open(path, flags | O_NONBLOCK | O_NOFOLLOW);
    if (fd == -1 && errno == ELOOP) {
        fprintf(stderr, "%s: not a private FIFO of this user\n", path);
        unmake();
        exit(1);
    }
    // Refused by the permissions: says whose the thing now at the path is, if it is not ours.
    struct stat st;
    if (fd == -1 && errno == EACCES && lstat(path, &st) == 0) {
        inspect(path, st);
        errno = EACCES;
    }
    if (fd == -1)
        die("open");
    // Checked on the open descriptor itself: the path could name something else by now.
    if (fstat(fd, &st) == -1)
        die("fstat");
    inspect(path, st);
    // From here on, reads and writes wait as on any pipe: sort expects that of 0 and 1.
    if (fcntl(fd, F_SETFL, 0) == -1)
        die("fcntl");
    return fd;
}

// Refuses a path that another run uses.
[[noreturn]] static void busy(const char *path)
{
    fprintf(stderr, "%s: in use by another run\n", path);
    unmake();
    exit(1);
}

// Takes a lock on fd's FIFO without waiting; a lock held by another run makes this one refuse.
static void lock(int fd, int how, const char *path)
{
    if (flock(fd, how | LOCK_NB) == 0)
        return;
    if (errno != EWOULDBLOCK)
        die("flock");
    busy(path);
}

// The four ends of the two FIFOs: the program writes to_sort and reads from_sort; sort_in and
// sort_out are for sort only, as its standard input and output.
struct Ends {
    int to_sort, sort_in, sort_out, from_sort;
};

// Makes the FIFO at path (mode 0600 under the mask set by the caller); false when something
// stands there already.
static bool make(const char *path)
{
    if (mknod(path, S_IFIFO | 0600, 0) == 0)
        return true;
    if (errno != EEXIST)
        die("mknod");
    return false;
}

// Claims the two FIFO paths for a run that sorts input: makes the FIFOs or takes this user's own
// left by a failed run, refuses anything else, and makes sure that no process of another run,
// living or ended, has a part in them. With anew, both must be made here (a run that made one in
// between is using it). The locks do that. Every process of a run holds one on each FIFO it
// has open, from before sort is started until it ends: the program a shared one on the second
// FIFO until both are removed, sort (through the ends it gets as 0 and 1) a shared one there and
// the exclusive one on the first FIFO. A run refuses while any of them is held.
static Ends claim(bool anew)
{
    // Mode 0600: only this user may open them, whatever the file-creation mask would take away.
    // A path that exists already is checked below.
    mode_t mask = umask(077);
    for (int i = 0; i < 2; i++)
        made[i].made = make(paths[i]);
    umask(mask);

    // What stands at a path is looked at before anything opens it. Both are looked at before
    // either is judged, so that any refusal knows which FIFOs this run made; a path where one had
    // to be made anew, and could not be, is refused unseen. A FIFO of this user's that no one else
    // may open but that lacks the owner's read or write (made under an odd mask) is repaired; by
    // path is safe, as in /tmp only its owner can put something else in its place.
    struct stat found[2];
    for (int i = 0; i < 2; i++) {
        if (anew && !made[i].made)
            continue;
        if (lstat(paths[i], &found[i]) == -1)
            die("lstat");
        made[i].st = found[i];
    }
    for (int i = 0; i < 2; i++)
        if (anew && !made[i].made)
            busy(paths[i]);
    for (int i = 0; i < 2; i++) {
        inspect(paths[i], found[i]);
        if ((found[i].st_mode & 0600) != 0600 && chmod(paths[i], 0600) == -1)
            die("chmod");
    }

    // Each FIFO's read end is opened first: a write end opened while its FIFO has a reader needs
    // no partner, so no open ever waits for sort's side, whatever becomes of sort. A lock taken
    // exclusive on each read end finds any hold of another run and keeps other runs out while
    // this one claims; the one on the second FIFO is then made shared, for sort's end there to
    // hold one too.
    Ends ends;
    ends.from_sort = fifo(from_sort_path, O_RDONLY);
    lock(ends.from_sort, LOCK_EX, from_sort_path);
    ends.sort_in = fifo(to_sort_path, O_RDONLY);
    lock(ends.sort_in, LOCK_EX, to_sort_path);
    lock(ends.from_sort, LOCK_SH, from_sort_path);
    ends.sort_out = fifo(from_sort_path, O_WRONLY);
    lock(ends.sort_out, LOCK_SH, from_sort_path);
    ends.to_sort = fifo(to_sort_path, O_WRONLY);

    // A FIFO without a name left was removed by a run that ended after it was opened here; a new
    // one may stand at the path already, and a lock on the old one keeps nobody away from it.
    // Bytes already in a FIFO were left by a run that ended while this one was opening it.
    struct stat st;
    if (fstat(ends.from_sort, &st) == -1)
        die("fstat");
    int waiting_out, waiting_in;
    if (ioctl(ends.from_sort, FIONREAD, &waiting_out) == -1 || ioctl(ends.sort_in, FIONREAD, &waiting_in) == -1)
        die("ioctl");
    if (st.st_nlink == 0 || waiting_out != 0)
        busy(from_sort_path);
    if (waiting_in != 0)
        busy(to_sort_path);

    // FIFOs left by a failed run are this run's now, but a process from before it (of this user,
    // which opened them with no lock) may still hold them open, and would take the data sent to
    // sort, add to what comes back, or keep the copy from ever seeing end of file. So they are
    // removed and made anew, and the new ones claimed: no process can have opened those before.
    // The old ones stay open and locked meanwhile, so another run that opened them refuses, as
    // they have no name left.
    if (made[0].made && made[1].made)
        return ends;
    if (unlink(to_sort_path) == -1 || unlink(from_sort_path) == -1)
        die("unlink");
    Ends fresh = claim(true);
    if (close(ends.to_sort) == -1 || close(ends.sort_in) == -1 || close(ends.sort_out) == -1 ||
        close(ends.from_sort) == -1)
        die("close");
    return fresh;
}

// Refuses an input (in describes it) that is one of the run's own FIFOs: every name of a FIFO (its
// path, a link to it, /dev/fd/N, /proc/self/fd/N) gives its device and inode. The program would
// wait for ever on its own data. The FIFOs are this run's, so it ends as a finished run does, its
// sort ended and collected and both FIFOs removed, but with status 1.
static void refuse_own(const char *input, const struct stat &in, const struct stat own[2])
{
    for (int i = 0; i < 2; i++)
        if (in.st_dev == own[i].st_dev && in.st_ino == own[i].st_ino) {
            fprintf(stderr, "%s: one of this program's own FIFOs, not a file to sort\n", input);
            if (sort_pid > 0) {
                kill(sort_pid, SIGKILL);
                waitpid(sort_pid, nullptr, 0);
            }
            unlink(to_sort_path);
            unlink(from_sort_path);
            exit(1);
        }
}

// Writes all n bytes to fd: a write may take fewer bytes than asked, and the rest must follow.
static void put(int fd, const char *data, ssize_t n)
{
    while (n > 0) {
        ssize_t done = write(fd, data, n);
        if (done == -1)
            die("write");
        data += done;
        n -= done;
    }
}

// Copies everything that can be read from one descriptor to another, until end of file.
static void copy(int from, int to)
{
    char buffer[chunk];
    ssize_t n;
    while ((n = read(from, buffer, chunk)) != 0) {
        if (n == -1)
            die("read");
        put(to, buffer, n);
    }
}

// Opens /dev/null on each of 0, 1 and 2 that the caller left closed, so that no descriptor made
// later, which takes the lowest free number, lands on one of them and passes for a standard one. As
// the C library does for privileged programs, 0 is opened write-only and 1 and 2 read-only: using a
// standard descriptor that was closed still fails, as it would have.
static void open_standard()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd)
            die("open");
}

// The child becomes sort: standard input from the first FIFO, standard output into the second.
// It is killed when the program ends, however it ends, so that it never outlives its run; a
// program that ended before the request took effect has a new parent by now (parent is the
// program's pid, noted before the fork).
[[noreturn]] static void become_sort(const Ends &ends, pid_t parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1)
        die("prctl");
    if (getppid() != parent)
        _exit(1);
    if (close(0) == -1)
        die("close");
    // close(0) left descriptor 0 free, and dup() always takes the lowest free one.
    if (dup(ends.sort_in) != 0)
        die("dup");
    if (close(1) == -1)
        die("close");
    if (dup(ends.sort_out) != 1)
        die("dup");
    // sort needs nothing but 0 and 1. Its own copy of to_sort would keep it waiting for more
    // input for ever. Its 0 and 1 share the open files of sort_in and sort_out, and with them
    // their locks.
    if (close(ends.sort_in) == -1 || close(ends.to_sort) == -1 || close(ends.from_sort) == -1 ||
        close(ends.sort_out) == -1)
        die("close");
    execlp("sort", "sort", nullptr);
    die("execlp");
}

int main(int argc, char *argv[])
{
    open_standard();
    // No argument names no file: the empty path fails to open, as a missing file does.
    const char *input = argc > 1 ? argv[1] : "";
    Ends ends = claim(false);
    // What the two FIFOs are, whatever names them: own[0] the one to sort, own[1] the one back.
    struct stat own[2];
    if (fstat(ends.to_sort, &own[0]) == -1 || fstat(ends.from_sort, &own[1]) == -1)
        die("fstat");
    // The input is looked at before anything opens it: an open of a FIFO's read end waits for a
    // writer, and once sort has gone there is none.
    struct stat st;
    if (stat(input, &st) == 0)
        refuse_own(input, st, own);

    // Flush before fork: the child would otherwise inherit buffered output.
    fflush(stdout);
    pid_t parent = getpid();
    sort_pid = fork();
    if (sort_pid == -1)
        die("fork");
    if (sort_pid == 0)
        become_sort(ends, parent);

    // A write into a FIFO or pipe that no one reads (the first FIFO once sort has gone, or a
    // standard output whose reader has ended) is a failure like any other: reported, with status
    // 1. Ignored, SIGPIPE no longer ends the program first, and the write fails with EPIPE. Only
    // the program ignores it, after the fork: an ignored signal stays ignored through exec, and
    // sort keeps the default.
    signal(SIGPIPE, SIG_IGN);
    // The program keeps only its own ends. Without a reading end of the first FIFO, a write finds
    // no reader once sort has gone, and fails instead of filling the FIFO for ever; without a
    // writing end of the second, the copy below sees end of file once sort has ended.
    if (close(ends.sort_in) == -1 || close(ends.sort_out) == -1)
        die("close");
    int fd = open(input, O_RDONLY);
    if (fd == -1)
        die("open");
    // Checked again on what was opened: the path could name something else by now.
    if (fstat(fd, &st) == -1)
        die("fstat");
    refuse_own(input, st, own);

    copy(fd, ends.to_sort);
    // Closing the last write end of the first FIFO is what gives sort its end of input.
    if (close(fd) == -1 || close(ends.to_sort) == -1)
        die("close");

    copy(ends.from_sort, 1);

    // End of file says only that sort closed its output; its status says whether it sorted it all.
    int status;
    if (waitpid(sort_pid, &status, 0) == -1)
        die("waitpid");
    sort_pid = 0;
    unlink(to_sort_path);
    unlink(from_sort_path);
    // Only now may another run take the locks: the FIFOs are gone.
    if (close(ends.from_sort) == -1)
        die("close");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        exit(1);
    return 0;
}
