// Threads, handles, sleeping and the clocks.
#include "platform/internal.h"
#include "platform/win32.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <new>

PlatformHooks platform_hooks = {};

// Thread handles lie above any descriptor number the process can hold, so CloseHandle tells
// them apart from the descriptors that stand for mappings, events and files.
constexpr HANDLE THREAD_HANDLE_BASE = 0x40000000;
constexpr int THREAD_SLOT_COUNT = 64;

// A slot is in use from CreateThread until CloseHandle; guarded by thread_slots_lock.
struct ThreadSlot {
    pthread_t thread;
    bool in_use;
};

static pthread_mutex_t thread_slots_lock = PTHREAD_MUTEX_INITIALIZER;
static ThreadSlot thread_slots[THREAD_SLOT_COUNT];
static DWORD next_thread_id = 1;

struct ThreadStart {
    LPTHREAD_START_ROUTINE start;
    void *parameter;
};

static void *run_thread(void *argument) {
    ThreadStart start = *static_cast<ThreadStart *>(argument);
    delete static_cast<ThreadStart *>(argument);
    start.start(start.parameter);
    return nullptr;
}

HANDLE CreateThread(SECURITY_ATTRIBUTES *, size_t stack_size, LPTHREAD_START_ROUTINE start, void *parameter,
                    DWORD creation_flags, DWORD *thread_id) {
    // None of the creation flags (a suspended start, say) is offered by this layer.
    if (start == nullptr || creation_flags != 0) {
        platform_set_last_error(EINVAL);
        return 0;
    }
    if (platform_hooks.refuse_thread_start != nullptr && platform_hooks.refuse_thread_start()) {
        platform_set_last_error(EAGAIN);
        return 0;
    }
    ThreadStart *start_record = new (std::nothrow) ThreadStart{start, parameter};
    if (start_record == nullptr) {
        platform_set_last_error(ENOMEM);
        return 0;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stack_size != 0) {
        size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
        pthread_attr_setstacksize(&attributes, stack_size < minimum ? minimum : stack_size);
    }

    pthread_mutex_lock(&thread_slots_lock);
    int slot = 0;
    while (slot < THREAD_SLOT_COUNT && thread_slots[slot].in_use) ++slot;
    int error = EAGAIN;
    if (slot < THREAD_SLOT_COUNT) {
        error = pthread_create(&thread_slots[slot].thread, &attributes, run_thread, start_record);
        if (error == 0) {
            thread_slots[slot].in_use = true;
            if (thread_id != nullptr) *thread_id = next_thread_id;
            ++next_thread_id;
        }
    }
    pthread_mutex_unlock(&thread_slots_lock);
    pthread_attr_destroy(&attributes);

    if (error != 0) {
        delete start_record;
        platform_set_last_error(error);
        return 0;
    }
    return THREAD_HANDLE_BASE + slot;
}

// Closing a thread handle detaches the thread: it may still be on its way out after clearing its
// running flag, and it releases itself when it ends. Any other handle is a descriptor.
BOOL CloseHandle(HANDLE handle) {
    if (handle >= THREAD_HANDLE_BASE && handle < THREAD_HANDLE_BASE + THREAD_SLOT_COUNT) {
        int slot = handle - THREAD_HANDLE_BASE;
        pthread_mutex_lock(&thread_slots_lock);
        int error = EBADF;
        if (thread_slots[slot].in_use) {
            error = pthread_detach(thread_slots[slot].thread);
            thread_slots[slot].in_use = false;
        }
        pthread_mutex_unlock(&thread_slots_lock);
        if (error != 0) {
            platform_set_last_error(error);
            return 0;
        }
        return 1;
    }
    if (close(handle) != 0) {
        platform_set_last_error(errno);
        return 0;
    }
    return 1;
}

void Sleep(DWORD milliseconds) {
    if (platform_hooks.sleep != nullptr) {
        platform_hooks.sleep(milliseconds);
        return;
    }
    timespec remaining;
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void GetLocalTime(SYSTEMTIME *time) {
    if (platform_hooks.get_local_time != nullptr) {
        platform_hooks.get_local_time(time);
        return;
    }
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    time->wYear = static_cast<WORD>(local.tm_year + 1900);
    time->wMonth = static_cast<WORD>(local.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    time->wDay = static_cast<WORD>(local.tm_mday);
    time->wHour = static_cast<WORD>(local.tm_hour);
    time->wMinute = static_cast<WORD>(local.tm_min);
    time->wSecond = static_cast<WORD>(local.tm_sec);
    time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

// Seconds from 1 January 1601 to 1 January 1970.
constexpr int64_t FILETIME_UNIX_EPOCH_S = 11644473600;

void GetSystemTimeAsFileTime(FILETIME *time) {
    if (platform_hooks.get_system_time_as_file_time != nullptr) {
        platform_hooks.get_system_time_as_file_time(time);
        return;
    }
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t intervals = static_cast<uint64_t>(now.tv_sec + FILETIME_UNIX_EPOCH_S) * 10000000u +
                         static_cast<uint64_t>(now.tv_nsec / 100);
    time->dwLowDateTime = static_cast<DWORD>(intervals);
    time->dwHighDateTime = static_cast<DWORD>(intervals >> 32);
}
