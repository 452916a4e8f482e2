// Which call of the call table (calls.hpp) a fact of the model came from: the model keeps a call
// as this enum, never as its name, and the renderers word it (words.hpp's call_text). Apart from
// the table itself, so that the model and the renderers need none of strace's words.
#pragma once

#include <string_view>

namespace osserva {

// Each call of the table, in the table's order: a step or a wait of the model keeps which call it
// was as one of these, and each renderer words it (words.hpp's call_text); calls.cpp checks that its rows
// are in this order.
enum class CallKind : unsigned char {
    fork, vfork, clone, clone3, execve, exit, exit_group, wait4, waitid, kill, tgkill, tkill, pipe, pipe2, dup, dup2,
    dup3, close, openat, open, mknod, mknodat, read, write, fcntl, rt_sigaction, rt_sigprocmask, rt_sigsuspend,
    rt_sigtimedwait, pause, alarm, nanosleep, clock_nanosleep, unlink, unlinkat, close_range, ioctl, execveat,
    rt_sigqueueinfo, rt_tgsigqueueinfo, setitimer, rt_sigreturn, timer_create, timer_settime, timer_delete, setsid,
    setpgid, fstat, newfstatat, statx, restart_syscall,
};

// A call's name as strace writes it: "rt_sigsuspend".
std::string_view call_name(CallKind kind);

} // namespace osserva
