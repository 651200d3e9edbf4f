/*
 * Maps the whole of a ring mapping that the parent created, for reading and writing, and takes the
 * size from the mapping itself; a failed map logs the system error code before the fatal exit.
 */
#include "host/ring_mapping.h"

extern "C" {
#include <libavutil/log.h>
}

#include "host/fatal_exit.h"
#include "platform/win32.h"

void *map_ring(uint32_t mapping_handle, const char *ring_name, size_t *bytes) {
    HANDLE mapping = static_cast<HANDLE>(mapping_handle);
    void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (view == nullptr) {
        av_log(nullptr, AV_LOG_ERROR, "Could not map the %s ring (error %u)\n", ring_name, GetLastError());
        fail_and_exit();
    }
    *bytes = platform_mapping_size(mapping);
    return view;
}
