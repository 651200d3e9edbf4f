// The end of the host with the process that started it.
#include "platform/internal.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

// The exit code of a host whose parent is gone, that of the fatal exit.
constexpr int PARENT_GONE_EXIT_CODE = 255;

// The signal the system sends when the parent thread ends; no other part of the process uses it.
constexpr int PARENT_ENDED_SIGNAL = SIGUSR1;

// Written before the handler is installed, read by it.
static volatile sig_atomic_t parent_at_start = 0;

// The system signals the end of the thread that started this process, while the parent process
// may go on with its other threads: only a parent process that has gone, which leaves this one to
// another, ends it. At once and without a word: a thread writing into the rings or the log stops
// where it stands, and nobody is left to read either.
static void end_without_parent(int) {
    if (getppid() != parent_at_start) _exit(PARENT_GONE_EXIT_CODE);
}

void platform_end_with_parent() {
    parent_at_start = getppid();
    struct sigaction action = {};
    action.sa_handler = end_without_parent;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(PARENT_ENDED_SIGNAL, &action, nullptr) != 0) return;
    // The mask is inherited from the thread that started the process, which may block the signal.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, PARENT_ENDED_SIGNAL);
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    if (prctl(PR_SET_PDEATHSIG, PARENT_ENDED_SIGNAL) != 0) return;
    // A parent that ended between the first reading and the request sends no signal: a second
    // reading tells.
    if (getppid() != parent_at_start) _exit(PARENT_GONE_EXIT_CODE);
}
