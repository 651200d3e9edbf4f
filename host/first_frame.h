// First-frame alignment at a MODE_PLAY start from position 0 with both sides enabled. Main thread.
#pragma once

#include <cstdint>

// Largest distance between the first audio packet and the first picture at which both are
// delivered as the start of play; a larger one seeks instead.
constexpr int64_t ALIGN_LIMIT_US = 200000;

// Decides the start from the times of the first audio packet and the first picture (µs): 0 when
// they lie within ALIGN_LIMIT_US of each other, else 1 with the position of the start seek in
// *position_us (the earlier time, or 0 when that is not positive).
int32_t first_frame_seek_position(int64_t audio_time_us, int64_t video_time_us, int64_t *position_us);

// Reads the first audio packet and the first picture and either delivers both or seeks to the
// earlier one. Main thread, before any worker starts. Returns 0.
int32_t align_first_frames();
