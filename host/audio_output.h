// MODE_PLAY audio handlers: resampling or pass-through into the AudioRing.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "rings.h"

struct SwrContext;

// The header field that the set-up checks, read from the header once there: the parent may go on
// writing the header while the run plays, and a handle read again at a use could name any
// descriptor of the host. Every use reads this copy.
struct AudioRingInputs {
    uint32_t data_event;
};

// What a conversion is made for: the sample format, rate and channel layout of the frames it takes.
// The layout is a channel mask that describes exactly the frames' channels, or the default layout
// for their count: never one of a custom order, so it holds no memory and is copied as it is.
struct SoundForm {
    int32_t format;
    int32_t rate;
    AVChannelLayout layout;
};

// Where the next bytes go into pcm_data, and whether they are held back from the parent. Written
// by whoever writes sound: the audio worker, or the main thread while a seek synchronises and no
// worker runs; reset_audio_output puts it back to these values.
struct AudioWriting {
    int32_t write_offset = 0;  // 0 .. AUDIO_RING_DATA_BYTES - 1
    // Between a seek's clear and its announcement (announce_held_audio, by the supervisor), bytes
    // written but not yet counted in filled_bytes. The parent consumes while a seek at the start
    // runs, so sound that a later pass replaces must never have been counted, and the count is
    // never lowered under it.
    bool holding = false;
    int32_t held_bytes = 0;
};

// The audio output's run state. Written by setup_audio_output on the main thread while the media
// opens, except where a field says otherwise.
struct AudioOutputState {
    AudioRing *ring = nullptr;  // null until mapped
    AudioRingInputs ring_inputs = {};
    // The form the conversion (the resampler, or pass-through) is set up for; changed with the
    // resampler by whoever delivers a frame of another form.
    SoundForm conversion_form = {};
    // Null for pass-through. Owned: freed by the next set-up and by reset_audio_output_state.
    SwrContext *resampler = nullptr;
    // Room for convert_capacity sample frames of out_frame_bytes; made with the first resampler.
    // Owned as the resampler is.
    uint8_t *convert_buffer = nullptr;
    int32_t out_frame_bytes = 0;
    // Sample frames per conversion, so that one write never exceeds pcm_data.
    int32_t convert_capacity = 0;
    AudioWriting writing;
};
extern AudioOutputState audio_output_state;

// Frees the resampler and its buffer and puts the whole audio output back to its start values,
// the ring forgotten, not unmapped. No worker may be running.
void reset_audio_output_state();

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
