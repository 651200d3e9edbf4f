/*
 * Tests the host's audio output, which converts decoded frames to interleaved 16-bit PCM at the
 * requested rate and channel count and writes them into a shared ring whose event descriptor is
 * signalled per write. The fixture creates a parent block and rings, fills the data area with a
 * marker byte, and has the block's output settings read before setup_audio_output. Tests then call
 * deliver_audio_frame, clear_audio_ring, announce_held_audio, reset_audio_output and
 * finish_audio_ring in the order a play session would. Expected output is built separately with
 * libswresample, a linear decode or the ffmpeg tool, and refused configurations are death tests
 * that must exit with a message and leave the ring's bytes unchanged.
 */
#include "host/audio_output.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include "host/host_state.h"
#include "platform/win32.h"
#include "tests/support/case_names.h"
#include "tests/support/changing_sound.h"
#include "tests/support/fixtures.h"
#include "tests/support/linear_decode.h"
#include "tests/support/tool_pcm.h"
#include "tools/parent.h"

namespace {

// Marker byte filling the data area, so a test can tell the bytes the output never wrote from
// those it did.
constexpr uint8_t UNTOUCHED = 0xA5;
constexpr uint64_t UNSPECIFIED = 0;  // a decoder that gives a channel count but no layout

// Lets unique_ptr free frames with av_frame_free, which takes the address of the pointer rather
// than the pointer.
struct FrameDeleter {
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Same for decoder contexts, freed with avcodec_free_context.
struct DecoderDeleter {
    void operator()(AVCodecContext *decoder) const { avcodec_free_context(&decoder); }
};
using DecoderPtr = std::unique_ptr<AVCodecContext, DecoderDeleter>;

// Mask UNSPECIFIED gives an unspecified-order layout holding only the count, as a decoder that
// reports no layout would; any other mask must yield exactly channels channels, or the test fails.
void set_layout(AVChannelLayout *layout, int channels, uint64_t mask) {
    if (mask == UNSPECIFIED) {
        av_channel_layout_uninit(layout);
        layout->order = AV_CHANNEL_ORDER_UNSPEC;
        layout->nb_channels = channels;
    } else {
        EXPECT_EQ(av_channel_layout_from_mask(layout, mask), 0);
        EXPECT_EQ(layout->nb_channels, channels);
    }
}

// An opened PCM decoder whose output has the format, rate and channels asked for.
DecoderPtr make_decoder(AVSampleFormat format, int rate, int channels, uint64_t mask) {
    // Each asked-for sample format maps to a PCM codec whose decoder outputs that format; anything
    // other than S16 or S16P falls to 32-bit float, which the check below confirms.
    AVCodecID id = format == AV_SAMPLE_FMT_S16    ? AV_CODEC_ID_PCM_S16LE
                   : format == AV_SAMPLE_FMT_S16P ? AV_CODEC_ID_PCM_S16LE_PLANAR
                                                  : AV_CODEC_ID_PCM_F32LE;
    const AVCodec *codec = avcodec_find_decoder(id);
    // Rate and layout are set before opening, since a PCM decoder takes them from the context.
    DecoderPtr decoder(avcodec_alloc_context3(codec));
    decoder->sample_rate = rate;
    set_layout(&decoder->ch_layout, channels, mask);
    EXPECT_EQ(avcodec_open2(decoder.get(), codec, nullptr), 0);
    // The decoder's output format must be the one asked for, or every later comparison would test
    // the wrong conversion.
    EXPECT_EQ(decoder->sample_fmt, format);
    return decoder;
}

// A frame whose sample i of channel c is value(c, i), in -1 .. 1.
FramePtr make_frame(AVSampleFormat format, int rate, int channels, uint64_t mask, int samples,
                    const std::function<double(int, int)> &value) {
    FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->sample_rate = rate;
    frame->nb_samples = samples;
    set_layout(&frame->ch_layout, channels, mask);
    // A frame of no samples still has its planes, as a decoder's would.
    frame->nb_samples = std::max(samples, 1);
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    // The real count goes back after allocation, so a zero-sample frame keeps nb_samples 0 with
    // its planes allocated.
    frame->nb_samples = samples;
    bool planar = av_sample_fmt_is_planar(format);
    for (int c = 0; c < channels; c++)
        for (int i = 0; i < samples; i++) {
            // Planar formats keep channel c in plane c at index i; packed ones interleave all
            // channels in plane 0 at i × channels + c, e.g. stereo sample 3 of channel 1 at index
            // 7.
            uint8_t *plane = frame->extended_data[planar ? c : 0];
            int index = planar ? i : i * channels + c;
            // Float samples take the value as it is; 16-bit ones are scaled by 32767 and rounded,
            // so 0.5 becomes 16384.
            if (format == AV_SAMPLE_FMT_FLT) reinterpret_cast<float *>(plane)[index] = static_cast<float>(value(c, i));
            else reinterpret_cast<int16_t *>(plane)[index] = static_cast<int16_t>(std::lrint(value(c, i) * 32767));
        }
    return frame;
}

// How many times the event was set since the last call; the call resets it.
uint64_t take_event_count(int32_t event) {
    uint64_t count = 0;
    // Reading the 8-byte counter returns it and resets it to zero; a failed or short read counts
    // as 0.
    return read(event, &count, sizeof count) == static_cast<ssize_t>(sizeof count) ? count : 0;
}

// Each channel gets its own frequency at half amplitude, 0.05 + 0.03c radians per sample, so a
// swapped or mixed channel shows up in comparisons.
double tone(int c, int i) { return 0.5 * std::sin(i * (0.05 + 0.03 * c)); }

// Fixture owning a parent block and rings; the audio output state it drives is host state that
// outlives each test, so every test sets it up itself.
class AudioOutputTest : public testing::Test {
protected:
    // Each test starts from a fresh block in play mode and a full-sized ring; write_offset and
    // audio_done are reset so nothing carries over from an earlier test.
    void SetUp() override {
        ASSERT_TRUE(create_block(&parent_block));
        block = parent_block.block;
        block->mode = MODE_PLAY;
        // The block's fields are read again after each change to them, here after setting the
        // mode; set_outputs and prepare_ring do the same.
        read_block_inputs();
        prepare_ring(AUDIO_RING_MAPPING_BYTES);
        audio_output_state.writing.write_offset = 0;
        audio_done = 0;
    }

    // Only the rings are released here; the block comes from create_block in SetUp.
    void TearDown() override { release_rings(&rings); }

    // Fresh rings as the parent hands them over, the audio data area UNTOUCHED.
    void prepare_ring(size_t bytes) {
        // Rings from an earlier case are released first, so prepare_ring may be called again
        // inside a loop of cases.
        release_rings(&rings);
        RingOptions options;
        options.audio_mapping_bytes = bytes;
        ASSERT_TRUE(create_rings(&rings, options));
        // Only the data area after the header is marked, so the header fields stay as create_rings
        // left them.
        std::memset(header()->pcm_data, UNTOUCHED, rings.audio_mapping.bytes - offsetof(AudioRing, pcm_data));
        data_event = rings.audio_data_event;
        // The mapping's descriptor is passed through the block as the parent passes it, then read
        // again so the set-up maps this ring.
        block->audio_ring_mapping = static_cast<uint32_t>(rings.audio_mapping.fd);
        read_block_inputs();
    }

    void set_outputs(int rate, int channels, int bits = 16) {
        block->out_sample_rate = rate;
        block->out_channels = channels;
        block->out_bits_per_sample = bits;
        // exit_status is cleared so a test can see whether the set-up set it.
        block->exit_status = 0;
        read_block_inputs();
    }

