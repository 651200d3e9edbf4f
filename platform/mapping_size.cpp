/*
 * Gives the byte size of the object behind a mapping handle, read with fstat; 0, with the error
 * kept, when that fails.
 */
#include "platform/internal.h"
#include "platform/win32.h"

#include <sys/stat.h>

#include <cerrno>

size_t platform_mapping_size(HANDLE mapping) {
    struct stat status;
    if (fstat(mapping, &status) != 0) {
        platform_set_last_error(errno);
        return 0;
    }
    // An empty object also gives 0 but sets no error, so only the last error tells it from a
    // failure.
    return status.st_size > 0 ? static_cast<size_t>(status.st_size) : 0;
}
