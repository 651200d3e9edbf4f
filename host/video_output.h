// MODE_PLAY video handlers: pictures converted into the VideoRing's slots and paced through the
// display queue at the output frame interval.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "rings.h"

struct SwsContext;

// The header fields that the set-up checks, read from the header once there: the parent may go on
// writing the header while the run plays, and a value read again at a use could differ from the
// one checked (a handle naming any descriptor of the host). Every use reads this copy.
struct VideoRingInputs {
    int32_t slot_count;
    uint32_t data_event;
    uint32_t space_event;  // waited on by the video worker, set by the supervisor at a seek
};

// A picture time on the pacing scale with the fraction of a µs that whole µs leave out:
// us + fraction_num ÷ fraction_den, 0 ≤ fraction_num < fraction_den.
struct ExactTime {
    int64_t us;
    int64_t fraction_num;
    int64_t fraction_den;
};

// The stream's frame grid: point k lies (offset + k × step_num) ÷ step_den ticks of the time base
// from timestamp 0. The muxer rounded each picture's time to a whole tick, so the timestamp of a
// picture on the grid lies within half a tick of its point; the grid's own origin, where it is
// taken from the stream's first timestamp, is rounded by up to half a tick too. A timestamp within
// one tick of a point is therefore that point's picture (the nearest point's, where the frame
// interval is so short that two are), and its time is the point's, so that the rounding never
// moves a picture across an output instant. known is false for a stream without a frame rate.
struct FrameGrid {
    bool known = false;
    int64_t step_num = 0;
    int64_t step_den = 1;
    int64_t offset = 0;
};

// The output clock and slot rotation: written by the video worker (queue_video_frame,
// finish_video_ring) and, while no worker runs, by the main thread (the seek's
// set_video_sync_base and reset_video_output, which puts all of it back to these values).
struct VideoClock {
    int32_t write_slot = 0;
    int32_t pending_slot = -1;
    int32_t queue_pos = 0;
    int64_t out_frame_index = 0;
    // The exact time of the last picture handed over, on the pacing scale.
    ExactTime picture_time = {0, 0, 1};
    // Whether picture_time belongs to a picture handed over since the reset.
    bool picture_seen = false;
    // Added to every picture's stream time: the sum of the backward jumps passed so far.
    int64_t discontinuity_shift = 0;
    // µs; the pictures that follow are timed from it. Set by set_video_sync_base in both modes.
    int64_t sync_base = 0;
    // Whether the synchronisation of a seek has set sync_base since the reset.
    bool synchronised = false;
    // Whether an entry has been queued since the reset: the output instants no longer move.
    bool clock_running = false;
};

// The video output's run state. Written by setup_video_output on the main thread while the media
// opens, except where a field says otherwise; read by the video worker and the supervisor.
struct VideoOutputState {
    VideoRing *ring = nullptr;  // null until mapped
    VideoRingInputs ring_inputs = {VIDEO_MAX_SLOTS, 0, 0};
    uint8_t *slot_addresses[VIDEO_MAX_SLOTS] = {};
    int64_t interval_num = 0;
    int64_t interval_den = 0;
    // The converter to output pictures and the source geometry it was made for. Made at set-up
    // for the source description; remade by the video worker only when a picture of another
    // geometry arrives, and kept null for a geometry that it cannot be made for, so that is tried
    // once. A width of -1 stands for no geometry tried yet. Owned: freed by the next set-up and
    // by reset_video_output_state.
    SwsContext *scaler = nullptr;
    int32_t scaler_width = -1;
    int32_t scaler_height = 0;
    int32_t scaler_format = AV_PIX_FMT_NONE;
    // Picture times beyond these bounds come from damaged timestamps: queueing the pending
    // picture up to such a time would fill output instants for ages, or for ever where the
    // products of the instants no longer fit in 64 bits. time_reach_us keeps every product of the
    // alignment and of the instants up to a few beyond the time within 64 bits; file_duration_us
    // is the file's length, 0 when it is not known.
    int64_t time_reach_us = 0;
    int64_t file_duration_us = 0;
    FrameGrid grid;
    VideoClock clock;
};
extern VideoOutputState video_output_state;

// Frees the converter and puts the whole video output back to its start values, the ring
// forgotten, not unmapped. No worker may be running.
void reset_video_output_state();

// Time of output instant n: interval_num × n × 1000000 ÷ interval_den.
int64_t output_instant_us(int64_t n, int64_t interval_num, int64_t interval_den);

void setup_video_output(AVStream *stream, AVCodecContext *decoder);
void queue_video_frame(AVFrame *frame);
int video_ring_has_room();
void finish_video_ring();
void reset_video_output();
// Stores the target into the clock's sync_base, so the pictures that follow are timed from it; the second
// argument is unused. Serves both modes: in MODE_PROBE nothing reads it.
void set_video_sync_base(int64_t target_us, int64_t picture_time_us);
