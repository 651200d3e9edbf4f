// First-frame alignment at a MODE_PLAY start from position 0 with both sides enabled. Main thread.
#pragma once

#include <cstdint>

int32_t align_first_frames();
