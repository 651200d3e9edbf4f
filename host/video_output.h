// MODE_PLAY video handlers: pictures converted into the VideoRing's slots and paced through the
// display queue at the output frame interval.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "rings.h"

extern VideoRing *video_ring;  // null until mapped
extern int64_t sync_base;      // µs; set by set_video_sync_base and the reset

// The header fields that the set-up checks, read from the header once there: the parent may go on
// writing the header while the run plays, and a value read again at a use could differ from the
// one checked (a handle naming any descriptor of the host). Every use reads this copy.
struct VideoRingInputs {
    int32_t slot_count;
    uint32_t data_event;
    uint32_t space_event;  // waited on by the video worker, set by the supervisor at a seek
};
extern VideoRingInputs video_ring_inputs;

// Time of output instant n: interval_num × n × 1000000 ÷ interval_den.
int64_t output_instant_us(int64_t n, int64_t interval_num, int64_t interval_den);

void setup_video_output(AVStream *stream, AVCodecContext *decoder);
void queue_video_frame(AVFrame *frame);
int video_ring_has_room();
void finish_video_ring();
void reset_video_output();
// Stores the target into sync_base, so the pictures that follow are timed from it; the second
// argument is unused. Serves both modes: in MODE_PROBE nothing reads sync_base.
void set_video_sync_base(int64_t target_us, int64_t picture_time_us);
