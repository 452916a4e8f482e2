// A stand-in command for the tests: it prints the numbers of its open descriptors, so that a test
// sees what a program handed to the commands it started.
//   showfds.x         prints them on standard output, as "0 1 2\n"
//   showfds.x FILE    appends that line to FILE instead
// Started under the name "sort" (a link named sort on the search path), it appends the line to the
// file named by SHOWFDS_OUT and then becomes /usr/bin/sort with its arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    char line[4096];
    int length = 0;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            length += snprintf(line + length, sizeof line - length, "%s%d", length ? " " : "", fd);
    length += snprintf(line + length, sizeof line - length, "\n");

    const char *name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    bool as_sort = strcmp(name, "sort") == 0;
    const char *file = as_sort ? getenv("SHOWFDS_OUT") : argc > 1 ? argv[1] : nullptr;
    int out = 1;
    if (file && (out = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) == -1) {
        perror(file);
        return 1;
    }
    if (write(out, line, length) != length) {
        perror("write");
        return 1;
    }
    if (as_sort) {
        argv[0] = const_cast<char *>("sort");
        execv("/usr/bin/sort", argv);
        perror("/usr/bin/sort");
        return 1;
    }
    return 0;
}
