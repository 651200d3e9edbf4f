// The host's view of a ring that the parent created.
#pragma once

#include <cstddef>
#include <cstdint>

// Maps all of the mapping whose handle the block holds and stores its size in *bytes. A mapping
// that cannot be mapped ends the process with an error naming the ring (as "audio" or "video").
void *map_ring(uint32_t mapping_handle, const char *ring_name, size_t *bytes);
