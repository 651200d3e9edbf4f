#include "platform/win32.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Without /proc (as in some containers) the descriptor tells: an eventfd is an open descriptor of
// an anonymous inode, which has no file type, and of those the only kind that can be written at
// once; timer, signal and epoll descriptors never can.
static bool is_anonymous_writable(HANDLE handle) {
    if (fcntl(handle, F_GETFD) < 0) return false;
    struct stat status;
    if (fstat(handle, &status) != 0 || (status.st_mode & S_IFMT) != 0) return false;
    pollfd watched = {handle, POLLOUT, 0};
    return poll(&watched, 1, 0) == 1 && (watched.revents & POLLOUT) != 0;
}

// An event is an eventfd; the kernel names the object behind such a descriptor this way. Handle 0
// is the null handle, never an event, although descriptor 0 may be open.
bool platform_is_event(HANDLE handle) {
    if (platform_hooks.is_event != nullptr) return platform_hooks.is_event(handle);
    if (handle <= 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", handle);
    char target[64];
    ssize_t length = readlink(path, target, sizeof target - 1);
    if (length < 0) return is_anonymous_writable(handle);
    target[length] = '\0';
    return std::strcmp(target, "anon_inode:[eventfd]") == 0;
}
