// The small routines that the launcher, the engine, the watcher and main share.
#include "system.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

[[noreturn]] void fail(int status, const std::string &message)
{
    std::cerr << "osserva.x: " << message << "\n";
    exit(status);
}

[[noreturn]] void fail_errno(int status, const std::string &what) { fail(status, what + ": " + strerror(errno)); }

long status_field(int pid, const char *name)
{
    char path[64], text[4096];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    std::string key = "\n";
    key += name;
    key += ":";
    const char *at = strstr(text, key.c_str());
    return at ? atol(at + key.size()) : -1;
}

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w == -1 && errno != EINTR)
            return false;
        if (w > 0)
            done += static_cast<size_t>(w);
    }
    return true;
}
