// Folders and files named by wide paths.
#include "platform/internal.h"
#include "platform/win32.h"

#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// HRESULT codes of the shell call: bad arguments, and a folder that is missing or cannot be made.
constexpr int32_t SHELL_INVALID_ARGUMENT = static_cast<int32_t>(0x80070057);
constexpr int32_t SHELL_FAILED = static_cast<int32_t>(0x80004005);

// Folders and files are made private to the user, as those under a user's profile are.
constexpr mode_t PRIVATE_FOLDER_MODE = 0700;
constexpr mode_t PRIVATE_FILE_MODE = 0600;

// A byte that has no character in the path character set stands for itself as the wide character
// ESCAPED_BYTE_BASE + byte, which no character set converts to: every byte string that the file
// system holds survives the way to a wide path and back.
constexpr wchar_t ESCAPED_BYTE_BASE = 0xDC00;

// The character set of paths: the environment's, whether or not the process has selected its
// locale yet (the log path is worked out before it does); the C locale's when the environment
// names none that exists.
static locale_t path_locale() {
    static const locale_t locale = [] {
        locale_t environment = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
        return environment ? environment : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return locale;
}

// Converts bytes into wide, which holds capacity characters with the terminator. False (error
// kept, wide empty) when the path does not fit.
static bool widen_path(const char *bytes, wchar_t *wide, size_t capacity) {
    locale_t previous = uselocale(path_locale());
    mbstate_t state = {};
    const char *next = bytes;
    const char *end = bytes + strlen(bytes);
    size_t count = 0;
    while (next < end && count + 1 < capacity) {
        size_t used = mbrtowc(&wide[count], next, static_cast<size_t>(end - next), &state);
        if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) {
            wide[count] = ESCAPED_BYTE_BASE + static_cast<unsigned char>(*next);
            used = 1;
            state = mbstate_t{};
        }
        ++count;
        next += used;
    }
    uselocale(previous);
    if (next < end) {
        wide[0] = L'\0';
        platform_set_last_error(ENAMETOOLONG);
        return false;
    }
    wide[count] = L'\0';
    return true;
}

// Converts a wide path into a malloc'ed byte string, the inverse of widen_path; null (error kept)
// when a character has no form in the path character set or memory runs out. The caller frees it.
static char *narrow_path(const wchar_t *path) {
    if (path == nullptr) {
        platform_set_last_error(EINVAL);
        return nullptr;
    }
    char *narrow = static_cast<char *>(malloc(wcslen(path) * MB_LEN_MAX + 1));
    if (narrow == nullptr) {
        platform_set_last_error(ENOMEM);
        return nullptr;
    }
    locale_t previous = uselocale(path_locale());
    mbstate_t state = {};
    size_t length = 0;
    for (const wchar_t *next = path; *next != L'\0' && length != static_cast<size_t>(-1); ++next) {
        if (*next >= ESCAPED_BYTE_BASE && *next <= ESCAPED_BYTE_BASE + 0xFF) {
            narrow[length++] = static_cast<char>(*next - ESCAPED_BYTE_BASE);
            continue;
        }
        size_t used = wcrtomb(narrow + length, *next, &state);
        length = used == static_cast<size_t>(-1) ? used : length + used;
    }
    uselocale(previous);
    if (length == static_cast<size_t>(-1)) {
        free(narrow);
        platform_set_last_error(EILSEQ);
        return nullptr;
    }
    narrow[length] = '\0';
    return narrow;
}

static const char *password_home() {
    if (platform_hooks.password_home != nullptr) return platform_hooks.password_home();
    const passwd *user = getpwuid(geteuid());
    return user != nullptr ? user->pw_dir : nullptr;
}

// Fills path with the Documents folder under home and returns 0 when that folder is usable: home
// is absolute, the folder's wide form fits MAX_PATH, and the folder exists or, with
// CSIDL_FLAG_CREATE, could be made. Otherwise keeps the error and returns SHELL_FAILED.
static int32_t documents_under(const char *home, int folder, wchar_t *path) {
    if (home == nullptr || home[0] != '/') {
        platform_set_last_error(ENOENT);
        return SHELL_FAILED;
    }
    size_t home_length = strlen(home);
    static const char DOCUMENTS[] = "/Documents";
    char *documents = static_cast<char *>(malloc(home_length + sizeof DOCUMENTS));
    if (documents == nullptr) {
        platform_set_last_error(ENOMEM);
        return SHELL_FAILED;
    }
    memcpy(documents, home, home_length);
    memcpy(documents + home_length, DOCUMENTS, sizeof DOCUMENTS);

    int32_t result = 0;
    struct stat status;
    if (!widen_path(documents, path, MAX_PATH)) {
        result = SHELL_FAILED;
    } else if (stat(documents, &status) != 0) {
        if (errno != ENOENT || !(folder & CSIDL_FLAG_CREATE) || mkdir(documents, PRIVATE_FOLDER_MODE) != 0) {
            platform_set_last_error(errno);
            result = SHELL_FAILED;
        }
    } else if (!S_ISDIR(status.st_mode)) {
        platform_set_last_error(ENOTDIR);
        result = SHELL_FAILED;
    }
    if (result != 0) path[0] = L'\0';
    free(documents);
    return result;
}

