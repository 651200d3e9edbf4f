// Folders and files named by wide paths, converted to multibyte in the current C locale.
#include "platform/internal.h"
#include "platform/win32.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// HRESULT codes of the shell call: bad arguments, and a folder that is missing or cannot be made.
constexpr int32_t SHELL_INVALID_ARGUMENT = static_cast<int32_t>(0x80070057);
constexpr int32_t SHELL_FAILED = static_cast<int32_t>(0x80004005);

// Converts a wide path into a malloc'ed multibyte string; null (error kept) when a character has
// no form in the locale or memory runs out. The caller frees it.
static char *narrow_path(const wchar_t *path) {
    if (path == nullptr) {
        platform_set_last_error(EINVAL);
        return nullptr;
    }
    size_t length = wcstombs(nullptr, path, 0);
    if (length == static_cast<size_t>(-1)) {
        platform_set_last_error(EILSEQ);
        return nullptr;
    }
    char *narrow = static_cast<char *>(malloc(length + 1));
    if (narrow == nullptr) {
        platform_set_last_error(ENOMEM);
        return nullptr;
    }
    wcstombs(narrow, path, length + 1);
    return narrow;
}

int32_t SHGetFolderPathW(void *, int folder, HANDLE, DWORD, wchar_t *path) {
    if (path == nullptr) return SHELL_INVALID_ARGUMENT;
    // Callers commonly use the path without testing the result, so a failure leaves it empty.
    path[0] = L'\0';
    if ((folder & ~CSIDL_FLAG_CREATE) != CSIDL_PERSONAL) return SHELL_INVALID_ARGUMENT;
    const char *home = getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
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
    if (stat(documents, &status) != 0) {
        if (errno != ENOENT || !(folder & CSIDL_FLAG_CREATE) || mkdir(documents, 0777) != 0) {
            platform_set_last_error(errno);
            result = SHELL_FAILED;
        }
    } else if (!S_ISDIR(status.st_mode)) {
        platform_set_last_error(ENOTDIR);
        result = SHELL_FAILED;
    }
    if (result == 0) {
        size_t length = mbstowcs(path, documents, MAX_PATH);
        if (length == static_cast<size_t>(-1) || length >= MAX_PATH) {
            platform_set_last_error(length == static_cast<size_t>(-1) ? EILSEQ : ENAMETOOLONG);
            path[0] = L'\0';
            result = SHELL_FAILED;
        }
    }
    free(documents);
    return result;
}

BOOL CreateDirectoryW(const wchar_t *path, SECURITY_ATTRIBUTES *) {
    char *narrow = narrow_path(path);
    if (narrow == nullptr) return 0;
    int status = mkdir(narrow, 0777);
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
HANDLE CreateFileW(const wchar_t *path, DWORD access, DWORD, SECURITY_ATTRIBUTES *security, DWORD disposition,
                   DWORD, HANDLE) {
    if (access != GENERIC_WRITE || disposition != CREATE_ALWAYS) {
        platform_set_last_error(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    char *narrow = narrow_path(path);
    if (narrow == nullptr) return INVALID_HANDLE_VALUE;
    int flags = O_WRONLY | O_CREAT | O_TRUNC;
    if (security == nullptr || !security->bInheritHandle) flags |= O_CLOEXEC;
    int file = open(narrow, flags, 0666);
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

wchar_t *lstrcatW(wchar_t *dest, const wchar_t *src) {
    return wcscat(dest, src);
}

int _fseeki64(FILE *stream, int64_t offset, int origin) {
    return fseeko(stream, static_cast<off_t>(offset), origin);
}
