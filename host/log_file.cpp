#include "host/log_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/win32.h"

constexpr size_t LOG_LINE_BYTES = 4096;
constexpr size_t LOG_PREFIX_CHARS = 9;
// The longest message that fits the line buffer behind the prefix, with its terminator.
constexpr size_t LOG_MESSAGE_MAX_CHARS = LOG_LINE_BYTES - LOG_PREFIX_CHARS - 1;
constexpr size_t LOG_HEADER_BYTES = 1024;
constexpr size_t LOG_PATH_CHARS = 520;

// Entries 0 and 4 are selected by no level.
static const char log_level_prefixes[5][LOG_PREFIX_CHARS + 1] = {
    "[DEBUG]  ", "[INFO]   ", "[WARN]   ", "[ERROR]  ", "[FFMPEG] ",
};

// Written once, by the first call of open_log_file on the main thread before any other thread
// exists; read by every thread afterwards. A file descriptor may be 0, so "none" is
// INVALID_HANDLE_VALUE.
static HANDLE log_file = INVALID_HANDLE_VALUE;
static int32_t log_open_attempted = 0;

// The default handler formats with the C library, which reads the host's dialect differently;
// it is handed the text that the dialect gave instead.
static void pass_to_default_handler(void *object, int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    av_log_default_callback(object, level, format, args);
    va_end(args);
}

static int level_prefix(int level) {
    switch (level) {
    case AV_LOG_ERROR:
        return 3;
    case AV_LOG_WARNING:
        return 2;
    case AV_LOG_INFO:
        return 1;
    default:
        return -1;
    }
}

// Formats the message behind the prefix area of line; returns its length, cut to the buffer,
// or -1 when the message cannot be formatted.
static int format_message(char (&line)[LOG_LINE_BYTES], const char *format, va_list args) {
    char *message = line + LOG_PREFIX_CHARS;
    va_list measured;
    va_copy(measured, args);
    errno = 0;
    int length = _vsnprintf(message, LOG_MESSAGE_MAX_CHARS, format, args);
    if (length < 0) {
        // Either longer than the buffer, which then holds its beginning, or not formattable: a text
        // that could not be made, even one that could be measured (its copy found no memory),
        // leaves errno set and the buffer unwritten.
        bool cut = errno == 0 && _vsnprintf(nullptr, 0, format, measured) >= 0;
        length = cut ? static_cast<int>(LOG_MESSAGE_MAX_CHARS) : -1;
    }
    va_end(measured);
    if (length >= 0) message[length] = '\0';
    return length;
}

void log_callback(void *object, int level, const char *format, va_list args) {
    if (!format) return;
    int prefix = level_prefix(level);
    bool to_default_handler = log_file == INVALID_HANDLE_VALUE;
    // Once the file is open, messages of the other levels go nowhere and are not even formatted.
    if (prefix < 0 && !to_default_handler) return;
    char line[LOG_LINE_BYTES];
    int length = format_message(line, format, args);
    if (to_default_handler && length >= 0) pass_to_default_handler(object, level, "%s", line + LOG_PREFIX_CHARS);
    if (prefix < 0) return;
    open_log_file();
    if (log_file == INVALID_HANDLE_VALUE || length < 0) return;
    std::memcpy(line, log_level_prefixes[prefix], LOG_PREFIX_CHARS);
    // Unchecked on purpose: the log is a record for people, and the run goes on whether or not
    // its lines reach the disk.
    DWORD written = 0;
    WriteFile(log_file, line, static_cast<DWORD>(LOG_PREFIX_CHARS + length), &written, nullptr);
}

void open_log_file() {
    if (log_open_attempted) return;
    log_open_attempted = 1;

    // Without a Documents folder the run goes on without a log, as when the file cannot be made;
    // the empty path would put it under the root folder.
    wchar_t path[LOG_PATH_CHARS] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, 0, SHGFP_TYPE_CURRENT, path) != 0) return;
    lstrcatW(path, L"/Log Files/");
    CreateDirectoryW(path, nullptr);
    lstrcatW(path, L"korrinet_dec.log");
    DeleteFileW(path);

    SECURITY_ATTRIBUTES security = {sizeof(SECURITY_ATTRIBUTES), nullptr, 1};
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &security,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, 0);
    if (file == INVALID_HANDLE_VALUE) return;
    log_file = file;

    SYSTEMTIME now;
    GetLocalTime(&now);
    char header[LOG_HEADER_BYTES];
    int length = platform_sprintf(header,
                                  "============================================\n%d/%d/%d %d:%d:%d\n"
                                  "============================================\n\n",
                                  now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    // Unchecked, as every line of the log is.
    DWORD written = 0;
    WriteFile(log_file, header, static_cast<DWORD>(length), &written, nullptr);
}