int32_t SHGetFolderPathW(void *, int folder, HANDLE, DWORD, wchar_t *path) {
    if (path == nullptr) return SHELL_INVALID_ARGUMENT;
    // Callers commonly use the path without testing the result, so a failure leaves it empty.
    path[0] = L'\0';
    if ((folder & ~CSIDL_FLAG_CREATE) != CSIDL_PERSONAL) return SHELL_INVALID_ARGUMENT;
    // HOME as the user's session has it; when that names no usable folder, the user's entry in
    // the password database. Main thread: the database's record is shared.
    if (documents_under(getenv("HOME"), folder, path) == 0) return 0;
    return documents_under(password_home(), folder, path);
}

BOOL CreateDirectoryW(const wchar_t *path, SECURITY_ATTRIBUTES *) {
    char *narrow = narrow_path(path);
    if (narrow == nullptr) return 0;
    int status = mkdir(narrow, PRIVATE_FOLDER_MODE);
    if (status != 0) platform_set_last_error(errno);
    free(narrow);
    return status == 0;
}

BOOL DeleteFileW(const wchar_t *path) {
    char *narrow = narrow_path(path);
    if (narrow == nullptr) return 0;
    int status = unlink(narrow);
    if (status != 0) platform_set_last_error(errno);
    free(narrow);
    return status == 0;
}

// Only writing with CREATE_ALWAYS is offered. Share modes cannot be enforced here and are
// accepted as given; the attribute flags carry no meaning on this system.
HANDLE CreateFileW(const wchar_t *path, DWORD access, DWORD, SECURITY_ATTRIBUTES *security, DWORD disposition, DWORD,
                   HANDLE) {
    if (access != GENERIC_WRITE || disposition != CREATE_ALWAYS) {
        platform_set_last_error(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    char *narrow = narrow_path(path);
    if (narrow == nullptr) return INVALID_HANDLE_VALUE;
    int flags = O_WRONLY | O_CREAT | O_TRUNC;
    if (security == nullptr || !security->bInheritHandle) flags |= O_CLOEXEC;
    int file = open(narrow, flags, PRIVATE_FILE_MODE);
    if (file < 0) platform_set_last_error(errno);
    free(narrow);
    return file < 0 ? INVALID_HANDLE_VALUE : file;
}

BOOL WriteFile(HANDLE file, const void *data, DWORD bytes, DWORD *written, void *overlapped) {
    if (written != nullptr) *written = 0;
    if (overlapped != nullptr || (data == nullptr && bytes != 0)) {
        platform_set_last_error(EINVAL);
        return 0;
    }
    const char *next = static_cast<const char *>(data);
    DWORD done = 0;
    while (done < bytes) {
        ssize_t count = write(file, next + done, bytes - done);
        if (count < 0) {
            if (errno == EINTR) continue;
            platform_set_last_error(errno);
            if (written != nullptr) *written = done;
            return 0;
        }
        done += static_cast<DWORD>(count);
    }
    if (written != nullptr) *written = done;
    return 1;
}

// Nothing is opened: opening a FIFO would wait for a writer.
PathKind platform_path_kind(const char *path) {
    struct stat status;
    if (stat(path, &status) != 0) {
        platform_set_last_error(errno);
        return PATH_NOT_TOLD;
    }
    switch (status.st_mode & S_IFMT) {
    case S_IFREG:
        return PATH_REGULAR_FILE;
    case S_IFDIR:
        return PATH_FOLDER;
    case S_IFIFO:
        return PATH_FIFO;
    case S_IFSOCK:
        return PATH_SOCKET;
    case S_IFCHR:
        return PATH_CHARACTER_DEVICE;
    case S_IFBLK:
        return PATH_BLOCK_DEVICE;
    }
    platform_set_last_error(EINVAL);
    return PATH_NOT_TOLD;
}

wchar_t *lstrcatW(wchar_t *dest, const wchar_t *src) { return wcscat(dest, src); }

int _fseeki64(FILE *stream, int64_t offset, int origin) { return fseeko(stream, static_cast<off_t>(offset), origin); }
