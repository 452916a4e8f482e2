// gandry: does what pembrel does, with two named FIFOs in /tmp instead of anonymous pipes.
//
// The program makes the FIFOs (or finds its own from a run that failed), opens both ends of each,
// and starts a child that becomes sort, with its standard input on the first FIFO and its standard
// output on the second. The program writes the whole file into the first FIFO, copies what sort
// writes back through the second to its own standard output, waits for sort and removes the FIFOs.
// Anyone may create files in /tmp, so a path is used only if it holds a FIFO of this user that
// no one else may open; and only one run at a time may use the two.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

constexpr int chunk = 512;
constexpr const char *to_sort_path = "/tmp/f_from_P_to_F";
constexpr const char *from_sort_path = "/tmp/f_from_F_to_P";

// Opens one end of a FIFO at path, accepting only a FIFO of this user closed to everybody else.
static int fifo(const char *path, int flags)
{
    // O_NONBLOCK: the program opens both ends of each FIFO itself, so an open for reading must not
    // wait for a writer. O_NOFOLLOW: a symbolic link fails with ELOOP, its target is never opened.
    int fd = open(path, flags | O_NONBLOCK | O_NOFOLLOW);
    if (fd == -1 && errno != ELOOP) {
        perror("open");
        exit(1);
    }
    // Checked on the open descriptor itself: the path could name something else by now.
    struct stat st;
    if (fd != -1 && fstat(fd, &st) == -1) {
        perror("fstat");
        exit(1);
    }
    if (fd == -1 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        fprintf(stderr, "%s: not a private FIFO of this user\n", path);
        exit(1);
    }
    // From here on, reads and writes wait as on any pipe: sort expects that of 0 and 1.
    if (fcntl(fd, F_SETFL, 0) == -1) {
        perror("fcntl");
        exit(1);
    }
    return fd;
}

// Writes all n bytes to fd: a write may take fewer bytes than asked, and the rest must follow.
static void put(int fd, const char *data, ssize_t n)
{
    while (n > 0) {
        ssize_t done = write(fd, data, n);
        if (done == -1) {
            perror("write");
            exit(1);
        }
        data += done;
        n -= done;
    }
}

int main(int argc, char *argv[])
{
    // Mode 0600: only this user may open them. A path that exists already is checked at its open.
    if ((mknod(to_sort_path, S_IFIFO | 0600, 0) == -1 && errno != EEXIST) ||
        (mknod(from_sort_path, S_IFIFO | 0600, 0) == -1 && errno != EEXIST)) {
        perror("mknod");
        exit(1);
    }

    // The program's reading end of the second FIFO carries the lock that keeps a second run away;
    // it stays open until the FIFOs are gone.
    int from_sort = fifo(from_sort_path, O_RDONLY);
    bool busy = flock(from_sort, LOCK_EX | LOCK_NB) == -1;
    if (busy && errno != EWOULDBLOCK) {
        perror("flock");
        exit(1);
    }
    // A FIFO without a name left was removed by a run that ended after it was opened here; a new
    // one may stand at the path already, and a lock on the old one keeps nobody away from it.
    struct stat st;
    if (fstat(from_sort, &st) == -1) {
        perror("fstat");
        exit(1);
    }
    if (busy || st.st_nlink == 0) {
        fprintf(stderr, "%s: in use by another run\n", from_sort_path);
        exit(1);
    }
    // The program opens all four ends itself, each FIFO's read end first: a write end opened while
    // its FIFO has a reader needs no partner, so no open ever waits for sort's side, whatever
    // becomes of sort. sort_in and sort_out are for sort only.
    int sort_out = fifo(from_sort_path, O_WRONLY);
    int sort_in = fifo(to_sort_path, O_RDONLY);
    int to_sort = fifo(to_sort_path, O_WRONLY);

    // Flush before fork: the child would otherwise inherit buffered output.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == -1) {
        perror("fork");
        exit(1);
    }
    if (pid == 0) {
        // The child becomes sort: standard input from the first FIFO, standard output into the
        // second.
        if (close(0) == -1) {
            perror("close");
            exit(1);
        }
        // close(0) left descriptor 0 free, and dup() always takes the lowest free one.
        if (dup(sort_in) != 0) {
            perror("dup");
            exit(1);
        }
        if (close(1) == -1) {
            perror("close");
            exit(1);
        }
        if (dup(sort_out) != 1) {
            perror("dup");
            exit(1);
        }
        // sort needs nothing but 0 and 1. Its own copy of to_sort would keep it waiting for more
        // input for ever.
        if (close(sort_in) == -1 || close(to_sort) == -1 || close(from_sort) == -1 || close(sort_out) == -1) {
            perror("close");
            exit(1);
        }
        execlp("sort", "sort", nullptr);
        perror("execlp");
        exit(1);
    }

    // The program keeps only its own ends. Without a reading end of the first FIFO, a write finds
    // no reader once sort has gone, and ends the program by SIGPIPE instead of filling the FIFO
    // for ever; without a writing end of the second, the copy below sees end of file once sort
    // has ended.
    if (close(sort_in) == -1 || close(sort_out) == -1) {
        perror("close");
        exit(1);
    }
    // No argument names no file: the empty path fails to open, as a missing file does.
    int fd = open(argc > 1 ? argv[1] : "", O_RDONLY);
    if (fd == -1) {
        perror("open");
        exit(1);
    }

    char buffer[chunk];
    ssize_t n;
    while ((n = read(fd, buffer, chunk)) != 0) {
        if (n == -1) {
            perror("read");
            exit(1);
        }
        put(to_sort, buffer, n);
    }
    // Closing the last write end of the first FIFO is what gives sort its end of input.
    if (close(fd) == -1 || close(to_sort) == -1) {
        perror("close");
        exit(1);
    }

    while ((n = read(from_sort, buffer, chunk)) != 0) {
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1) {
            perror("read");
            exit(1);
        }
        put(1, buffer, n);
    }

    // End of file says only that sort closed its output; its status says whether it sorted it all.
    int status;
    if (waitpid(pid, &status, 0) == -1) {
        perror("waitpid");
        exit(1);
    }
    unlink(to_sort_path);
    unlink(from_sort_path);
    // Only now may another run take the lock: the FIFOs are gone.
    if (close(from_sort) == -1) {
        perror("close");
        exit(1);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        exit(1);
    return 0;
}
