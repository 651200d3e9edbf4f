#include "host/audio_output.h"

#include <algorithm>
#include <bit>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include "host/fatal_exit.h"
#include "host/host_state.h"
#include "host/ring_mapping.h"
#include "host/stream_description.h"
#include "platform/win32.h"

// Output is always signed 16-bit; the resampler writes nothing else.
constexpr int32_t OUT_BITS_PER_SAMPLE = 16;
// Sample frames one conversion may give at most, before the ring's own bound.
constexpr int32_t CONVERT_MAX_FRAMES = 65536;

AudioRing *audio_ring = nullptr;
AudioRingInputs audio_ring_inputs = {};
int32_t audio_write_offset = 0;

// Between a seek's clear and its announcement, bytes written but not yet counted in filled_bytes.
// The parent consumes while a seek at the start runs, so sound that a later pass replaces must
// never have been counted, and the count is never lowered under it.
static bool holding = false;
static int32_t held_bytes = 0;

// Null for pass-through.
static SwrContext *resampler = nullptr;
// Room for convert_capacity sample frames of out_frame_bytes; only when resampling.
static uint8_t *convert_buffer = nullptr;
static int32_t out_frame_bytes = 0;
// Sample frames per conversion, so that one write never exceeds pcm_data.
static int32_t convert_capacity = 0;

[[noreturn]] static void refuse(const char *message) {
    av_log(nullptr, AV_LOG_ERROR, "%s", message);
    fail_and_exit();
}

// The resampler's input layout: the kept 32 bits widened with their sign, or the default layout
// for the channel count when they are 0 or do not describe exactly in_channels channels (the
// widening of a layout with bit 31 set adds 32 channels that the frames do not hold).
static AVChannelLayout input_layout() {
    AVChannelLayout layout = {};
    uint64_t mask = static_cast<uint64_t>(static_cast<int64_t>(in_channel_layout));
    if (mask != 0 && std::popcount(mask) == in_channels && av_channel_layout_from_mask(&layout, mask) == 0)
        return layout;
    av_channel_layout_default(&layout, in_channels);
    return layout;
}

static void make_resampler() {
    AVChannelLayout out_layout = {};
    av_channel_layout_default(&out_layout, block_inputs.out_channels);
    AVChannelLayout in_layout = input_layout();
    int result = swr_alloc_set_opts2(&resampler, &out_layout, AV_SAMPLE_FMT_S16, block_inputs.out_sample_rate,
                                     &in_layout, static_cast<AVSampleFormat>(in_sample_fmt), in_sample_rate, 0,
                                     nullptr);
    av_channel_layout_uninit(&out_layout);
    av_channel_layout_uninit(&in_layout);
    if (result < 0 || resampler == nullptr) refuse("Could not make the audio resampler\n");
    result = swr_init(resampler);
    if (result < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Could not start the audio resampler (%d)\n", result);
        fail_and_exit();
    }
    out_frame_bytes = (block_inputs.out_channels * OUT_BITS_PER_SAMPLE) >> 3;
    convert_capacity = std::min(CONVERT_MAX_FRAMES, AUDIO_RING_DATA_BYTES / out_frame_bytes);
    convert_buffer = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(out_frame_bytes) * convert_capacity));
    if (convert_buffer == nullptr) refuse("Could not allocate the audio conversion buffer\n");
}

static void map_audio_ring() {
    size_t bytes = 0;
    void *view = map_ring(block_inputs.audio_ring_mapping, "audio", &bytes);
    if (bytes < AUDIO_RING_MAPPING_BYTES) {
        av_log(nullptr, AV_LOG_ERROR, "The audio ring holds %llu bytes, it needs %llu\n",
               static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(AUDIO_RING_MAPPING_BYTES));
        fail_and_exit();
    }
    AudioRing *ring = static_cast<AudioRing *>(view);
    AudioRingInputs inputs = {load_shared(ring->data_event)};
    refuse_unusable_event("audio", "data", inputs.data_event);
    audio_ring_inputs = inputs;
    audio_ring = ring;
}

static void signal_audio_data() { SetEvent(static_cast<HANDLE>(audio_ring_inputs.data_event)); }

void setup_audio_output(AVStream *stream, AVCodecContext *decoder, int32_t record) {
    // A set-up starts from nothing, also when it is not the first of the process.
    swr_free(&resampler);
    av_freep(&convert_buffer);
    describe_audio_track(stream, decoder, record);
    if (block_inputs.out_bits_per_sample != OUT_BITS_PER_SAMPLE) {
        av_log(nullptr, AV_LOG_ERROR, "Audio output must have 16 bits per sample, not %d\n",
               block_inputs.out_bits_per_sample);
        fail_and_exit();
    }
    if (block_inputs.out_channels <= 0 || block_inputs.out_sample_rate <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "Audio output needs channels and a sample rate above 0, not %d and %d\n",
               block_inputs.out_channels, block_inputs.out_sample_rate);
        fail_and_exit();
    }
    bool pass_through = block_inputs.out_sample_rate == in_sample_rate && block_inputs.out_channels == in_channels &&
                        block_inputs.out_bits_per_sample == in_bits_per_sample && in_sample_fmt == AV_SAMPLE_FMT_S16;
    if (!pass_through) make_resampler();
    map_audio_ring();
}

