// karsk: reads once from a descriptor it inherited, given by number, and prints what it read.
//
// quorrin starts it in its child as "./karsk.x N", where N is the read end of the pipe into which
// quorrin's parent writes the greeting; it speaks as that child. Any open descriptor will do:
// "./karsk.x 0 < file" reads from the file. A failed read is reported, followed by "end of file"
// all the same, and the program ends with 1: nothing was read.
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

constexpr int buffer_size = 100;

// Reports the failed call under its label and ends the program.
[[noreturn]] static void die(const char *label)
{
    perror(label);
    exit(1);
}

int main(int argc, char *argv[])
{
    if (argc < 2) {
        printf("Usage: karsk.x <fd>\n");
        exit(1);
    }
    // The number is read as atoi reads it (leading white space, a sign, the digits that follow;
    // no digits give 0, standard input), but without atoi's undefined result when it does not fit
    // an int. Such a number names no descriptor: -1 stands for it, and read refuses it (EBADF).
    long number = strtol(argv[1], nullptr, 10);
    int fd = number >= INT_MIN && number <= INT_MAX ? static_cast<int>(number) : -1;
    printf("Figlio -- Leggo dal file descriptor numero %ld\n", number);

    char buffer[buffer_size];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == -1) {
        perror("read");
        printf("end of file\n");
    } else if (n == 0) {
        printf("end of file\n");
    } else {
        // Only the n bytes received are text, up to a zero byte among them (the greeting ends in
        // one); data without one is shown as far as it came, never beyond.
        printf("Figlio -- ho letto %d bytes: %.*s\n", static_cast<int>(n), static_cast<int>(n), buffer);
    }
    // On a full disk or a closed standard output every line would otherwise be lost unseen.
    if (fflush(stdout) == EOF || ferror(stdout))
        die("stdout");
    return n == -1 ? 1 : 0;
}
