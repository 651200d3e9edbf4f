// Probe and play runs of the host executable on generated media, and what a linear decode of the
// same file gives to compare them with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/parent.h"

// Times (µs from the file's start offset, as the host counts them) of every picture of the best
// video stream, in the order the decoder hands them out, end of stream drained.
std::vector<int64_t> linear_picture_times_us(const std::string &media);
// Index of the first of those pictures at or after target_us; -1 when none is.
int64_t first_picture_at_or_after(const std::vector<int64_t> &times_us, int64_t target_us);
// Picture n of the file as the ffmpeg tool decodes it, scaled bicubically to BGRA at width × height.
std::string linear_picture_bgra(const std::string &media, int64_t n, int32_t width, int32_t height);
// Bytes of the two pictures that differ by more than tolerance (a size mismatch is a test failure).
size_t differing_bytes(const std::string &a, const std::string &b, int tolerance);

struct ProbeOutcome {
    HostExit exit;
    DecoderControlBlock results;  // the block as the probe left it
    std::string pixels;           // the bitmap's pixels without its header; empty: no bitmap
};
// One MODE_PROBE run of the executable on a fresh block, with its log under home.
ProbeOutcome probe_file(const std::string &media, const std::string &home, int64_t position_us,
                        int32_t disable_video = 0);

struct PlayOutcomeRecord {
    HostExit probe_exit;
    HostExit exit;
    PlayConsumer consumer;  // its rings pointer is cleared once the run is over
};
// Size of the pictures of play_file's runs.
constexpr int32_t PLAY_WIDTH = 64;
constexpr int32_t PLAY_HEIGHT = 48;
// The parent's play task: a probe (at probe_position_us) on a fresh block, then a MODE_PLAY run on
// the same block with PLAY_WIDTH × PLAY_HEIGHT pictures in two slots, consumed on this thread.
PlayOutcomeRecord play_file(const std::string &media, const std::string &home, PlayRequest request,
                            const ConsumerOptions &options, int64_t probe_position_us = 0);

// The first count samples of the first channel of interleaved 16-bit PCM (fewer when it is shorter).
std::vector<int16_t> first_samples(const std::vector<uint8_t> &pcm, int32_t channels, size_t count);
