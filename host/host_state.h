// Process-wide host state shared by several concerns, the two handler tables and the small
// handlers that need no file of their own. Nothing here is freed before the process ends.
//
// Ownership instead of locks: in MODE_PLAY each worker uses only its own side's input, decoder,
// packet, frame and output; the main thread uses sync_packet, sync_frame, both inputs and
// decoders only while no worker runs. The flags that threads share are atomics, so polling them
// is well defined; their protocol is unchanged.
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "control_block.h"

struct VideoCallbacks {
    void (*on_video_stream_opened)(AVStream *stream, AVCodecContext *decoder);
    void (*on_video_frame)(AVFrame *frame);  // the frame stays the caller's
    int (*video_has_room)();
    void (*on_video_end)();  // sets video_done in both modes
    void (*on_video_sync_base)(int64_t target_us, int64_t picture_time_us);
    void (*on_video_reset)();  // empty in MODE_PROBE
};

struct AudioCallbacks {
    void (*on_audio_stream_opened)(AVStream *stream, AVCodecContext *decoder, int32_t record);
    void (*on_audio_frame)(AVFrame *frame);
    int (*audio_has_room)();
    void (*on_audio_end)();
    void (*on_audio_sync_base)(int64_t target_us, int64_t packet_time_us);
    void (*on_audio_reset)();  // empty in MODE_PROBE
};

// Written by the start-up, main thread.
extern DecoderControlBlock *block;

// Every block field that the host takes as an input, copied once at the start: the parent may
// still be writing the block while the host starts, so a field read twice could differ between
// the reads, and a value checked in one read could be used from another. Every check and every
// use reads the copy. The probe's own results (source size, video_available) are written by a
// probe run, which reads them from the block; a play run takes the values an earlier probe left.
// seek_target and seek_request are read live, by their protocol. Main thread.
struct BlockInputs {
    int32_t mode;
    int32_t disable_video;
    int32_t disable_audio;
    int64_t start_position;             // µs
    char media_path[BLOCK_PATH_BYTES];  // as the block holds it, terminated or not
    // MODE_PLAY output parameters.
    int32_t out_frame_interval_num;
    int32_t out_frame_interval_den;
    int32_t out_width;
    int32_t out_height;
    int32_t out_bits_per_sample;
    int32_t out_sample_rate;
    int32_t out_channels;
    int32_t selected_audio_track;
    int32_t deinterlace_request;
    uint32_t video_ring_mapping;
    uint32_t audio_ring_mapping;
    // The results of the probe that MODE_PLAY takes.
    int32_t video_pix_fmt;
    int32_t source_width;
    int32_t source_height;
    int32_t probe_complete;
};
extern BlockInputs block_inputs;
// Copies the inputs from the mapped block into block_inputs.
void read_block_inputs();
// Copied from the disable flags of block_inputs by the main method; set further by the opening and the
// probe flow. Main thread only.
extern int32_t no_video;
extern int32_t no_audio;

// Done: the side needs no more decoding. Eof: its demuxer ended, so the side drains its decoder.
// Written by the side's worker (or its handlers) and by the main thread while no worker runs.
extern std::atomic<int32_t> video_done;
extern std::atomic<int32_t> audio_done;
extern std::atomic<int32_t> video_eof;
extern std::atomic<int32_t> audio_eof;
// Play supervisor: run_flag written by the supervisor; running flags set by the supervisor before
// a worker starts and cleared by the worker as its last write.
extern std::atomic<int32_t> run_flag;
extern std::atomic<int32_t> video_worker_running;
extern std::atomic<int32_t> audio_worker_running;
// Set per mode by init_video_callbacks; falls to 0 for the run when a picture cannot be
// deinterlaced (on the thread that handles pictures).
extern std::atomic<int32_t> deinterlace_enabled;

// Decided by the opening (media_open.cpp): -1 undecided, 0 seek by time, 1 by bytes; set to 1 by
// the first failed time seek (seek_sync.cpp). Main thread.
extern int32_t seek_by_bytes;
// Stream indices in their inputs; negative means none. Written by the opening (media_open.cpp),
// main thread.
extern int32_t video_stream_index;
extern int32_t audio_stream_index;
// The file's start time in µs, subtracted from stream times. Written by the opening
// (media_open.cpp), main thread.
extern int64_t start_offset;
// Byte position of the audio stream's first timed packet, which a byte landing is told from: set
// to AUDIO_POSITION_NOT_FOUND by the opening of the audio input and found by the first seek that
// needs it (-1: the demuxer gives none). Main thread.
constexpr int64_t AUDIO_POSITION_NOT_FOUND = INT64_MIN;
extern int64_t audio_first_packet_position;

// Written by the opening (media_open.cpp), main thread; used by the threads as described above.
extern AVFormatContext *video_input;
extern AVFormatContext *audio_input;
extern AVStream *video_stream;
extern AVStream *audio_stream;
// One codec context per opened stream, made from the stream's parameters with pkt_timebase set.
extern AVCodecContext *video_decoder;
extern AVCodecContext *audio_decoder;

// Allocated by the opening's first step (media_open.cpp); each used by one thread at a time as described above.
extern AVPacket *audio_worker_packet;
extern AVFrame *audio_worker_frame;
extern AVPacket *video_worker_packet;
extern AVFrame *video_worker_frame;
extern AVPacket *sync_packet;
extern AVFrame *sync_frame;

// Copied from the mode's constant table once per run, on the main thread before the media is
// opened; a test may set single slots.
extern VideoCallbacks video_callbacks;
extern AudioCallbacks audio_callbacks;

// Logs, reads the copied mode and fills video_callbacks and deinterlace_enabled for it; any
// other mode changes nothing.
void init_video_callbacks();
// Logs, reads the copied mode and fills audio_callbacks; any other mode is a fatal exit.
void init_audio_callbacks();

// The small handlers of the tables.
void ignore_event(AVFrame *frame);
void ignore_event();
void ignore_event(int64_t target_us, int64_t time_us);
int never_room();
int always_room();
void mark_video_done();
