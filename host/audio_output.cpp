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

AudioOutputState audio_output_state;
// The short name this file uses.
static AudioOutputState &state = audio_output_state;

[[noreturn]] static void refuse(const char *message) {
    av_log(nullptr, AV_LOG_ERROR, "%s", message);
    fail_and_exit();
}

// A mask, or the default layout for the channel count when the mask is 0 or does not describe
// exactly that many channels (the widening of a kept layout with bit 31 set adds 32 channels that
// the frames do not hold).
static AVChannelLayout layout_of(uint64_t mask, int32_t channels) {
    AVChannelLayout layout = {};
    if (mask != 0 && std::popcount(mask) == channels && av_channel_layout_from_mask(&layout, mask) == 0) return layout;
    av_channel_layout_default(&layout, channels);
    return layout;
}

// The 32 bits of a layout that the host keeps, widened with their sign, as the set-up takes the
// decoder's: a frame of the decoder's opening form has the form the set-up made the conversion for.
static uint64_t widened_mask(int32_t kept) { return static_cast<uint64_t>(static_cast<int64_t>(kept)); }

static SoundForm source_form() {
    return {in_sample_fmt, in_sample_rate, layout_of(widened_mask(in_channel_layout), in_channels)};
}

static SoundForm frame_form(const AVFrame *frame) {
    const AVChannelLayout &layout = frame->ch_layout;
    uint64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
    return {frame->format, frame->sample_rate,
            layout_of(widened_mask(static_cast<int32_t>(static_cast<uint32_t>(mask))), layout.nb_channels)};
}

static bool same_form(const SoundForm &a, const SoundForm &b) {
    return a.format == b.format && a.rate == b.rate && av_channel_layout_compare(&a.layout, &b.layout) == 0;
}

// Packed signed 16-bit at the requested rate and channel count goes into the ring as it is, in
// the decoder's channel order.
static bool passes_through(const SoundForm &form) {
    return form.format == AV_SAMPLE_FMT_S16 && form.rate == block_inputs.out_sample_rate &&
           form.layout.nb_channels == block_inputs.out_channels;
}

// A resampler from form to the requested output, not yet started; null when it cannot be made.
static SwrContext *allocate_resampler(const SoundForm &form) {
    AVChannelLayout out_layout = {};
    av_channel_layout_default(&out_layout, block_inputs.out_channels);
    AVChannelLayout in_layout = form.layout;
    SwrContext *made = nullptr;
    int result = swr_alloc_set_opts2(&made, &out_layout, AV_SAMPLE_FMT_S16, block_inputs.out_sample_rate, &in_layout,
                                     static_cast<AVSampleFormat>(form.format), form.rate, 0, nullptr);
    av_channel_layout_uninit(&out_layout);
    if (result < 0) swr_free(&made);
    return made;
}

// The buffer is the same for every resampler: the output form never changes.
static bool allocate_convert_buffer() {
    if (state.convert_buffer != nullptr) return true;
    state.out_frame_bytes = (block_inputs.out_channels * OUT_BITS_PER_SAMPLE) >> 3;
    state.convert_capacity = std::min(CONVERT_MAX_FRAMES, AUDIO_RING_DATA_BYTES / state.out_frame_bytes);
    state.convert_buffer = static_cast<uint8_t *>(
        av_malloc(static_cast<size_t>(state.out_frame_bytes) * state.convert_capacity));
    return state.convert_buffer != nullptr;
}

static void make_resampler(const SoundForm &form) {
    state.resampler = allocate_resampler(form);
    if (state.resampler == nullptr) refuse("Could not make the audio resampler\n");
    int result = swr_init(state.resampler);
    if (result < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Could not start the audio resampler (%d)\n", result);
        fail_and_exit();
    }
    if (!allocate_convert_buffer()) refuse("Could not allocate the audio conversion buffer\n");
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
    state.ring_inputs = inputs;
    state.ring = ring;
}

static void signal_audio_data() { SetEvent(static_cast<HANDLE>(state.ring_inputs.data_event)); }

void setup_audio_output(AVStream *stream, AVCodecContext *decoder, int32_t record) {
    // A set-up starts from nothing, also when it is not the first of the process.
    swr_free(&state.resampler);
    av_freep(&state.convert_buffer);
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
    state.conversion_form = source_form();
    if (!passes_through(state.conversion_form)) make_resampler(state.conversion_form);
    map_audio_ring();
}

void write_audio_ring(int32_t bytes, const uint8_t *source) {
    int32_t end = state.writing.write_offset + bytes;
    if (end <= AUDIO_RING_DATA_BYTES) {
        std::memcpy(state.ring->pcm_data + state.writing.write_offset, source, static_cast<size_t>(bytes));
    } else {
        int32_t first = AUDIO_RING_DATA_BYTES - state.writing.write_offset;
        std::memcpy(state.ring->pcm_data + state.writing.write_offset, source, static_cast<size_t>(first));
        std::memcpy(state.ring->pcm_data, source + first, static_cast<size_t>(bytes - first));
    }
    state.writing.write_offset = end % AUDIO_RING_DATA_BYTES;
    if (state.writing.holding) {
        state.writing.held_bytes += bytes;
        return;
    }
    add_shared(state.ring->filled_bytes, bytes);
    signal_audio_data();
}

