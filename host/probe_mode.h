// The MODE_PROBE flow, on the main thread alone.
#pragma once

#include <cstdint>

// Duration in µs: the longer of the two inputs' durations, 0 for an unknown one.
int64_t get_media_duration();
// One step of each side through the handler tables: -1, 0 or 1.
int32_t decode_step();
// Writes the duration, saves the pictures, seeks, and writes the completion fields.
void run_probe_mode();