    void set_up(AVCodecContext *decoder, int rate, int channels) {
        set_outputs(rate, channels);
        // Set-up gets no stream; write_offset is reset afterwards because the tests compare from
        // the start of pcm_data.
        setup_audio_output(nullptr, decoder, 0);
        ASSERT_NE(audio_output_state.ring, nullptr);
        audio_output_state.writing.write_offset = 0;
    }

    AudioRing *header() { return rings.audio; }

    // The samples written so far, from the start of pcm_data (no wrap).
    std::vector<int16_t> written() {
        const int16_t *samples = reinterpret_cast<const int16_t *>(header()->pcm_data);
        // Valid only while writing began at offset 0 and has not wrapped: it reads filled_bytes /
        // 2 samples from the start of pcm_data.
        return std::vector<int16_t>(samples, samples + header()->filled_bytes / 2);
    }

    ParentBlock parent_block = {};
    ParentRings rings = {};
    // The ring's data event, read by take_event_count; -1 until prepare_ring runs.
    int32_t data_event = -1;
};

TEST_F(AudioOutputTest, WriteWrapsAtTheEndOfTheRing) {
    // The ring and its event are set by hand so write_audio_ring is tested without any conversion
    // set-up.
    audio_output_state.ring = header();  // written without a set-up
    audio_output_state.ring_inputs = {header()->data_event};
    struct Case {
        const char *name;
        int32_t offset, bytes, next_offset;
    };
    // With a 1048576-byte data area, offset 1048000 leaves 576 bytes before the end, so 424 go to
    // the start and the next offset is 424; a write ending exactly at the end wraps the offset to
    // 0.
    static const Case cases[] = {
        {"ends exactly at the end: one copy", AUDIO_RING_DATA_BYTES - 1000, 1000, 0},
        {"576 bytes at the end, 424 at the start", 1048000, 1000, 424},
        {"nothing", 5000, 0, 5000},
        {"the whole ring from 0", 0, AUDIO_RING_DATA_BYTES, 0},
    };
    std::vector<uint8_t> source(AUDIO_RING_DATA_BYTES);
    // A pattern of period 251, which does not divide the ring's size, so a copy misplaced by any
    // shift shows as wrong bytes.
    for (size_t i = 0; i < source.size(); i++) source[i] = static_cast<uint8_t>(i % 251);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(header()->pcm_data, UNTOUCHED, AUDIO_RING_DATA_BYTES);
        // filled_bytes starts at 100 to show a write adds its size rather than setting it.
        header()->filled_bytes = 100;
        take_event_count(data_event);
        audio_output_state.writing.write_offset = c.offset;
        write_audio_ring(c.bytes, source.data());
        EXPECT_EQ(audio_output_state.writing.write_offset, c.next_offset);
        EXPECT_EQ(header()->filled_bytes, 100 + c.bytes);
        // Exactly one signal per write, also for a zero-byte write and for one split in two
        // copies.
        EXPECT_EQ(take_event_count(data_event), 1u);
        int wrong = 0;
        for (int32_t i = 0; i < c.bytes; i++)
            if (header()->pcm_data[(c.offset + i) % AUDIO_RING_DATA_BYTES] != source[i]) wrong++;
        EXPECT_EQ(wrong, 0);
        if (c.bytes < AUDIO_RING_DATA_BYTES) {
            // The byte just before the start and the byte just after the end stay UNTOUCHED, so
            // nothing was written outside the range.
            EXPECT_EQ(header()->pcm_data[(c.offset + AUDIO_RING_DATA_BYTES - 1) % AUDIO_RING_DATA_BYTES], UNTOUCHED);
            EXPECT_EQ(header()->pcm_data[(c.offset + c.bytes) % AUDIO_RING_DATA_BYTES], UNTOUCHED);
        }
    }
}

TEST_F(AudioOutputTest, RoomWhileFilledBytesBelowThreeQuarters) {
    audio_output_state.ring = header();  // written without a set-up
    struct Case {
        int32_t filled, room;
    };
    // Room means filled_bytes below 786432, three quarters of the 1048576-byte data area; a
    // negative filling, down to INT_MIN, still counts as room.
    static const Case cases[] = {{0, 1}, {786431, 1}, {786432, 0}, {AUDIO_RING_DATA_BYTES, 0}, {-1, 1}, {INT_MIN, 1}};
    for (const Case &c : cases) {
        header()->filled_bytes = c.filled;
        EXPECT_EQ(audio_ring_has_room(), c.room) << "filled_bytes " << c.filled;
    }
}

struct FormCase {
    const char *name;
    AVSampleFormat format;
    int rate, channels;
    uint64_t mask;
    int out_rate, out_channels;
    // Checks what one frame of 1024 samples of tone became.
    std::function<void(const AVFrame &, const std::vector<int16_t> &)> check;
};

// Only for packed frames: it reads all channels interleaved from plane 0.
std::vector<int16_t> interleaved_s16(const AVFrame &frame) {
    const int16_t *samples = reinterpret_cast<const int16_t *>(frame.data[0]);
    return std::vector<int16_t>(samples, samples + frame.nb_samples * frame.ch_layout.nb_channels);
}

// Each case sends one 1024-sample tone frame; only packed S16 at the output rate and count is
// copied as it is, and the first case shows that a non-standard layout in that form is not
// reordered.
const FormCase form_cases[] = {
    {"packed S16 at the requested form passes through in the decoder's order", AV_SAMPLE_FMT_S16, 48000, 2,
     AV_CH_FRONT_LEFT | AV_CH_FRONT_CENTER, 48000, 2,
     [](const AVFrame &frame, const std::vector<int16_t> &out) { EXPECT_EQ(out, interleaved_s16(frame)); }},
    {"planar S16 is resampled into interleaved samples", AV_SAMPLE_FMT_S16P, 48000, 2, AV_CH_LAYOUT_STEREO, 48000, 2,
     [](const AVFrame &frame, const std::vector<int16_t> &out) {
         // Planar stereo at the same rate must come out exactly as left and right interleaved,
         // sample for sample.
         ASSERT_EQ(out.size(), 2048u);
         const int16_t *left = reinterpret_cast<const int16_t *>(frame.extended_data[0]);
         const int16_t *right = reinterpret_cast<const int16_t *>(frame.extended_data[1]);
         for (int i = 0; i < 1024; i++) {
             ASSERT_EQ(out[2 * i], left[i]) << i;
             ASSERT_EQ(out[2 * i + 1], right[i]) << i;
         }
     }},
    {"another rate is resampled", AV_SAMPLE_FMT_S16, 44100, 2, AV_CH_LAYOUT_STEREO, 48000, 2,
     [](const AVFrame &, const std::vector<int16_t> &out) {
         // 1024 × 48000 / 44100 = 1114 frames, less what the filter holds back.
         EXPECT_EQ(out.size() % 2, 0u);
         // 1024 frames from 44100 to 48000 make about 1114.6; the lower bound allows up to 64
         // frames still held in the filter, the upper the count rounded up.
         EXPECT_GT(out.size() / 2, 1114u - 64);
         EXPECT_LE(out.size() / 2, 1115u);
     }},
    {"another channel count is resampled: mono spread over both sides", AV_SAMPLE_FMT_S16, 48000, 1, AV_CH_LAYOUT_MONO,
     48000, 2,
     [](const AVFrame &frame, const std::vector<int16_t> &out) {
         ASSERT_EQ(out.size(), 2048u);
         std::vector<int16_t> in = interleaved_s16(frame);
         for (int i = 0; i < 1024; i++) {
             ASSERT_EQ(out[2 * i], out[2 * i + 1]) << i;
             // Mono to stereo spreads the signal at 1/√2 on each side, so each output sample is
             // the input times about 0.707, within 2 for rounding.
             ASSERT_NEAR(out[2 * i], in[i] * M_SQRT1_2, 2) << i;
         }
     }},
    {"float is resampled to 16 bits", AV_SAMPLE_FMT_FLT, 48000, 2, AV_CH_LAYOUT_STEREO, 48000, 2,
     [](const AVFrame &frame, const std::vector<int16_t> &out) {
         ASSERT_EQ(out.size(), 2048u);
         const float *in = reinterpret_cast<const float *>(frame.data[0]);
         // Float to 16 bits scales by 32768, within 1 for rounding.
         for (int i = 0; i < 2048; i++) ASSERT_NEAR(out[i], in[i] * 32768, 1) << i;
     }},
};

class FormTest : public AudioOutputTest, public testing::WithParamInterface<FormCase> {};

TEST_P(FormTest, PassesThroughOnlyTheRequestedForm) {
    const FormCase &c = GetParam();
    // Decoder and frame share the case's form, so the set-up sees the form the frames carry.
    DecoderPtr decoder = make_decoder(c.format, c.rate, c.channels, c.mask);
    set_up(decoder.get(), c.out_rate, c.out_channels);
    FramePtr frame = make_frame(c.format, c.rate, c.channels, c.mask, 1024, tone);
    deliver_audio_frame(frame.get());
    // One frame gives one signal, whether it was copied or resampled.
    EXPECT_EQ(take_event_count(data_event), 1u);
    c.check(*frame, written());
}

// Test names come from the case descriptions through case_name.
INSTANTIATE_TEST_SUITE_P(Forms, FormTest, testing::ValuesIn(form_cases),
                         [](const testing::TestParamInfo<FormCase> &info) { return case_name(info.param.name); });

// Layouts that reach the resampler: none from the decoder, and one whose bit 31 would widen into
// 32 channels more than the frames hold. Each channel comes out as it went in.
TEST_F(AudioOutputTest, InputLayoutsFollowTheChannelCount) {
    struct Case {
        const char *name;
        int channels;
        uint64_t mask;
    };
    // The second case has nine channels whose mask includes bit 31, as the comment above
    // describes.
    static const Case cases[] = {
        {"no decoder layout: the default stereo layout", 2, UNSPECIFIED},
        {"bit 31 set: the default layout for the count", 9, 0xFF | AV_CH_WIDE_LEFT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh rings per case, so each case's output starts at the start of pcm_data.
        prepare_ring(AUDIO_RING_MAPPING_BYTES);
        DecoderPtr decoder = make_decoder(AV_SAMPLE_FMT_S16P, 48000, c.channels, c.mask);
        set_up(decoder.get(), 48000, c.channels);
        // Channel 0 carries the tone and each other channel a constant level of -0.05 × ch, so a
        // swapped or mixed channel cannot match its input.
        FramePtr frame = make_frame(AV_SAMPLE_FMT_S16P, 48000, c.channels, c.mask, 1024,
                                    [](int ch, int i) { return ch == 0 ? tone(0, i) : -0.05 * ch; });
        deliver_audio_frame(frame.get());
        std::vector<int16_t> out = written();
        // Output rate and count equal the input's, so each output sample must equal its input
        // sample exactly, channel for channel.
        ASSERT_EQ(out.size(), 1024u * c.channels);
        for (int ch = 0; ch < c.channels; ch++) {
            const int16_t *in = reinterpret_cast<const int16_t *>(frame->extended_data[ch]);
            for (int i = 0; i < 1024; i++)
                ASSERT_EQ(out[i * c.channels + ch], in[i]) << "channel " << ch << " at " << i;
        }
    }
}

// The byte k of an endless stream of interleaved samples: frame f, channel c holds f × 16 + c.
uint8_t stream_byte(int64_t k, int channels) {
    // Two bytes per sample and channels samples per frame; e.g. k = 37 with 9 channels is sample
    // 18, frame 2 channel 0, value 32, and byte 37 is its second byte in memory.
    int64_t sample = k / 2;
    int16_t value = static_cast<int16_t>((sample / channels) * 16 + sample % channels);
    return reinterpret_cast<const uint8_t *>(&value)[k % 2];
}

// Gives the same values stream_byte reads, scaled so make_frame's lrint(value × 32767) restores
// frame × 16 + c exactly, wrapped to 16 bits by the same cast.
double stream_value(int64_t frame, int c) { return static_cast<int16_t>(frame * 16 + c) / 32767.0; }

// Writes larger than the ring: a conversion of more than eight planar channels is bounded by
// what pcm_data holds and read through every plane, and a pass-through frame goes in pieces.
TEST_F(AudioOutputTest, LargeFramesNeverWritePastTheRing) {
    struct Case {
        const char *name;
        AVSampleFormat format;
        int channels;
        int samples;
        // Two fillings: after the large frame, then after an empty frame that follows it.
        std::vector<int32_t> filled_after;  // filled_bytes after the frame, then after an empty frame
        uint64_t events;
    };
    // Nine channels make 18-byte frames and the 1048576-byte area holds 58254 whole ones, which is
    // all the large frame yields at first; the empty frame brings the total to all 65536. Eight
    // packed channels pass 1120000 bytes through, more than the area holds.
    static const Case cases[] = {
        {"nine planar channels, resampled", AV_SAMPLE_FMT_S16P, 9, 65536, {58254 * 18, 65536 * 18}, 2},
        {"eight packed channels passed through", AV_SAMPLE_FMT_S16, 8, 70000, {70000 * 16, 70000 * 16}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prepare_ring(AUDIO_RING_MAPPING_BYTES);
        // Neither decoder nor frames carry a layout.
        DecoderPtr decoder = make_decoder(c.format, 48000, c.channels, UNSPECIFIED);
        set_up(decoder.get(), 48000, c.channels);
        FramePtr frame = make_frame(c.format, 48000, c.channels, UNSPECIFIED, c.samples,
                                    [](int ch, int i) { return stream_value(i, ch); });
        deliver_audio_frame(frame.get());
        EXPECT_EQ(header()->filled_bytes, c.filled_after[0]);
        // A zero-sample frame of the same form follows, and after it the filling must reach the
        // case's second value.
        FramePtr empty = make_frame(c.format, 48000, c.channels, UNSPECIFIED, 0, tone);
        deliver_audio_frame(empty.get());
        int64_t total = c.filled_after[1];
        EXPECT_EQ(header()->filled_bytes, total);
        EXPECT_EQ(take_event_count(data_event), c.events);
        // The offset wraps with the total; e.g. 1120000 bytes end at offset 71424.
        EXPECT_EQ(audio_output_state.writing.write_offset, total % AUDIO_RING_DATA_BYTES);
        // Every byte of pcm_data holds the latest stream byte written to it.
        int wrong = 0;
        for (int64_t p = 0; p < AUDIO_RING_DATA_BYTES; p++) {
            // A position written twice holds the byte of the second lap, stream byte p + 1048576,
            // when the total passed it; otherwise the first lap's byte.
            int64_t k = p + AUDIO_RING_DATA_BYTES < total ? p + AUDIO_RING_DATA_BYTES : p;
            if (header()->pcm_data[p] != stream_byte(k, c.channels)) wrong++;
        }
        EXPECT_EQ(wrong, 0);
    }
}

// One form of the frames of a stream, and how many frames of 1024 samples of a tone come in it.
struct Piece {
    AVSampleFormat format;
    int rate, channels;
    uint64_t mask;
    int frames;
};

constexpr int PIECE_FRAME_SAMPLES = 1024;

// Frame k of a part: its tone goes on across the part's frames.
FramePtr piece_frame(const Piece &part, int k) {
    return make_frame(part.format, part.rate, part.channels, part.mask, PIECE_FRAME_SAMPLES,
                      [k](int c, int i) { return tone(c, k * PIECE_FRAME_SAMPLES + i); });
}

// What the ring holds once the parts were delivered one after the other and the side ended: each
// part converted whole from its own form by a resampler of its own, whose tail ends it; or, in the
// requested form, passed through as it is.
std::vector<int16_t> converted_pieces(const std::vector<Piece> &parts, int out_rate, int out_channels) {
    std::vector<int16_t> out;
    for (const Piece &part : parts) {
        // Mirrors the host's pass-through as the tests expect it: only packed S16 at the output
        // rate and count is copied; the mask plays no part.
        bool through = part.format == AV_SAMPLE_FMT_S16 && part.rate == out_rate && part.channels == out_channels;
        SwrContext *resampler = nullptr;
        if (!through) {
            AVChannelLayout out_layout = {};
            AVChannelLayout in_layout = {};
            av_channel_layout_default(&out_layout, out_channels);
            // A part without a layout gets the default layout for its count, as
            // InputLayoutsFollowTheChannelCount expects of the host.
            if (part.mask == UNSPECIFIED) av_channel_layout_default(&in_layout, part.channels);
            else av_channel_layout_from_mask(&in_layout, part.mask);
            EXPECT_EQ(swr_alloc_set_opts2(&resampler, &out_layout, AV_SAMPLE_FMT_S16, out_rate, &in_layout, part.format,
                                          part.rate, 0, nullptr),
                      0);
            EXPECT_EQ(swr_init(resampler), 0);
        }
        // 8192 output frames per call is room for any frame here; e.g. 1024 samples from 22050 to
        // 48000 give about 2229.
        std::vector<int16_t> converted(size_t(8192) * out_channels);
        uint8_t *planes[1] = {reinterpret_cast<uint8_t *>(converted.data())};
        // One pass beyond the last frame sends no input, which flushes the resampler's tail, so
        // each part ends whole before the next begins.
        for (int k = 0; k <= part.frames; k++) {
            FramePtr frame = k < part.frames ? piece_frame(part, k) : nullptr;
            if (through) {
                if (frame) {
                    std::vector<int16_t> samples = interleaved_s16(*frame);
                    out.insert(out.end(), samples.begin(), samples.end());
                }
                continue;
            }
            int n = swr_convert(resampler, planes, 8192,
                                frame ? const_cast<const uint8_t **>(frame->extended_data) : nullptr,
                                frame ? frame->nb_samples : 0);
            EXPECT_GE(n, 0);
            // A negative return adds nothing rather than shrinking the output.
            out.insert(out.end(), converted.begin(), converted.begin() + std::max(n, 0) * out_channels);
        }
        swr_free(&resampler);
    }
    return out;
}

// A stream may change its sample format, rate, channel count or layout at any frame. Every part
// reaches the ring converted from its own form, nothing of one part lost or doubled at the
// change, and passing through starts and stops with the requested form.
TEST_F(AudioOutputTest, EachPartOfAStreamIsConvertedFromItsOwnForm) {
    struct Case {
        const char *name;
        std::vector<Piece> parts;
        int out_rate, out_channels;
    };
    const Piece stereo_44100 = {AV_SAMPLE_FMT_S16, 44100, 2, AV_CH_LAYOUT_STEREO, 12};
    const Piece stereo_48000 = {AV_SAMPLE_FMT_S16, 48000, 2, AV_CH_LAYOUT_STEREO, 12};
    const Piece planar_44100 = {AV_SAMPLE_FMT_S16P, 44100, 2, AV_CH_LAYOUT_STEREO, 10};
    const Piece planar_22050 = {AV_SAMPLE_FMT_S16P, 22050, 2, AV_CH_LAYOUT_STEREO, 7};
    const Piece surround = {AV_SAMPLE_FMT_S16P, 48000, 6, AV_CH_LAYOUT_5POINT1, 9};
    const Piece planar_stereo = {AV_SAMPLE_FMT_S16P, 48000, 2, AV_CH_LAYOUT_STEREO, 9};
    const Piece mono = {AV_SAMPLE_FMT_S16, 48000, 1, AV_CH_LAYOUT_MONO, 8};
    const Piece left_centre = {AV_SAMPLE_FMT_S16, 48000, 2, AV_CH_FRONT_LEFT | AV_CH_FRONT_CENTER, 8};
    const Piece planar_s16 = {AV_SAMPLE_FMT_S16P, 48000, 2, AV_CH_LAYOUT_STEREO, 8};
    const Piece packed_float = {AV_SAMPLE_FMT_FLT, 48000, 2, AV_CH_LAYOUT_STEREO, 8};
    // Each case starts the decoder in its first part's form; later parts change form only through
    // their frames.
    const Case cases[] = {
        {"a rate that changes to the requested one: resampled, then passed through",
         {stereo_44100, stereo_48000},
         48000,
         2},
        {"passed through, then resampled from another rate", {stereo_48000, stereo_44100}, 48000, 2},
        {"resampled at a rate that changes and changes back", {planar_44100, planar_22050, planar_44100}, 48000, 2},
        {"stereo, then 5.1, then stereo again", {planar_stereo, surround, planar_stereo}, 48000, 2},
        {"mono, then stereo in the requested form", {mono, stereo_48000}, 48000, 2},
        {"a layout that changes with the same channel count", {stereo_48000, left_centre, stereo_48000}, 48000, 2},
        {"a sample format that changes", {planar_s16, packed_float, planar_s16}, 48000, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prepare_ring(AUDIO_RING_MAPPING_BYTES);
        const Piece &first = c.parts.front();
        DecoderPtr decoder = make_decoder(first.format, first.rate, first.channels, first.mask);
        set_up(decoder.get(), c.out_rate, c.out_channels);
        // All parts go through one output in sequence, then finishing ends the side, after which
        // the ring must hold each part converted as converted_pieces makes it.
        for (const Piece &part : c.parts)
            for (int k = 0; k < part.frames; k++) deliver_audio_frame(piece_frame(part, k).get());
        finish_audio_ring();
        std::vector<int16_t> expected = converted_pieces(c.parts, c.out_rate, c.out_channels);
        std::vector<int16_t> out = written();
        ASSERT_EQ(out.size(), expected.size());
        // Exact equality, so the host's conversion of each part must match a resampler built from
        // that part's own form, tail included.
        EXPECT_TRUE(out == expected);
    }
}

// A frame that no conversion takes is dropped with a message, and the conversion goes on as if it
// had never come: the frames around it come out as those frames alone would.
TEST_F(AudioOutputTest, AFrameThatCannotBeConvertedIsDroppedWithAMessage) {
    struct Case {
        const char *name;
        Piece stream;
        std::function<FramePtr()> frame;
    };
    const Piece resampled = {AV_SAMPLE_FMT_S16, 44100, 2, AV_CH_LAYOUT_STEREO, 6};
    const Piece passed = {AV_SAMPLE_FMT_S16, 48000, 2, AV_CH_LAYOUT_STEREO, 6};
    // A frame with a valid format and layout but rate 0.
    auto no_rate = [] { return make_frame(AV_SAMPLE_FMT_S16, 0, 2, AV_CH_LAYOUT_STEREO, 512, tone); };
    auto no_such_format = [] {
        FramePtr frame = make_frame(AV_SAMPLE_FMT_S16, 48000, 2, AV_CH_LAYOUT_STEREO, 512, tone);
        // AV_SAMPLE_FMT_NB is one past the last sample format, so it names none.
        frame->format = AV_SAMPLE_FMT_NB;
        return frame;
    };
    // 65 planar channels without a layout, in the case named for more channels than the resampler
    // takes.
    auto too_many_channels = [] { return make_frame(AV_SAMPLE_FMT_S16P, 48000, 65, UNSPECIFIED, 512, tone); };
    const Case cases[] = {
        {"no sample rate, while resampling", resampled, no_rate},
        {"no sample rate, while passing through", passed, no_rate},
        {"a sample format that does not exist", resampled, no_such_format},
        {"more channels than the resampler takes", passed, too_many_channels},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prepare_ring(AUDIO_RING_MAPPING_BYTES);
        DecoderPtr decoder = make_decoder(c.stream.format, c.stream.rate, c.stream.channels, c.stream.mask);
        set_up(decoder.get(), 48000, 2);
        // Half the frames go first, so the bad frame arrives mid-stream with the conversion
        // already under way.
        for (int k = 0; k < c.stream.frames / 2; k++) deliver_audio_frame(piece_frame(c.stream, k).get());
        // The filling and the event count are taken just before the bad frame, which must change
        // neither.
        int32_t filled = header()->filled_bytes;
        take_event_count(data_event);
        FramePtr bad = c.frame();
        testing::internal::CaptureStderr();
        deliver_audio_frame(bad.get());
        // The drop message goes to stderr, captured only around this delivery.
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Audio frame dropped"), std::string::npos) << log;
        EXPECT_EQ(header()->filled_bytes, filled);
        EXPECT_EQ(take_event_count(data_event), 0u);
        for (int k = c.stream.frames / 2; k < c.stream.frames; k++) deliver_audio_frame(piece_frame(c.stream, k).get());
        finish_audio_ring();
        // The whole output must equal a conversion of the good frames alone, so the bad frame left
        // nothing in the conversion state.
        EXPECT_TRUE(written() == converted_pieces({c.stream}, 48000, 2));
    }
}

TEST_F(AudioOutputTest, FailedConversionDropsTheFrame) {
    DecoderPtr decoder = make_decoder(AV_SAMPLE_FMT_S16, 44100, 2, AV_CH_LAYOUT_STEREO);
    set_up(decoder.get(), 48000, 2);
    // A small frame first sets up the resampling path and gives a filling to compare against.
    FramePtr small = make_frame(AV_SAMPLE_FMT_S16, 44100, 2, AV_CH_LAYOUT_STEREO, 64, tone);
    deliver_audio_frame(small.get());
    int32_t filled = header()->filled_bytes;
    take_event_count(data_event);
    // The resampler cannot grow its buffers for a frame this large.
    FramePtr large = make_frame(AV_SAMPLE_FMT_S16, 44100, 2, AV_CH_LAYOUT_STEREO, 200000, tone);
    testing::internal::CaptureStderr();
    // Allocation is capped at 4096 bytes for this one delivery and restored right after, so later
    // code allocates normally.
    av_max_alloc(4096);
    deliver_audio_frame(large.get());
    av_max_alloc(INT_MAX);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Audio conversion failed"), std::string::npos) << log;
    // The failed conversion must add no bytes and give no signal.
    EXPECT_EQ(header()->filled_bytes, filled);
    EXPECT_EQ(take_event_count(data_event), 0u);
}

TEST_F(AudioOutputTest, ZeroSampleConversionStillSignals) {
    for (AVSampleFormat format : {AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S16}) {
        SCOPED_TRACE(av_get_sample_fmt_name(format));
        prepare_ring(AUDIO_RING_MAPPING_BYTES);
        DecoderPtr decoder = make_decoder(format, 48000, 2, AV_CH_LAYOUT_STEREO);
        set_up(decoder.get(), 48000, 2);
        // filled_bytes set to 40 by hand shows an empty frame adds nothing but still signals once,
        // in both the resampled and the passed-through path.
        header()->filled_bytes = 40;
        FramePtr empty = make_frame(format, 48000, 2, AV_CH_LAYOUT_STEREO, 0, tone);
        deliver_audio_frame(empty.get());
        EXPECT_EQ(header()->filled_bytes, 40);
        EXPECT_EQ(take_event_count(data_event), 1u);
        EXPECT_EQ(audio_output_state.writing.write_offset, 0);
    }
}

// The play mode's table, slot by slot, does what the audio output is for: maps the ring, writes
// the frames into it, reports room by its filling, empties it for a seek and a reset, ends it.
TEST_F(AudioOutputTest, PlayTableFeedsTheRing) {
    // The table is cleared first, so the test sees init_audio_callbacks fill it.
    audio_callbacks = {};
    init_audio_callbacks();
    ASSERT_NE(audio_callbacks.on_audio_stream_opened, nullptr);
    DecoderPtr decoder = make_decoder(AV_SAMPLE_FMT_S16, 48000, 2, AV_CH_LAYOUT_STEREO);
    set_outputs(48000, 2);
    // The ring pointer is cleared so the stream-opened slot must map the ring itself.
    audio_output_state.ring = nullptr;
    // The decoder is packed S16 at the output's rate and count, so the frame below passes through
    // unchanged.
    audio_callbacks.on_audio_stream_opened(nullptr, decoder.get(), 0);
    ASSERT_NE(audio_output_state.ring, nullptr);
    EXPECT_EQ(block->exit_status, 0);

    FramePtr frame = make_frame(AV_SAMPLE_FMT_S16, 48000, 2, AV_CH_LAYOUT_STEREO, 64, tone);
    take_event_count(data_event);
    audio_callbacks.on_audio_frame(frame.get());
    EXPECT_EQ(written(), interleaved_s16(*frame));
    EXPECT_EQ(take_event_count(data_event), 1u);

    EXPECT_EQ(audio_callbacks.audio_has_room(), 1);
    int32_t filled = header()->filled_bytes;
    // Filling the whole area makes the room slot report 0; the real filling is put back
    // afterwards.
    header()->filled_bytes = AUDIO_RING_DATA_BYTES;
    EXPECT_EQ(audio_callbacks.audio_has_room(), 0);
    header()->filled_bytes = filled;

    // The sync-base slot empties the ring as a seek's clear does.
    audio_callbacks.on_audio_sync_base(1000000, 1020000);
    EXPECT_EQ(header()->filled_bytes, 0);
    EXPECT_EQ(header()->pcm_data[0], 0) << "the seek's clearing zeroes the data";

    audio_callbacks.on_audio_frame(frame.get());
    // end_flag is set by hand to see the reset slot clear it, along with the filling and the
    // offset.
    header()->end_flag = 1;
    audio_callbacks.on_audio_reset();
    EXPECT_EQ(header()->filled_bytes, 0);
    EXPECT_EQ(header()->end_flag, 0);
    EXPECT_EQ(audio_output_state.writing.write_offset, 0);

    audio_done = 0;
    // The end slot marks audio_done and the ring's end_flag.
    audio_callbacks.on_audio_end();
    EXPECT_EQ(audio_done.load(), 1);
    EXPECT_EQ(header()->end_flag, 1);
}

TEST_F(AudioOutputTest, ClearZeroesTheWholeDataArea) {
    DecoderPtr decoder = make_decoder(AV_SAMPLE_FMT_S16, 48000, 2, AV_CH_LAYOUT_STEREO);
    set_up(decoder.get(), 48000, 2);
    FramePtr frame = make_frame(AV_SAMPLE_FMT_S16, 48000, 2, AV_CH_LAYOUT_STEREO, 16, tone);
    deliver_audio_frame(frame.get());
    take_event_count(data_event);
    // Clearing empties the ring, zeroes the whole data area, rewinds the offset and signals once;
    // the two arguments play no part in what is checked here.
    clear_audio_ring(123, 456);
    EXPECT_EQ(header()->filled_bytes, 0);
    EXPECT_EQ(audio_output_state.writing.write_offset, 0);
    EXPECT_EQ(take_event_count(data_event), 1u);
    size_t nonzero = 0;
    for (uint8_t byte : header()->pcm_data) nonzero += byte != 0;
    EXPECT_EQ(nonzero, 0u);
    // What follows the clear is held back until the seek is complete, then counted at once.
    deliver_audio_frame(frame.get());
    deliver_audio_frame(frame.get());
    EXPECT_EQ(header()->filled_bytes, 0);
    EXPECT_EQ(take_event_count(data_event), 0u);
    // Announcing counts all held bytes at once with a single signal.
    announce_held_audio();
    EXPECT_EQ(take_event_count(data_event), 1u);
    std::vector<int16_t> twice = interleaved_s16(*frame);
    twice.insert(twice.end(), twice.begin(), twice.end());
    EXPECT_EQ(written(), twice) << "writing goes on from the start";
    // Once announced, writes count at once again.
    deliver_audio_frame(frame.get());
    // Three 16-sample stereo frames are 192 bytes, which is 3 × twice.size(), since twice holds 64
    // samples.
    EXPECT_EQ(header()->filled_bytes, int32_t(3 * twice.size()));
}

// A second pass of the same seek clears again: the first pass's sound is never counted.
TEST_F(AudioOutputTest, SecondClearDropsTheHeldSoundOfTheFirst) {
    DecoderPtr decoder = make_decoder(AV_SAMPLE_FMT_S16, 48000, 2, AV_CH_LAYOUT_STEREO);
    set_up(decoder.get(), 48000, 2);
    FramePtr discarded = make_frame(AV_SAMPLE_FMT_S16, 48000, 2, AV_CH_LAYOUT_STEREO, 64, [](int, int) { return 0.5; });
    FramePtr kept = make_frame(AV_SAMPLE_FMT_S16, 48000, 2, AV_CH_LAYOUT_STEREO, 16, tone);
    // The first clear starts holding, the discarded frame is held, and the second clear must drop
    // it before kept arrives.
    clear_audio_ring(0, 0);
    deliver_audio_frame(discarded.get());
    clear_audio_ring(0, 0);
    deliver_audio_frame(kept.get());
    EXPECT_EQ(header()->filled_bytes, 0);
    announce_held_audio();
    EXPECT_EQ(written(), interleaved_s16(*kept));
    // Without a clear there is nothing to announce.
    take_event_count(data_event);
    // A second announce with no clear before it must signal nothing and leave the data as it is.
    announce_held_audio();
    EXPECT_EQ(take_event_count(data_event), 0u);
    EXPECT_EQ(written(), interleaved_s16(*kept));
}

// A seek whose later pass ends the side instead of delivering (the input ended before the target)
// leaves the ring empty and ended: the sound held from the earlier pass, and the resampler's tail
// of it, are never counted, also when the seek is announced afterwards.
TEST_F(AudioOutputTest, AnEndDuringASeekDropsTheHeldSound) {
    static const struct {
        const char *name;
        int rate;
    } cases[] = {{"resampled", 44100}, {"passed through", 48000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prepare_ring(AUDIO_RING_MAPPING_BYTES);
        DecoderPtr decoder = make_decoder(AV_SAMPLE_FMT_S16, c.rate, 2, AV_CH_LAYOUT_STEREO);
        set_up(decoder.get(), 48000, 2);
        FramePtr frame = make_frame(AV_SAMPLE_FMT_S16, c.rate, 2, AV_CH_LAYOUT_STEREO, 1024, tone);
        // Held sound after a clear, then the side ends before any announce; announcing afterwards
        // must count none of it, and end_flag stays set.
        clear_audio_ring(0, 0);
        deliver_audio_frame(frame.get());
        finish_audio_ring();
        announce_held_audio();
        EXPECT_EQ(header()->filled_bytes, 0);
        EXPECT_EQ(header()->end_flag, 1);
        // Once the seek is over, writes count at once again.
        deliver_audio_frame(frame.get());
        // A later delivery counts at once, so the held state ended with the announce.
        EXPECT_GT(header()->filled_bytes, 0);
    }
}

TEST_F(AudioOutputTest, FinishMarksTheEnd) {
    DecoderPtr decoder = make_decoder(AV_SAMPLE_FMT_S16, 48000, 2, AV_CH_LAYOUT_STEREO);
    set_up(decoder.get(), 48000, 2);
    // Finishing an empty ring marks done and end, signals once and adds no bytes.
    finish_audio_ring();
    EXPECT_EQ(audio_done.load(), 1);
    EXPECT_EQ(header()->end_flag, 1);
    EXPECT_EQ(take_event_count(data_event), 1u);
    EXPECT_EQ(header()->filled_bytes, 0);
}

// The reset empties the resampler into nothing: the tone it held before never reaches the ring,
// which the reset itself leaves untouched and unsignalled. What comes after the seek, in the
// form before it or in another, comes out as it would from a conversion that never saw the
// sound before the reset.
TEST_F(AudioOutputTest, ResetEmptiesTheResamplerWithoutWritingTheRing) {
    struct Case {
        const char *name;
        int rate;     // of the sound before the reset
        Piece after;  // and the form after it
    };
    const Case cases[] = {
        {"resampled", 44100, {AV_SAMPLE_FMT_S16, 44100, 2, AV_CH_LAYOUT_STEREO, 4}},
        {"passed through", 48000, {AV_SAMPLE_FMT_S16, 48000, 2, AV_CH_LAYOUT_STEREO, 4}},
        {"resampled, then passed through", 44100, {AV_SAMPLE_FMT_S16, 48000, 2, AV_CH_LAYOUT_STEREO, 4}},
        {"passed through, then resampled", 48000, {AV_SAMPLE_FMT_S16, 44100, 2, AV_CH_LAYOUT_STEREO, 4}},
        {"resampled, then at another rate", 44100, {AV_SAMPLE_FMT_S16, 32000, 2, AV_CH_LAYOUT_STEREO, 4}},
        {"resampled, then with another channel count", 44100, {AV_SAMPLE_FMT_S16, 44100, 1, AV_CH_LAYOUT_MONO, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prepare_ring(AUDIO_RING_MAPPING_BYTES);
        DecoderPtr decoder = make_decoder(AV_SAMPLE_FMT_S16, c.rate, 2, AV_CH_LAYOUT_STEREO);
        set_up(decoder.get(), 48000, 2);
        // Constant 0.9 before the reset, so any of it reaching the output would differ from a
        // conversion of the later tone alone.
        FramePtr loud = make_frame(AV_SAMPLE_FMT_S16, c.rate, 2, AV_CH_LAYOUT_STEREO, 1024,
                                   [](int, int) { return 0.9; });
        deliver_audio_frame(loud.get());
        // end_flag is set so the test sees the reset clear it.
        header()->end_flag = 1;
        take_event_count(data_event);
        // Snapshot of the data area; the reset must leave every byte as it was and give no signal.
        std::vector<uint8_t> before(header()->pcm_data, header()->pcm_data + AUDIO_RING_DATA_BYTES);
        reset_audio_output();
        EXPECT_EQ(header()->filled_bytes, 0);
        EXPECT_EQ(header()->end_flag, 0);
        EXPECT_EQ(audio_output_state.writing.write_offset, 0);
        EXPECT_EQ(take_event_count(data_event), 0u);
        EXPECT_EQ(std::memcmp(before.data(), header()->pcm_data, AUDIO_RING_DATA_BYTES), 0);
        // Then a seek's clear, frames in the after-reset form, an announce and a finish; the
        // result must equal a fresh conversion of those frames alone.
        clear_audio_ring(0, 0);
        for (int k = 0; k < c.after.frames; k++) deliver_audio_frame(piece_frame(c.after, k).get());
        announce_held_audio();
        finish_audio_ring();
        std::vector<int16_t> out = written();
        std::vector<int16_t> expected = converted_pieces({c.after}, 48000, 2);
        ASSERT_EQ(out.size(), expected.size());
        EXPECT_TRUE(out == expected) << "samples from before the reset came out";
    }
}

struct Decoded {
    AVFormatContext *input = nullptr;
    AVCodecContext *decoder = nullptr;
    int stream_index = -1;
};

// Decodes the file's audio with FFmpeg and delivers every frame, then ends the side, as the
// workers would.
void decode_and_deliver(const std::string &path) {
    AVFormatContext *input = nullptr;
    ASSERT_EQ(avformat_open_input(&input, path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
    int index = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    ASSERT_GE(index, 0);
    AVStream *stream = input->streams[index];
    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    DecoderPtr decoder(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(decoder.get(), stream->codecpar);
    // The decoder gets the stream's time base and parameters before opening, as a decoding worker
    // would set it up.
    decoder->pkt_timebase = stream->time_base;
    ASSERT_EQ(avcodec_open2(decoder.get(), codec, nullptr), 0);
    // The set-up uses the opened decoder's form and the outputs set beforehand with set_outputs.
    setup_audio_output(stream, decoder.get(), 0);
    audio_output_state.writing.write_offset = 0;
    AVPacket *packet = av_packet_alloc();
    FramePtr frame(av_frame_alloc());
    bool reading = true;
    while (reading) {
        // When reading ends, a null packet goes to the decoder so the last pass of the loop
        // receives the frames it still holds.
        reading = av_read_frame(input, packet) >= 0;
        // Packets of other streams are dropped without being sent.
        if (reading && packet->stream_index != index) {
            av_packet_unref(packet);
            continue;
        }
        avcodec_send_packet(decoder.get(), reading ? packet : nullptr);
        av_packet_unref(packet);
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) deliver_audio_frame(frame.get());
    }
    finish_audio_ring();
    av_packet_free(&packet);
    avformat_close_input(&input);
}

TEST_F(AudioOutputTest, ResampledOutputMatchesTheToolsConversion) {
    struct Case {
        const char *name;
        const char *file;
        const char *arguments;
        int rate, channels;
    };
    static const Case cases[] = {
        {"stereo PCM without layout, 44100 to 48000", "tone_stereo_44100.wav",
         "-f lavfi -i sine=f=440:r=44100:d=1 -f lavfi -i sine=f=1000:r=44100:d=1 -filter_complex amerge=inputs=2",
         48000, 2},
        {"stereo PCM down to mono at 22050", "tone_stereo_44100.wav",
         "-f lavfi -i sine=f=440:r=44100:d=1 -f lavfi -i sine=f=1000:r=44100:d=1 -filter_complex amerge=inputs=2",
         22050, 1},
        {"planar float mono AAC up to stereo", "tone_mono_48000.m4a", "-f lavfi -i sine=f=660:r=48000:d=1 -c:a aac",
         44100, 2},
        {"8 kHz mono PCM up to 48000 stereo", "tone_mono_8000.wav", "-f lavfi -i sine=f=440:r=8000:d=1", 48000, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = media_fixture(c.file, c.arguments);
        ASSERT_FALSE(path.empty());
        prepare_ring(AUDIO_RING_MAPPING_BYTES);
        set_outputs(c.rate, c.channels);
        decode_and_deliver(path);
        std::vector<int16_t> ours = written();
        std::vector<int16_t> tool = tool_pcm(path, c.rate, c.channels);
        ASSERT_FALSE(tool.empty());
        // Lengths are compared in frames; the host and the tool may differ by at most one frame,
        // and samples up to the shorter length by at most 2.
        int64_t our_frames = static_cast<int64_t>(ours.size()) / c.channels;
        int64_t tool_frames = static_cast<int64_t>(tool.size()) / c.channels;
        // The resampler's tail is part of the sound.
        EXPECT_LE(std::llabs(our_frames - tool_frames), 1) << our_frames << " vs " << tool_frames;
        size_t compared = std::min(ours.size(), tool.size());
        int worst = 0;
        for (size_t i = 0; i < compared; i++) worst = std::max(worst, std::abs(ours[i] - tool[i]));
        EXPECT_LE(worst, 2);
    }
}

// Sound shorter than the resampler's filter, about 32 samples at the lower of the two rates: the
// resampler alone gives less of it than it takes, or nothing at all, which at the lowest output
// rates is seconds of sound. It keeps its length, the resampler's own samples first; sound long
// enough for the filter is the resampler's alone.
TEST_F(AudioOutputTest, SoundShorterThanTheResamplersFilterKeepsItsLength) {
    struct Case {
        const char *name;
        int in_rate, out_rate;
        int64_t samples;
        bool long_enough;  // for the resampler to give all of it alone
    };
    static const Case cases[] = {
        {"12 s at 1 Hz", 44100, 1, 12 * 44100, false},
        {"12 s at 2 Hz", 44100, 2, 12 * 44100, false},
        {"5 s at 3 Hz", 48000, 3, 5 * 48000, false},
        {"half a millisecond at 48 kHz", 44100, 48000, 22, false},
        {"2 ms of 8 kHz raised to 48 kHz", 8000, 48000, 16, false},
        {"40 s at 1 Hz", 44100, 1, 40 * 44100, true},
        {"a second at 48 kHz", 44100, 48000, 44100, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prepare_ring(AUDIO_RING_MAPPING_BYTES);
        DecoderPtr decoder = make_decoder(AV_SAMPLE_FMT_S16, c.in_rate, 1, AV_CH_LAYOUT_MONO);
        set_up(decoder.get(), c.out_rate, 1);
        // The same sound through a resampler of its own, which shows what the resampler gives alone.
        SwrContext *alone = nullptr;
        // Mono in and out, so only the rate changes between the host's result and the reference.
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        ASSERT_EQ(swr_alloc_set_opts2(&alone, &mono, AV_SAMPLE_FMT_S16, c.out_rate, &mono, AV_SAMPLE_FMT_S16, c.in_rate,
                                      0, nullptr),
                  0);
        ASSERT_EQ(swr_init(alone), 0);
        // 65536 frames per call, well above what 1152 input samples give at any rate here.
        std::vector<int16_t> own(size_t(1) << 16);
        uint8_t *planes[1] = {reinterpret_cast<uint8_t *>(own.data())};
        std::vector<int16_t> resampled;
        int n;
        // Frames of at most 1152 samples continue one sine; the same frames go to the host and to
        // the reference resampler.
        for (int64_t start = 0; start < c.samples; start += 1152) {
            int samples = int(std::min<int64_t>(1152, c.samples - start));
            FramePtr frame = make_frame(AV_SAMPLE_FMT_S16, c.in_rate, 1, AV_CH_LAYOUT_MONO, samples,
                                        [start](int, int i) { return 0.5 * std::sin((start + i) * 0.06); });
            deliver_audio_frame(frame.get());
            n = swr_convert(alone, planes, 1 << 16, const_cast<const uint8_t **>(frame->extended_data), samples);
            resampled.insert(resampled.end(), own.begin(), own.begin() + std::max(n, 0));
        }
        // The reference is drained until it returns nothing, which gives all the resampler alone
        // would give.
        while ((n = swr_convert(alone, planes, 1 << 16, nullptr, 0)) > 0)
            resampled.insert(resampled.end(), own.begin(), own.begin() + n);
        swr_free(&alone);
        finish_audio_ring();
        std::vector<int16_t> out = written();
        // The expected length scales by out/in; e.g. 12 × 44100 samples from 44100 to 1 Hz make 12
        // samples, and 22 samples from 44100 to 48000 make about 23.9.
        double length = double(c.samples) * c.out_rate / c.in_rate;
        EXPECT_NEAR(double(out.size()), length, 1.0) << "the resampler alone gives " << resampled.size();
        if (c.long_enough) EXPECT_EQ(out.size(), resampled.size());
        else EXPECT_LT(double(resampled.size()), length - 1.0) << "the resampler alone gives all of it";
        // The host's output starts with exactly the reference's samples, and anything it adds
        // after them is zeros.
        ASSERT_GE(out.size(), resampled.size());
        EXPECT_TRUE(std::equal(resampled.begin(), resampled.end(), out.begin()));
        EXPECT_TRUE(
            std::all_of(out.begin() + ptrdiff_t(resampled.size()), out.end(), [](int16_t v) { return v == 0; }));
    }
}

// Sound whose rate or channel count changes midway, decoded and delivered as the audio worker
// does: the whole of it reaches the ring as the linear decode gives it, each part at its own pitch,
// and as long as the tool's conversion makes it.
TEST_F(AudioOutputTest, SoundWhoseFormChangesMidwayReachesTheRingWhole) {
    constexpr int RATE = 48000;
    constexpr int CHANNELS = 1;              // the whole sound within pcm_data
    constexpr int64_t MARGIN_US = 250000;    // kept out of the pitch measure at each part's ends
    constexpr int64_t DECODER_FRAME = 1254;  // the longest frame of the fixtures' codecs, at RATE
    for (const ChangingSound &sound : changing_sound_fixtures()) {
        SCOPED_TRACE(sound.name);
        ASSERT_FALSE(sound.path.empty());
        prepare_ring(AUDIO_RING_MAPPING_BYTES);
        set_outputs(RATE, CHANNELS);
        decode_and_deliver(sound.path);
        std::vector<int16_t> ours = written();
        LinearDecode reference;
        // The linear decode is made at the same rate and count as the ring's output.
        ASSERT_TRUE(decode_linearly(sound.path, 64, 48, RATE, CHANNELS, &reference));
        // The ring must equal the linear decode sample for sample.
        EXPECT_EQ(ours.size(), reference.pcm.size());
        EXPECT_TRUE(ours == reference.pcm);
        std::vector<int16_t> tool = tool_pcm(sound.path, RATE, CHANNELS);
        // The tool's conversion may differ in length by up to one decoder frame.
        EXPECT_NEAR(double(ours.size() / CHANNELS), double(tool.size() / CHANNELS), double(DECODER_FRAME));
        int64_t our_frames = int64_t(ours.size()) / CHANNELS;
        auto pitch = [&](int64_t from_us, int64_t to_us) {
            // Microseconds to frame index at 48000; e.g. 250000 µs is frame 12000. The end is
            // capped at the frames actually written.
            int64_t from = from_us * RATE / 1000000;
            int64_t to = std::min<int64_t>(to_us * RATE / 1000000, our_frames);
            if (to <= from) return 0.0;
            return tone_frequency(ours.data() + from * CHANNELS, size_t(to - from), CHANNELS, RATE);
        };
        // The second part ends CHANGING_PART_SECONDS after the change.
        int64_t end_us = sound.change_us + int64_t{CHANGING_PART_SECONDS} * 1000000;
        EXPECT_NEAR(pitch(MARGIN_US, sound.change_us - MARGIN_US), sound.first_hz, 1.0);
        EXPECT_NEAR(pitch(sound.change_us + MARGIN_US, end_us - MARGIN_US), sound.second_hz, 1.0);
    }
}

struct RefusedCase {
    const char *name;
    int out_bits, out_channels, out_rate;
    int decoder_rate;      // the decoder's rate; 0 breaks the resampler's start
    size_t mapping_bytes;  // 0: no mapping at all
    size_t max_alloc;      // allocation limit during the set-up
    const char *message;
};

// Each case changes one thing from a working set-up; EXPECT_EXIT matches the message as a regular
// expression against the dying process's stderr. A mapping one byte short of 1048608 is refused
// with both sizes named.
const RefusedCase refused_cases[] = {
    {"8 bits per sample", 8, 2, 48000, 48000, AUDIO_RING_MAPPING_BYTES, INT_MAX, "must have 16 bits per sample, not 8"},
    {"24 bits per sample", 24, 2, 48000, 48000, AUDIO_RING_MAPPING_BYTES, INT_MAX, "16 bits per sample, not 24"},
    {"no channels", 16, 0, 48000, 48000, AUDIO_RING_MAPPING_BYTES, INT_MAX, "above 0, not 0 and 48000"},
    {"negative channels", 16, -2, 48000, 48000, AUDIO_RING_MAPPING_BYTES, INT_MAX, "above 0, not -2 and 48000"},
    {"no sample rate", 16, 2, 0, 48000, AUDIO_RING_MAPPING_BYTES, INT_MAX, "above 0, not 2 and 0"},
    {"no mapping", 16, 2, 48000, 48000, 0, INT_MAX, "Could not map the audio ring"},
    {"mapping one byte short", 16, 2, 48000, 48000, AUDIO_RING_MAPPING_BYTES - 1, INT_MAX,
     "audio ring holds 1048607 bytes, it needs 1048608"},
    {"resampler that cannot start", 16, 2, 48000, 0, AUDIO_RING_MAPPING_BYTES, INT_MAX,
     "Could not start the audio resampler"},
    {"allocation failure", 16, 2, 44100, 48000, AUDIO_RING_MAPPING_BYTES, 16, "Could not make the audio resampler"},
    {"no conversion buffer", 16, 2, 44100, 48000, AUDIO_RING_MAPPING_BYTES, 200000,
     "Could not allocate the audio conversion buffer"},
    {"more channels than the resampler takes", 16, 100000000, 48000, 48000, AUDIO_RING_MAPPING_BYTES, INT_MAX,
     "Could not make the audio resampler"},
};

class RefusedAudioTest : public AudioOutputTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedAudioTest, EndsWithMessageAndWritesNothing) {
    const RefusedCase &c = GetParam();
    DecoderPtr decoder = make_decoder(AV_SAMPLE_FMT_S16, 48000, 2, AV_CH_LAYOUT_STEREO);
    // The decoder opens at 48000 and only then gets the case's rate, so a rate of 0 reaches the
    // set-up without failing avcodec_open2.
    decoder->sample_rate = c.decoder_rate;
    // A case without a mapping still needs rings to compare against, so a 64-byte ring is made;
    // short mappings get a ring of exactly their size.
    if (c.mapping_bytes != AUDIO_RING_MAPPING_BYTES) prepare_ring(c.mapping_bytes == 0 ? 64 : c.mapping_bytes);
    // The block then names the data event's descriptor, so the set-up is handed a descriptor that
    // is not the ring's mapping.
    if (c.mapping_bytes == 0) block->audio_ring_mapping = static_cast<uint32_t>(data_event);
    set_outputs(c.out_rate, c.out_channels, c.out_bits);
    const SharedMapping &ring = rings.audio_mapping;
    // Snapshot of the whole mapping, header included, to show the refused set-up wrote nothing
    // into it.
    std::vector<uint8_t> before(ring.address, ring.address + ring.bytes);
    // The set-up runs in a child process with the allocation limit, so the limit never reaches
    // this process; the child must exit with status 255 and the case's message.
    EXPECT_EXIT(
        {
            av_max_alloc(c.max_alloc);
            setup_audio_output(nullptr, decoder.get(), 0);
        },
        testing::ExitedWithCode(255), c.message);
    // exit_status is read from the shared block the child wrote to; every refusal sets it to -1.
    EXPECT_EQ(block->exit_status, -1);
    EXPECT_EQ(std::memcmp(before.data(), ring.address, ring.bytes), 0) << "the ring was written";
}

INSTANTIATE_TEST_SUITE_P(Configurations, RefusedAudioTest, testing::ValuesIn(refused_cases),
                         [](const testing::TestParamInfo<RefusedCase> &info) { return case_name(info.param.name); });

}  // namespace
