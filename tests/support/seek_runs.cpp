/*
 * Test helpers that either decode a media file linearly with FFmpeg to get reference picture times
 * and pictures, or run the host executable in probe or play mode and collect what it left behind.
 * linear_picture_times_us and first_picture_at_or_after together find which picture a seek to a
 * given time should show. linear_picture_bgra fetches that picture through a cached ffmpeg
 * conversion, and differing_bytes compares it with the host's pixels. probe_file and play_file
 * each create a parent block, run the executable against it, copy out what they need and release
 * the block before returning.
 */
#include "tests/support/seek_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "host/stream_time.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"
#include "tests/support/in_process_host.h"
#include "tests/support/linear_decode.h"

// Bytes in front of the pixels of the probe's bitmap; probe_file strips them, and a file of this
// size or less leaves pixels empty.
constexpr size_t BITMAP_HEADER_BYTES = 54;

// Drains every picture the decoder has ready and turns each best-effort timestamp into
// microseconds counted from offset; the loop stops at the first non-zero return, whether the
// decoder wants more input or has reached its end.
static void collect_pictures(AVCodecContext *decoder, AVFrame *frame, AVRational time_base, int64_t offset,
                             std::vector<int64_t> *times) {
    while (avcodec_receive_frame(decoder, frame) == 0) {
        times->push_back(stream_time_us(frame->best_effort_timestamp, time_base, offset));
        // Unreferencing lets the same frame be reused by the next receive without keeping its
        // buffers alive.
        av_frame_unref(frame);
    }
}

