// MODE_PLAY audio handlers: resampling or pass-through into the AudioRing.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "rings.h"

extern AudioRing *audio_ring;       // null until mapped
extern int32_t audio_write_offset;  // 0 .. AUDIO_RING_DATA_BYTES - 1

// The header field that the set-up checks, read from the header once there: the parent may go on
// writing the header while the run plays, and a handle read again at a use could name any
// descriptor of the host. Every use reads this copy.
struct AudioRingInputs {
    uint32_t data_event;
};
extern AudioRingInputs audio_ring_inputs;

void setup_audio_output(AVStream *stream, AVCodecContext *decoder, int32_t record);
void deliver_audio_frame(AVFrame *frame);
int audio_ring_has_room();
void finish_audio_ring();
// Starts a seek's sound from the beginning of pcm_data. What is written from here on is held back
// from the parent until announce_held_audio: a later pass of the same seek may discard it.
void clear_audio_ring(int64_t target_us, int64_t packet_time_us);
// Counts what was written since the last clear for the parent and signals; the supervisor calls it
// once the seek is complete, before any worker writes. Does nothing without a clear.
void announce_held_audio();
void reset_audio_output();
// Copies n bytes into pcm_data at the write position, wrapping, then counts them and signals
// (or holds the count back after a clear).
void write_audio_ring(int32_t bytes, const uint8_t *source);