void write_audio_ring(int32_t bytes, const uint8_t *source) {
    int32_t end = audio_write_offset + bytes;
    if (end <= AUDIO_RING_DATA_BYTES) {
        std::memcpy(audio_ring->pcm_data + audio_write_offset, source, static_cast<size_t>(bytes));
    } else {
        int32_t first = AUDIO_RING_DATA_BYTES - audio_write_offset;
        std::memcpy(audio_ring->pcm_data + audio_write_offset, source, static_cast<size_t>(first));
        std::memcpy(audio_ring->pcm_data, source + first, static_cast<size_t>(bytes - first));
    }
    audio_write_offset = end % AUDIO_RING_DATA_BYTES;
    if (holding) {
        held_bytes += bytes;
        return;
    }
    add_shared(audio_ring->filled_bytes, bytes);
    signal_audio_data();
}

// The set-up fixed how many planes or interleaved channels a frame is read with; a frame of
// another sample format or channel count would be read outside its buffers.
static bool frame_matches_source(const AVFrame *frame) {
    if (frame->format == in_sample_fmt && frame->ch_layout.nb_channels == in_channels) return true;
    av_log(nullptr, AV_LOG_ERROR, "Audio frame dropped: format %d with %d channels, expected %d with %d\n",
           frame->format, frame->ch_layout.nb_channels, in_sample_fmt, in_channels);
    return false;
}

// Writes the frame's interleaved samples as they are, in pieces that each fit into pcm_data; an
// empty frame still makes one write of 0 bytes.
static void pass_frame_through(const AVFrame *frame) {
    int64_t remaining = static_cast<int64_t>(frame->nb_samples) * in_frame_bytes;
    const uint8_t *source = frame->data[0];
    do {
        int32_t piece = static_cast<int32_t>(std::min<int64_t>(remaining, AUDIO_RING_DATA_BYTES));
        write_audio_ring(piece, source);
        source += piece;
        remaining -= piece;
    } while (remaining > 0);
}

void deliver_audio_frame(AVFrame *frame) {
    if (!frame_matches_source(frame)) return;
    if (resampler == nullptr) {
        pass_frame_through(frame);
        return;
    }
    uint8_t *out_planes[1] = {convert_buffer};
    // extended_data holds every plane, also beyond the eight of data.
    int converted = swr_convert(resampler, out_planes, convert_capacity,
                                const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples);
    if (converted < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Audio conversion failed (%d), frame dropped\n", converted);
        return;
    }
    write_audio_ring(converted * out_frame_bytes, convert_buffer);
}

int audio_ring_has_room() { return load_shared(audio_ring->filled_bytes) < AUDIO_RING_ROOM_LIMIT ? 1 : 0; }

// The resampler holds back the last samples of the stream for its filter; only a conversion
// without input gives them out.
static void flush_resampler() {
    if (resampler == nullptr) return;
    uint8_t *out_planes[1] = {convert_buffer};
    int converted;
    while ((converted = swr_convert(resampler, out_planes, convert_capacity, nullptr, 0)) > 0)
        write_audio_ring(converted * out_frame_bytes, convert_buffer);
}

void finish_audio_ring() {
    flush_resampler();
    // Sound held from an earlier pass of a seek that ends the side instead is dropped, with the
    // resampler's tail of it.
    if (holding) held_bytes = 0;
    audio_done = 1;
    store_shared(audio_ring->end_flag, 1);
    signal_audio_data();
}

void clear_audio_ring(int64_t, int64_t) {
    std::memset(audio_ring->pcm_data, 0, sizeof audio_ring->pcm_data);
    audio_write_offset = 0;
    // Since the reset of a seek request, or since the start, nothing has been counted: the count
    // is already 0, and the parent is taking nothing.
    store_shared(audio_ring->filled_bytes, 0);
    holding = true;
    held_bytes = 0;
    signal_audio_data();
}

void announce_held_audio() {
    if (!holding) return;
    holding = false;
    add_shared(audio_ring->filled_bytes, held_bytes);
    held_bytes = 0;
    signal_audio_data();
}

void reset_audio_output() {
    holding = false;
    held_bytes = 0;
    store_shared(audio_ring->filled_bytes, 0);
    store_shared(audio_ring->end_flag, 0);
    audio_write_offset = 0;
    if (resampler == nullptr) return;
    // Everything the resampler holds belongs before the seek. Starting it again drops all of it;
    // emptying it with a conversion without input would keep its filter history, which would
    // come out as the first samples after the seek.
    int result = swr_init(resampler);
    if (result < 0) av_log(nullptr, AV_LOG_ERROR, "Could not start the audio resampler (%d)\n", result);
}