std::vector<int64_t> linear_picture_times_us(const std::string &media) {
    std::vector<int64_t> times;
    AVFormatContext *input = nullptr;
    if (avformat_open_input(&input, media.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << media;
        return times;
    }
    // Fills the stream parameters and the container's start_time that the time base and offset
    // below are read from.
    avformat_find_stream_info(input, nullptr);
    int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVCodecContext *decoder = index >= 0 ? open_reference_decoder(input->streams[index]) : nullptr;
    if (decoder) {
        AVRational time_base = input->streams[index]->time_base;
        // Subtracting the container's start time makes times count from the file's start, as the
        // host counts them; a file without a start time counts from 0.
        int64_t offset = input->start_time == AV_NOPTS_VALUE ? 0 : input->start_time;
        AVPacket *packet = av_packet_alloc();
        AVFrame *frame = av_frame_alloc();
        while (av_read_frame(input, packet) >= 0) {
            // Packets of other streams are skipped, and a packet the decoder refuses yields no
            // pictures, but reading goes on either way.
            if (packet->stream_index == index && avcodec_send_packet(decoder, packet) == 0)
                collect_pictures(decoder, frame, time_base, offset, &times);
            av_packet_unref(packet);
        }
        // A null packet puts the decoder into draining, so pictures it still holds back for
        // reordering are collected too.
        avcodec_send_packet(decoder, nullptr);
        collect_pictures(decoder, frame, time_base, offset, &times);
        av_frame_free(&frame);
        av_packet_free(&packet);
    } else {
        ADD_FAILURE() << "no video decoder for " << media;
    }
    avcodec_free_context(&decoder);
    avformat_close_input(&input);
    return times;
}

// Scans in decoder output order, not sorted order, so the result is the first picture in that
// order to reach target_us; e.g. times {0, 40000, 80000} with target 50000 give 2, with target
// 90000 give -1.
int64_t first_picture_at_or_after(const std::vector<int64_t> &times_us, int64_t target_us) {
    for (size_t i = 0; i < times_us.size(); ++i) {
        if (times_us[i] >= target_us) return int64_t(i);
    }
    return -1;
}

std::string linear_picture_bgra(const std::string &media, int64_t n, int32_t width, int32_t height) {
    // The cache file name combines the media's stem, the picture number and the size, so each
    // distinct request gets its own fixture file.
    std::string name = std::filesystem::path(media).stem().string();
    std::string size = std::to_string(width) + ":" + std::to_string(height);
    // select=eq(n,N) keeps only the picture with index n (the comma escaped for the filter graph);
    // it is then scaled bicubically and written as a single raw BGRA frame.
    std::string path = media_fixture(name + "-picture" + std::to_string(n) + "-" + std::to_string(width) + "x" +
                                         std::to_string(height) + ".bgra",
                                     "-i '" + media + "' -vf 'select=eq(n\\," + std::to_string(n) + "),scale=" + size +
                                         ":flags=bicubic' -frames:v 1 -pix_fmt bgra -f rawvideo");
    return read_file(path);
}

size_t differing_bytes(const std::string &a, const std::string &b, int tolerance) {
    // A size mismatch is recorded as a failure, but the count still runs over the shorter of the
    // two.
    EXPECT_EQ(a.size(), b.size());
    size_t count = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        count += std::abs(static_cast<uint8_t>(a[i]) - static_cast<uint8_t>(b[i])) > tolerance ? 1 : 0;
    return count;
}

ProbeOutcome probe_file(const std::string &media, const std::string &home, int64_t position_us, int32_t disable_video) {
    ProbeOutcome outcome = {};
    ParentBlock parent;
    if (!create_block(&parent)) {
        ADD_FAILURE() << "cannot create the block";
        return outcome;
    }
    ProbeRequest request;
    request.media_path = media;
    request.picture_path = home + "/probe.bmp";
    request.start_position_us = position_us;
    request.disable_video = disable_video;
    // Runs the executable on the shared block and waits at most the host timeout; the exit record
    // is kept whatever the run did.
    outcome.exit = run_probe(&parent, request, host_launch(home), host_run_timeout_ms());
    // The block's contents are copied out before release_block, so the results outlive the
    // mapping.
    std::memcpy(&outcome.results, parent.block, sizeof outcome.results);
    std::string bitmap = read_file(request.picture_path);
    if (bitmap.size() > BITMAP_HEADER_BYTES) outcome.pixels = bitmap.substr(BITMAP_HEADER_BYTES);
    release_block(&parent);
    return outcome;
}

PlayOutcomeRecord play_file(const std::string &media, const std::string &home, PlayRequest request,
                            const ConsumerOptions &options, int64_t probe_position_us) {
    PlayOutcomeRecord record = {};
    ParentBlock parent;
    if (!create_block(&parent)) {
        ADD_FAILURE() << "cannot create the block";
        return record;
    }
    // One launch description serves both the probe run and the play run.
    HostLaunch launch = host_launch(home);
    ProbeRequest probe;
    probe.media_path = media;
    probe.picture_path = home + "/probe.bmp";
    probe.start_position_us = probe_position_us;
    // The probe fills the fresh block first; the play run below then works on that same block.
    record.probe_exit = run_probe(&parent, probe, launch, host_run_timeout_ms());
    ParentRings rings;
    RingOptions ring_options;
    ring_options.width = PLAY_WIDTH;
    ring_options.height = PLAY_HEIGHT;
    // Two picture slots at the fixed play size, as the header's PLAY_WIDTH and PLAY_HEIGHT state.
    ring_options.slot_count = 2;
    if (!create_rings(&rings, ring_options)) {
        ADD_FAILURE() << "cannot create the rings";
        // The block already exists, so this failure path releases it too.
        release_block(&parent);
        return record;
    }
    request.media_path = media;
    record.exit = run_play(&parent, request, &rings, options, launch, host_run_timeout_ms(), &record.consumer).exit;
    // These pointers refer into the rings and block released just below; clearing them keeps the
    // returned record from holding addresses of freed memory.
    record.consumer.rings = nullptr;
    record.consumer.audio = nullptr;
    record.consumer.video = nullptr;
    record.consumer.block = nullptr;
    release_rings(&rings);
    release_block(&parent);
    return record;
}

std::vector<int16_t> first_samples(const std::vector<uint8_t> &pcm, int32_t channels, size_t count) {
    // A frame is one 16-bit sample per channel, so pcm.size() / (2 × channels) whole frames exist;
    // e.g. 10 bytes of stereo give 2 frames, and a trailing partial frame is ignored.
    size_t frames = std::min(count, pcm.size() / (2 * size_t(channels)));
    std::vector<int16_t> samples(frames);
    // memcpy reads the first channel's sample of frame i without needing the byte buffer to be
    // aligned for int16_t.
    for (size_t i = 0; i < frames; ++i) std::memcpy(&samples[i], &pcm[i * 2 * channels], sizeof(int16_t));
    return samples;
}
