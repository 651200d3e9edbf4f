// Seeking both inputs and synchronising decoding to the target. Main thread, no worker running.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

// How far (µs) the first item at or after the target may lie behind it and still count as
// synchronised. An item this far or further behind means the seek landed past the target: for a
// positive target the inputs are sought once more from an earlier position, and after that the
// time found stands in for the target.
constexpr int64_t OVERSHOOT_US = 200000;

// Byte position of a byte seek to amount_us with the audio input's bit rate (0: none).
int64_t byte_seek_position(int64_t amount_us, int64_t bit_rate);
// The second pass after an overshoot found at overshoot_us for a positive target: 2 s and the
// overshoot's distance before amount_us, at least 0. amount_us is at or after 0 and overshoot_us
// at or after amount_us.
int64_t retry_position(int64_t amount_us, int64_t overshoot_us);

// What sync_audio_to and sync_video_to return when the side's input ended before it had any item
// with a timestamp (the seek landed behind the side's last decodable item, or where the demuxer
// cannot time its packets yet), and what sync_video_to returns when a picture at or after the
// target could not be shown for want of its key picture: an earlier position may still give one. Their other results
// are 0 and an overshoot time, which is always positive.
constexpr int64_t SYNC_NOTHING_FOUND = -1;

// NO_BYTE_LANDING in SeekState::audio_byte_landing: the audio input's last seek was no byte seek at
// its own bit rate.
constexpr int64_t NO_BYTE_LANDING = -1;

// What one seek leaves for the synchronisation that follows it. Main thread, no worker running.
struct SeekState {
    // Where the audio input's last seek landed when it was a byte seek at the audio input's own
    // bit rate, whose bytes per second then give the time that a byte position stands for; else
    // NO_BYTE_LANDING. Written by the seek of the audio input; the next synchronisation of the
    // audio takes it, so one that follows no seek knows no landing.
    int64_t audio_byte_landing = NO_BYTE_LANDING;
    // Whether the video input's last seek was a byte seek past the start of the data. Written by
    // the seek of the video input.
    bool video_byte_landing = false;
    // The last picture decoded before the target, kept while the synchronisation of the video
    // reads on: when the video ends before the target, it is the picture on show there. Made by
    // the first synchronisation of the video and kept for the process; owned.
    AVFrame *picture_before_target = nullptr;
};
extern SeekState seek_state;
// Frees the kept picture and puts seeking back to its start values.
void reset_seek_state();

// A position or target before 0 is taken for 0, the start. Returns -1 when a seek failed, or
// when no position down to the start gave an enabled side any item; else 0.
int32_t seek_and_sync(int64_t amount, int64_t sync_pos);
// What the synchronisation of the audio came to.
enum AudioSync {
    // Delivered; or disabled; or the input ended after packets before the target (the end
    // handler has run).
    AUDIO_SYNCHRONISED,
    // The first packet at or after the target lies OVERSHOOT_US or more behind it; nothing is
    // delivered.
    AUDIO_OVERSHOOT,
    // As SYNC_NOTHING_FOUND; also a byte landing whose first packet already lay at or after the
    // target. No handler has run.
    AUDIO_NOTHING_FOUND,
    // The landing gave the decoder less than its pre-roll before the packet at the target, which
    // therefore is not delivered: a decoder that has not seen the packets before it (their overlap,
    // bit reservoir or pre-roll) would not give the sound of a decode from the start.
    AUDIO_SHORT_PREROLL,
};
// from_start: the pass that sought the start, before which nothing lies. *time_us: the time of the
// first packet at or after the target (overshoot, short pre-roll).
AudioSync sync_audio_to(int64_t target, bool from_start, int64_t *time_us);
// from_start: the pass that sought the start, after which a picture dropped at or after the target
// no longer sends the seek further back.
int64_t sync_video_to(int64_t target, bool from_start);
// Decodes sync_packet into sync_frame and discards the frames.
void skip_audio_packet();
