// Shared memory, events and interlocked operations over file descriptors left open by the parent.
#include "platform/internal.h"
#include "platform/win32.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

static thread_local int last_error = 0;

void platform_set_last_error(int error) { last_error = error; }

DWORD GetLastError() { return static_cast<DWORD>(last_error); }

void *MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t bytes) {
    if (access != FILE_MAP_ALL_ACCESS || offset_high != 0 || offset_low != 0 || bytes != 0) {
        platform_set_last_error(EINVAL);
        return nullptr;
    }
    // 0 is the null handle, never a mapping, although descriptor 0 is this process's standard
    // input: whatever that holds is not the parent's block.
    if (mapping == 0) {
        platform_set_last_error(EBADF);
        return nullptr;
    }
    struct stat status;
    if (fstat(mapping, &status) != 0) {
        platform_set_last_error(errno);
        return nullptr;
    }
    // An empty object, or one that is not a file at all (an eventfd reports size 0), has no view.
    if (status.st_size <= 0) {
        platform_set_last_error(EINVAL);
        return nullptr;
    }
    void *view = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, mapping, 0);
    if (view == MAP_FAILED) {
        platform_set_last_error(errno);
        return nullptr;
    }
    return view;
}

BOOL SetEvent(HANDLE event) {
    const uint64_t one = 1;
    for (;;) {
        ssize_t written = write(event, &one, sizeof one);
        if (written == static_cast<ssize_t>(sizeof one)) return 1;
        if (written < 0 && errno == EINTR) continue;
        platform_set_last_error(written < 0 ? errno : EIO);
        return 0;
    }
}

static int64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Polls, then reads the counter, which resets it. A waiter that loses the counter to another
// reader between the two steps polls again; on a blocking eventfd that read would instead wait
// for the next SetEvent, which only matters when several threads wait on one event.
static DWORD wait_for_event(HANDLE event, DWORD milliseconds) {
    // poll ignores negative descriptors, which would turn a bad handle into a silent wait.
    if (event < 0) {
        platform_set_last_error(EBADF);
        return WAIT_FAILED;
    }
    const bool forever = milliseconds == INFINITE;
    const int64_t deadline_ns = monotonic_ns() + static_cast<int64_t>(milliseconds) * 1000000;
    for (;;) {
        int timeout_ms = -1;
        if (!forever) {
            // Rounded up, so that the wait is never shorter than asked.
            int64_t remaining_ns = deadline_ns - monotonic_ns();
            int64_t remaining_ms = remaining_ns <= 0 ? 0 : (remaining_ns + 999999) / 1000000;
            timeout_ms = remaining_ms > INT_MAX ? INT_MAX : static_cast<int>(remaining_ms);
        }
        pollfd watched = {event, POLLIN, 0};
        int ready = poll(&watched, 1, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            platform_set_last_error(errno);
            return WAIT_FAILED;
        }
        if (ready == 0) {
            if (!forever && monotonic_ns() >= deadline_ns) return WAIT_TIMEOUT;
            continue;
        }
        if (watched.revents & POLLNVAL) {
            platform_set_last_error(EBADF);
            return WAIT_FAILED;
        }
        if (!(watched.revents & POLLIN)) {
            platform_set_last_error(EIO);
            return WAIT_FAILED;
        }
        uint64_t counter;
        ssize_t got = read(event, &counter, sizeof counter);
        if (got == static_cast<ssize_t>(sizeof counter)) return WAIT_OBJECT_0;
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        platform_set_last_error(got < 0 ? errno : EIO);
        return WAIT_FAILED;
    }
}

DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds) {
    DWORD result = wait_for_event(event, milliseconds);
    if (platform_hooks.wait_ended != nullptr) platform_hooks.wait_ended(event, milliseconds, result);
    return result;
}

int32_t InterlockedIncrement(volatile int32_t *target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }

int32_t InterlockedDecrement(volatile int32_t *target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }

int32_t InterlockedExchangeAdd(volatile int32_t *target, int32_t value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
