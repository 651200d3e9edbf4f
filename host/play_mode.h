// The MODE_PLAY supervisor on the main thread and its two worker threads.
#pragma once

#include <cstdint>

// Runs until every mapped ring has ended, serving seek requests. Returns 0.
int32_t run_play_mode();
void audio_worker();
void video_worker();
