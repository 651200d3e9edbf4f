#include "platform/win32.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

// An event is an eventfd; the kernel names the object behind such a descriptor this way.
bool platform_is_event(HANDLE handle) {
    if (handle < 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", handle);
    char target[64];
    ssize_t length = readlink(path, target, sizeof target - 1);
    if (length < 0) return false;
    target[length] = '\0';
    return std::strcmp(target, "anon_inode:[eventfd]") == 0;
}
