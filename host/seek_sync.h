// Seeking both inputs and synchronising decoding to the target. Main thread, no worker running
// (decode_audio_packet also on the audio worker).
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

constexpr int64_t OVERSHOOT_US = 200000;

// Byte position of a byte seek to amount_us with the audio input's bit rate (0: none).
int64_t byte_seek_position(int64_t amount_us, int64_t bit_rate);
// The second pass after an overshoot found at overshoot_us for a positive target.
int64_t retry_position(int64_t amount_us, int64_t overshoot_us);

// Returns -1 when a seek failed, else 0.
int32_t seek_and_sync(int64_t amount, int64_t sync_pos);
// 0 when synchronised, disabled or ended; else the overshoot time.
int64_t sync_audio_to(int64_t target);
int64_t sync_video_to(int64_t target);
// Decodes the whole packet, handing every frame to on_audio_frame.
void decode_audio_packet(AVPacket *packet, AVFrame *frame);
// Decodes sync_packet into sync_frame and discards the frames.
void skip_audio_packet();
