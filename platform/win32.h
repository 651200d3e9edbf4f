// The Windows calls that the host and the compatibility layer are written against, implemented
// over POSIX. Only files under platform/ include system headers; everything else sees these names.
//
// Linux meaning of the objects:
// - A HANDLE is a 32-bit value. A file-mapping handle or an event handle is a file descriptor that
//   the parent left open across exec; an event is an eventfd. Handle 0 is the null handle, not
//   descriptor 0, and maps nothing. Thread handles come from CreateThread
//   and are private to this layer. INVALID_HANDLE_VALUE is -1; CreateThread fails with 0.
// - Wide paths are converted to bytes in the environment's character set, whether or not the
//   process has selected its locale; a byte without a character there becomes U+DC00 + byte
//   and back. The separator is '/'. Folders are created 0700 and files 0600.
// - GetLastError returns the errno value that the failed call left (ENOENT, EACCES, ...), not a
//   Windows error code; the host logs and stores these numbers as they are.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

using HANDLE = int32_t;
using DWORD = uint32_t;
using BOOL = int32_t;
using WORD = uint16_t;

constexpr HANDLE INVALID_HANDLE_VALUE = -1;

constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 1;
constexpr DWORD FILE_SHARE_WRITE = 2;
constexpr DWORD FILE_SHARE_DELETE = 4;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;

constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr size_t MAX_PATH = 260;

constexpr DWORD MB_OK = 0;
constexpr int IDOK = 1;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void *lpSecurityDescriptor;
    BOOL bInheritHandle;
};

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// 100-nanosecond intervals since 1 January 1601 UTC, low half first.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

using LPTHREAD_START_ROUTINE = DWORD (*)(void *parameter);

// Shared memory and signalling.
// Maps the whole object (its size from fstat), shared and writable; offset and length must be 0.
// Returns null on failure and leaves the error for GetLastError.
void *MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t bytes);
DWORD GetLastError();  // an errno value, see above
// Adds 1 to the event's counter. Returns non-zero on success.
BOOL SetEvent(HANDLE event);
// Blocks until the event can be read (which resets it) or the time-out in milliseconds passes.
// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED at once on error.
DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds);
// Sequentially consistent atomic operations on an int32 in shared memory; each returns the
// resulting value, InterlockedExchangeAdd the value before the addition.
int32_t InterlockedIncrement(volatile int32_t *target);
int32_t InterlockedDecrement(volatile int32_t *target);
int32_t InterlockedExchangeAdd(volatile int32_t *target, int32_t value);

// Threads and timing.
HANDLE CreateThread(SECURITY_ATTRIBUTES *security, size_t stack_size, LPTHREAD_START_ROUTINE start, void *parameter,
                    DWORD creation_flags, DWORD *thread_id);
BOOL CloseHandle(HANDLE handle);
void Sleep(DWORD milliseconds);
void GetLocalTime(SYSTEMTIME *time);
void GetSystemTimeAsFileTime(FILETIME *time);

// Files and folders.
// CSIDL_PERSONAL gives $HOME/Documents, created when CSIDL_FLAG_CREATE is given and it is missing;
// when HOME is unset, relative or too long, or its Documents folder cannot be had, the same under
// the home folder of the user's password entry. path receives at most MAX_PATH wide characters.
// Returns 0 on success; on failure path is empty.
int32_t SHGetFolderPathW(void *window, int folder, HANDLE token, DWORD flags, wchar_t *path);
BOOL CreateDirectoryW(const wchar_t *path, SECURITY_ATTRIBUTES *security);
BOOL DeleteFileW(const wchar_t *path);
HANDLE CreateFileW(const wchar_t *path, DWORD access, DWORD share_mode, SECURITY_ATTRIBUTES *security,
                   DWORD disposition, DWORD flags, HANDLE template_file);
BOOL WriteFile(HANDLE file, const void *data, DWORD bytes, DWORD *written, void *overlapped);
wchar_t *lstrcatW(wchar_t *dest, const wchar_t *src);

// User interface: the host has no window, so the text and caption go to standard error; the
// result is IDOK at once.
int MessageBoxA(void *window, const char *text, const char *caption, DWORD type);

// The runtime's printf dialect: "I64", "I32" and "I" size prefixes as well as the C99 modifiers.
// _vsnprintf: the count written without terminator when the text is shorter than size (then
// terminated); size when it has exactly size characters and -1 when it is longer (neither
// terminated); with a null destination and size 0, the length the text would have.
int _vsnprintf(char *dest, size_t size, const char *format, va_list args);
int platform_vsprintf(char *dest, const char *format, va_list args);
int platform_sprintf(char *dest, const char *format, ...);
int platform_vfprintf(FILE *stream, const char *format, va_list args);

// Other runtime functions of the platform.
int _wtoi(const wchar_t *text);
int _fseeki64(FILE *stream, int64_t offset, int origin);
int64_t _strtoi64(const char *text, char **end, int base);

// Seams for tests: a non-null hook replaces the real call for the whole process, except
// wait_ended, which is told how each wait ended, on the waiting thread, before the wait returns.
struct PlatformHooks {
    void (*sleep)(DWORD milliseconds);
    void (*wait_ended)(HANDLE event, DWORD milliseconds, DWORD result);
    void (*get_local_time)(SYSTEMTIME *time);
    void (*get_system_time_as_file_time)(FILETIME *time);
    int (*message_box)(const char *text, const char *caption);
    // The home folder of the user's password entry; null when there is none.
    const char *(*password_home)();
    // The heap copies of the printf dialect, released with free; null when memory runs out.
    void *(*allocate)(size_t bytes);
    // True when this thread start is to fail as it does when the system has no thread left.
    bool (*refuse_thread_start)();
    // Whether the handle names an event, in place of the look at the descriptor.
    bool (*is_event)(HANDLE handle);
};
extern PlatformHooks platform_hooks;

// The runtime start-up (platform/entry.cpp, linked into the executable only) builds the wide
// argument vector in the current locale, calls wWinMain and exits with its result.
extern int platform_argc;
extern wchar_t **platform_wargv;
using HINSTANCE = void *;
int wWinMain(HINSTANCE instance, HINSTANCE previous, wchar_t *command_line, int show);

// Size in bytes of the object behind a file-mapping handle (from fstat), or 0 when it cannot be
// told; the error stays for GetLastError.
size_t platform_mapping_size(HANDLE mapping);

// What a path of bytes names, following symbolic links. PATH_NOT_TOLD when that cannot be told (a
// missing file, a folder on the way that cannot be searched), the error kept for GetLastError.
enum PathKind : int32_t {
    PATH_NOT_TOLD,
    PATH_REGULAR_FILE,
    PATH_FOLDER,
    PATH_FIFO,
    PATH_SOCKET,
    PATH_CHARACTER_DEVICE,
    PATH_BLOCK_DEVICE,
};
PathKind platform_path_kind(const char *path);

// Whether the handle names an event of this process that WaitForSingleObject can wait on and
// SetEvent can set; the null handle 0 never does. Told from /proc/self/fd, or from the descriptor
// itself where /proc cannot be read.
bool platform_is_event(HANDLE handle);