// The resampler holds back the last samples of what it was given for its filter; only a
// conversion without input gives them out. Of sound shorter than that filter, about 32 samples at
// the lower of the two rates (at an output rate of 1 or 2 Hz, seconds of sound), it gives out
// less than it holds, or nothing; the rest of what it holds comes out as silence, which keeps the
// sound's length.
static void flush_resampler() {
    if (state.resampler == nullptr) return;
    int64_t owed = swr_get_delay(state.resampler, block_inputs.out_sample_rate);
    uint8_t *out_planes[1] = {state.convert_buffer};
    int converted;
    while ((converted = swr_convert(state.resampler, out_planes, state.convert_capacity, nullptr, 0)) > 0) {
        write_audio_ring(converted * state.out_frame_bytes, state.convert_buffer);
        owed -= converted;
    }
    if (owed <= 0) return;
    std::memset(state.convert_buffer, 0, static_cast<size_t>(state.out_frame_bytes) * state.convert_capacity);
    for (; owed > 0; owed -= state.convert_capacity)
        write_audio_ring(static_cast<int32_t>(std::min<int64_t>(owed, state.convert_capacity)) * state.out_frame_bytes,
                         state.convert_buffer);
}

// Sets the conversion up again for frames of another form, which the stream may change to at any
// frame: the new conversion is made first, so that a form that cannot be converted leaves the
// old one as it was; then the old resampler gives out what it holds, which belongs before the
// change. False when the form cannot be converted.
static bool convert_from(const SoundForm &form) {
    SwrContext *next = nullptr;
    if (!passes_through(form)) {
        next = allocate_resampler(form);
        if (next == nullptr || swr_init(next) < 0 || !allocate_convert_buffer()) {
            swr_free(&next);
            return false;
        }
    }
    flush_resampler();
    swr_free(&state.resampler);
    state.resampler = next;
    state.conversion_form = form;
    return true;
}

// Writes the frame's interleaved samples as they are, in pieces that each fit into pcm_data; an
// empty frame still makes one write of 0 bytes.
static void pass_frame_through(const AVFrame *frame) {
    int64_t remaining = static_cast<int64_t>(frame->nb_samples) * frame->ch_layout.nb_channels * 2;
    const uint8_t *source = frame->data[0];
    do {
        int32_t piece = static_cast<int32_t>(std::min<int64_t>(remaining, AUDIO_RING_DATA_BYTES));
        write_audio_ring(piece, source);
        source += piece;
        remaining -= piece;
    } while (remaining > 0);
}

void deliver_audio_frame(AVFrame *frame) {
    SoundForm form = frame_form(frame);
    if (!same_form(form, state.conversion_form) && !convert_from(form)) {
        av_log(nullptr, AV_LOG_ERROR, "Audio frame dropped: format %d with %d channels, expected %d with %d\n",
               frame->format, frame->ch_layout.nb_channels, state.conversion_form.format,
               state.conversion_form.layout.nb_channels);
        return;
    }
    if (state.resampler == nullptr) {
        pass_frame_through(frame);
        return;
    }
    uint8_t *out_planes[1] = {state.convert_buffer};
    // extended_data holds every plane, also beyond the eight of data.
    int converted = swr_convert(state.resampler, out_planes, state.convert_capacity,
                                const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples);
    if (converted < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Audio conversion failed (%d), frame dropped\n", converted);
        return;
    }
    write_audio_ring(converted * state.out_frame_bytes, state.convert_buffer);
}

int audio_ring_has_room() { return load_shared(state.ring->filled_bytes) < AUDIO_RING_ROOM_LIMIT ? 1 : 0; }

void finish_audio_ring() {
    flush_resampler();
    // Sound held from an earlier pass of a seek that ends the side instead is dropped, with the
    // resampler's tail of it.
    if (state.writing.holding) state.writing.held_bytes = 0;
    audio_done = 1;
    store_shared(state.ring->end_flag, 1);
    signal_audio_data();
}

void clear_audio_ring(int64_t, int64_t) {
    std::memset(state.ring->pcm_data, 0, sizeof state.ring->pcm_data);
    state.writing.write_offset = 0;
    // Since the reset of a seek request, or since the start, nothing has been counted: the count
    // is already 0, and the parent is taking nothing.
    store_shared(state.ring->filled_bytes, 0);
    state.writing.holding = true;
    state.writing.held_bytes = 0;
    signal_audio_data();
}

void announce_held_audio() {
    if (!state.writing.holding) return;
    state.writing.holding = false;
    add_shared(state.ring->filled_bytes, state.writing.held_bytes);
    state.writing.held_bytes = 0;
    signal_audio_data();
}

void reset_audio_output() {
    state.writing = {};
    store_shared(state.ring->filled_bytes, 0);
    store_shared(state.ring->end_flag, 0);
    if (state.resampler == nullptr) return;
    // Everything the resampler holds belongs before the seek. Starting it again drops all of it;
    // emptying it with a conversion without input would keep its filter history, which would
    // come out as the first samples after the seek.
    int result = swr_init(state.resampler);
    if (result < 0) av_log(nullptr, AV_LOG_ERROR, "Could not start the audio resampler (%d)\n", result);
}

void reset_audio_output_state() {
    swr_free(&state.resampler);
    av_freep(&state.convert_buffer);
    state = {};
}
