// The description of opened streams: display size, track labels, sample-format bits, the audio
// and video source formats and the block fields that the MODE_PROBE handlers write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "host/host_state.h"
#include "host/stream_description.h"
#include "tests/support/fixtures.h"
#include "tests/support/in_process_host.h"
#include "tests/support/scripted_media.h"

namespace {

// One display-size case: the coded picture size and its sample aspect ratio, with the display size
// that display_size must give back for them.
struct DisplaySizeCase {
    int32_t width, height;
    AVRational sample_aspect_ratio;
    int32_t display_width, display_height;
};

// The expected sizes keep one side and scale the other by the ratio. For example, 720x576 at 16:15
// gives 720*16/15 = 768 wide, and 720x576 at 64:45 gives 1024. When the scaled width would fall
// below the coded width, as with 720x480 at 8:9 (640), the width stays and the height rises to
// 480*9/8 = 540 instead.
const DisplaySizeCase display_size_cases[] = {
    {1919, 1079, {0, 1}, 1919, 1079},
    {1920, 1080, {1, 1}, 1920, 1080},
    {720, 576, {16, 15}, 768, 576},
    {720, 576, {64, 45}, 1024, 576},
    {1440, 1080, {4, 3}, 1920, 1080},
    {719, 576, {16, 15}, 766, 576},
    {720, 480, {8, 9}, 720, 540},
    {720, 480, {10, 11}, 720, 528},
    // An unreduced ratio of 1 with an odd width takes the correcting branch.
    {721, 481, {2, 2}, 721, 480},
    // Just above 1, the even rounding falls below the width: the height is corrected downward.
    {721, 576, {1001, 1000}, 721, 574},
    // A ratio with den 0 counts as absent, whatever num holds.
    {720, 576, {16, 0}, 720, 576},
    {721, 577, {0, 0}, 721, 577},
};

// Every case runs in one test, so SCOPED_TRACE names the size and ratio of whichever case fails.
TEST(DisplaySize, FollowsTheSampleAspectRatioTable) {
    for (const DisplaySizeCase &c : display_size_cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                     std::to_string(c.sample_aspect_ratio.num) + ":" + std::to_string(c.sample_aspect_ratio.den));
        DisplaySize size = display_size(c.width, c.height, c.sample_aspect_ratio);
        EXPECT_EQ(size.width, c.display_width);
        EXPECT_EQ(size.height, c.display_height);
    }
}

// One label case: a decoder name and a zero-based track record index, with the text
// format_track_label should write for them.
struct LabelCase {
    const char *decoder_name;
    int32_t record;
    const char *label;
};

// The expected label is the name up to its first underscore, then " [x", the index plus one and
// "]". The whole label must fit a 32-byte field, so a label longer than 31 characters loses its
// tail, closing bracket and digits included.
const LabelCase label_cases[] = {
    {"pcm_s16le", 0, "pcm [x1]"},
    {"aac", 2, "aac [x3]"},
    {"libopencore_amrnb", 1, "libopencore [x2]"},
    {"mp3", 9, "mp3 [x10]"},
    {"mp3float", 98, "mp3float [x99]"},
    {"_leading", 0, " [x1]"},
    // Too long for the field: cut after 31 characters, the NUL in the last byte.
    {"averyveryveryverylongdecodername", 4, "averyveryveryverylongdecodernam"},
    {"averyveryveryverylongname_x", 10, "averyveryveryverylongname [x11]"},
    {"averyveryveryverylongname_x", 111, "averyveryveryverylongname [x112"},
};

TEST(TrackLabel, TakesTheNameUpToTheFirstUnderscoreAndTheRecordNumber) {
    for (const LabelCase &c : label_cases) {
        SCOPED_TRACE(c.decoder_name);
        // The buffer is the same 32 bytes as the label field, so these cases exercise the cut at
        // 31 characters.
        char label[32];
        // Filling with 0x7f first lets the test tell written bytes from untouched ones, including
        // whether a terminator was written at all.
        std::memset(label, 0x7f, sizeof label);
        format_track_label(label, c.decoder_name, c.record);
        // Requiring a NUL inside the buffer before EXPECT_STREQ keeps strcmp from reading past the
        // 32 bytes when the label is unterminated.
        ASSERT_NE(std::memchr(label, '\0', sizeof label), nullptr);
        EXPECT_STREQ(label, c.label);
        // Nothing behind the NUL is touched.
        for (size_t i = std::strlen(c.label) + 1; i < sizeof label; ++i) EXPECT_EQ(label[i], 0x7f) << i;
    }
}

// Packed and planar forms of one sample type must give the same bit count. The NONE and NB
// markers, and values far outside the enum in both directions, must give 0 rather than fail.
TEST(SampleFormatBits, CoversEveryFormatAndGivesZeroOutsideThem) {
    const struct {
        int32_t format;
        int32_t bits;
    } cases[] = {
        {AV_SAMPLE_FMT_U8, 8},
        {AV_SAMPLE_FMT_S16, 16},
        {AV_SAMPLE_FMT_S32, 32},
        {AV_SAMPLE_FMT_FLT, 32},
        {AV_SAMPLE_FMT_DBL, 64},
        {AV_SAMPLE_FMT_U8P, 8},
        {AV_SAMPLE_FMT_S16P, 16},
        {AV_SAMPLE_FMT_S32P, 32},
        {AV_SAMPLE_FMT_FLTP, 32},
        {AV_SAMPLE_FMT_DBLP, 64},
        {AV_SAMPLE_FMT_S64, 64},
        {AV_SAMPLE_FMT_S64P, 64},
        {AV_SAMPLE_FMT_NONE, 0},
        {AV_SAMPLE_FMT_NB, 0},
        {-1000, 0},
        {1000, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(sample_format_bits(c.format), c.bits) << "format " << c.format;
}

// Builds a bare, unopened codec context carrying only the audio fields that
// read_audio_source_format reads. The caller frees it with avcodec_free_context.
AVCodecContext *audio_context(AVSampleFormat format, int sample_rate, const AVChannelLayout &layout) {
    AVCodecContext *context = avcodec_alloc_context3(nullptr);
    context->sample_fmt = format;
    context->sample_rate = sample_rate;
    // The layout is copied into the context rather than assigned, which is the library's way of
    // setting a channel layout.
    av_channel_layout_copy(&context->ch_layout, &layout);
    return context;
}

// The channel count and the mask are set independently here, so a case can pass a mask whose bits
// do not match the count.
AVChannelLayout native_layout(int channels, uint64_t mask) {
    // Zero-initialising leaves every field not set below at zero, opaque included.
    AVChannelLayout layout = {};
    layout.order = AV_CHANNEL_ORDER_NATIVE;
    layout.nb_channels = channels;
    layout.u.mask = mask;
    return layout;
}

// Gives a layout with a channel count but no channel order, standing in for a decoder that reports
// no layout.
AVChannelLayout unspecified_layout(int channels) {
    AVChannelLayout layout = {};
    layout.order = AV_CHANNEL_ORDER_UNSPEC;
    layout.nb_channels = channels;
    return layout;
}

// The frame bytes are bits/8 times channels. FLTP stereo gives 4*2 = 8, S16 5.1 gives 2*6 = 12,
// and S32 on 9 channels gives 4*9 = 36. The expected channel layout is a 32-bit mask; when the
// decoder gives none, it is the default layout for the channel count.
TEST(AudioSourceFormat, ReadsTheDecoderFormatAndFrameBytes) {
    const struct {
        AVSampleFormat format;
        AVChannelLayout layout;
        int32_t bits, frame_bytes, channel_layout;
    } cases[] = {
        {AV_SAMPLE_FMT_FLTP, native_layout(2, AV_CH_LAYOUT_STEREO), 32, 8, 0x3},
        {AV_SAMPLE_FMT_S16, native_layout(6, AV_CH_LAYOUT_5POINT1), 16, 12, static_cast<int32_t>(AV_CH_LAYOUT_5POINT1)},
        {AV_SAMPLE_FMT_U8, native_layout(1, AV_CH_LAYOUT_MONO), 8, 1, 0x4},
        {AV_SAMPLE_FMT_S64P, native_layout(2, AV_CH_LAYOUT_STEREO), 64, 16, 0x3},
        {AV_SAMPLE_FMT_NONE, native_layout(2, AV_CH_LAYOUT_STEREO), 0, 0, 0x3},
        // No layout from the decoder: the default one for the count.
        {AV_SAMPLE_FMT_S16, unspecified_layout(2), 16, 4, 0x3},
        {AV_SAMPLE_FMT_S16, unspecified_layout(16), 16, 32, static_cast<int32_t>(0x8003f737)},
        // A mask with only high bits counts as none.
        {AV_SAMPLE_FMT_S16, native_layout(1, AV_CH_LOW_FREQUENCY_2), 16, 2, 0x4},
        // High bits beside low ones are dropped.
        {AV_SAMPLE_FMT_S16, native_layout(3, AV_CH_LAYOUT_STEREO | AV_CH_LOW_FREQUENCY_2), 16, 6, 0x3},
        // No default layout exists for 9 channels.
        {AV_SAMPLE_FMT_S32, unspecified_layout(9), 32, 36, 0},
    };
    for (const auto &c : cases) {
        // av_get_sample_fmt_name returns null for AV_SAMPLE_FMT_NONE, hence the fallback text in
        // the trace.
        SCOPED_TRACE(std::string(av_get_sample_fmt_name(c.format) ? av_get_sample_fmt_name(c.format) : "none") + " x" +
                     std::to_string(c.layout.nb_channels));
        AVCodecContext *context = audio_context(c.format, 44100, c.layout);
        // The results land in the host's global in_* variables, not in a return value, so each
        // case reads them straight after the call.
        read_audio_source_format(context);
        EXPECT_EQ(in_sample_fmt, c.format);
        EXPECT_EQ(in_sample_rate, 44100);
        EXPECT_EQ(in_channels, c.layout.nb_channels);
        EXPECT_EQ(in_bits_per_sample, c.bits);
        EXPECT_EQ(in_frame_bytes, c.frame_bytes);
        EXPECT_EQ(in_channel_layout, c.channel_layout);
        avcodec_free_context(&context);
    }
}

// The block is filled with 0x5a bytes, so any field the call does not write reads back as
// 0x5a5a5a5a. That shows the call writes only record 3, without touching the neighbouring records,
// the track count or the record's stream index.
TEST(DescribeAudioTrack, FillsOnlyItsOwnRecordAndLeavesTheStreamIndex) {
    DecoderControlBlock described;
    std::memset(&described, 0x5a, sizeof described);
    // describe_audio_track writes through the global block pointer, which is aimed at this stack
    // block for the test and cleared again at the end so no later test sees a dangling pointer.
    block = &described;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_PCM_S16LE);
    ASSERT_NE(codec, nullptr);
    AVCodecContext *context = audio_context(AV_SAMPLE_FMT_S16, 22050, native_layout(2, AV_CH_LAYOUT_STEREO));
    // Opening with the PCM S16LE decoder gives the context a decoder name, from which the label
    // "pcm [x4]" is built for record index 3.
    ASSERT_GE(avcodec_open2(context, codec, nullptr), 0);

    // No stream is passed, only the opened context and the record index.
    describe_audio_track(nullptr, context, 3);

    const AudioTrackRecord &track = described.audio_tracks[3];
    EXPECT_STREQ(track.label, "pcm [x4]");
    EXPECT_EQ(track.valid, 1);
    EXPECT_EQ(track.sample_fmt, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(track.sample_rate, 22050);
    EXPECT_EQ(track.channels, 2);
    EXPECT_EQ(track.bits_per_sample, 16);
    EXPECT_EQ(track.stream_index, 0x5a5a5a5a);
    // A second block filled the same way is the reference for what untouched records look like.
    DecoderControlBlock untouched;
    std::memset(&untouched, 0x5a, sizeof untouched);
    EXPECT_EQ(std::memcmp(&described.audio_tracks[2], &untouched.audio_tracks[2], sizeof(AudioTrackRecord)), 0);
    EXPECT_EQ(std::memcmp(&described.audio_tracks[4], &untouched.audio_tracks[4], sizeof(AudioTrackRecord)), 0);
    EXPECT_EQ(described.audio_track_count, 0x5a5a5a5a);
    avcodec_free_context(&context);
    block = nullptr;
}

// The display size comes from the visible 720x576 at 64:45, that is 720*64/45 = 1024 by 576. The
// source size is taken from the coded size, which the test makes 592 high to tell it apart. The
// frame rate comes from the stream's r_frame_rate, and the time base goes to the global
// video_time_base.
TEST(DescribeVideoStream, WritesTheSourceFormatIntoTheBlock) {
    DecoderControlBlock described;
    std::memset(&described, 0x5a, sizeof described);
    block = &described;
    AVCodecContext *context = avcodec_alloc_context3(nullptr);
    context->width = 720;
    context->height = 576;
    context->coded_width = 720;
    context->coded_height = 592;
    context->sample_aspect_ratio = {64, 45};
    context->pix_fmt = AV_PIX_FMT_YUV422P;
    AVFormatContext *format = avformat_alloc_context();
    AVStream *stream = avformat_new_stream(format, nullptr);
    stream->r_frame_rate = {30000, 1001};
    stream->time_base = {1, 90000};

    describe_video_stream(stream, context);

    EXPECT_EQ(dst_width, 1024);
    EXPECT_EQ(dst_height, 576);
    EXPECT_EQ(video_time_base.num, 1);
    EXPECT_EQ(video_time_base.den, 90000);
    EXPECT_EQ(described.video_available, 1);
    EXPECT_EQ(described.video_pix_fmt, AV_PIX_FMT_YUV422P);
    EXPECT_EQ(described.display_width, 1024);
    EXPECT_EQ(described.display_height, 576);
    EXPECT_EQ(described.source_width, 720);
    EXPECT_EQ(described.source_height, 592);
    EXPECT_EQ(described.frame_rate_num, 30000);
    EXPECT_EQ(described.frame_rate_den, 1001);
    // Probe completion and the duration keep the fill pattern: describe_video_stream leaves those
    // fields alone.
    EXPECT_EQ(described.probe_complete, 0x5a5a5a5a);
    EXPECT_EQ(described.media_duration, 0x5a5a5a5a5a5a5a5a);
    avcodec_free_context(&context);
    avformat_free_context(format);
    block = nullptr;
}

// The stream's ratio wins only when both its parts are above 0, and it comes back reduced, so 4:2
// becomes 2:1. Otherwise the decoder's ratio comes back unreduced, even when it is 0:1.
TEST(StreamSampleAspectRatio, IsTheStreamsWhereItGivesOneElseTheDecoders) {
    struct RatioCase {
        AVRational stream, decoder, taken;
    };
    const RatioCase cases[] = {
        {{64, 45}, {1, 1}, {64, 45}},
        {{64, 45}, {0, 1}, {64, 45}},
        {{0, 1}, {16, 15}, {16, 15}},
        // The stream's ratio is taken reduced; the decoder's as it stands.
        {{4, 2}, {0, 1}, {2, 1}},
        {{0, 1}, {2, 2}, {2, 2}},
        // A ratio with a part at or below 0 gives none.
        {{-4, 3}, {16, 15}, {16, 15}},
        {{4, 0}, {8, 9}, {8, 9}},
        {{0, 0}, {0, 1}, {0, 1}},
    };
    // One stream and one decoder context serve every case; each case overwrites both ratios before
    // the call.
    AVFormatContext *format = avformat_alloc_context();
    AVStream *stream = avformat_new_stream(format, nullptr);
    AVCodecContext *decoder = avcodec_alloc_context3(nullptr);
    for (const RatioCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.stream.num) + ":" + std::to_string(c.stream.den) + " over " +
                     std::to_string(c.decoder.num) + ":" + std::to_string(c.decoder.den));
        stream->sample_aspect_ratio = c.stream;
        decoder->sample_aspect_ratio = c.decoder;
        AVRational taken = stream_sample_aspect_ratio(stream, decoder);
        EXPECT_EQ(taken.num, c.taken.num);
        EXPECT_EQ(taken.den, c.taken.den);
    }
    avcodec_free_context(&decoder);
    avformat_free_context(format);
}

// 720 × 576 pictures whose own sample aspect ratio is square or 16:15, in a transport stream,
// which gives the stream none of its own.
std::string pal_pictures(const char *name, const char *sample_aspect_ratio) {
    // Two x264-encoded frames of a generated test picture, with the sample aspect ratio set by a
    // filter, so the ratio lives in the coded pictures and not in the container.
    return media_fixture(name, std::string("-f lavfi -i testsrc2=size=720x576:rate=25 -frames:v 2 -vf setsar=") +
                                   sample_aspect_ratio + " -c:v libx264 -preset ultrafast");
}

// The same pictures copied into a container that gives the stream the display aspect ratio
// aspect; null: the one the pictures have.
std::string copied(const char *name, const std::string &source, const char *aspect) {
    // Stream copy keeps the coded pictures as they are, so only the container's aspect setting
    // differs between the copies.
    std::string arguments = "-i '" + source + "' -c copy";
    // With -aspect the muxer stores a display aspect ratio, from which the stream's sample aspect
    // ratio follows. Without it the container keeps what the pictures carry.
    if (aspect != nullptr) arguments += std::string(" -aspect ") + aspect;
    return media_fixture(name, arguments);
}

// A 16:9 display aspect on 720x576 means a 64:45 sample ratio, so 1024x576, whatever the pictures
// themselves carry. A 1:1 display aspect means 4:5, so the width would be 576, below 720; the
// width stays and the height becomes 576*5/4 = 720.
TEST(DescribeVideoStream, TakesTheContainersSampleAspectRatioBeforeTheDecoders) {
    const std::string square = pal_pictures("aspect_square.ts", "1");
    const std::string narrow = pal_pictures("aspect_16_15.ts", "16/15");
    // The fixtures come from an external encoder run, and an empty path means it failed, so the
    // test stops before probing.
    ASSERT_FALSE(square.empty());
    ASSERT_FALSE(narrow.empty());
    struct AspectCase {
        const char *name;
        std::string media;
        int32_t display_width, display_height;
    };
    const AspectCase cases[] = {
        {"square pictures shown at 16:9 by MKV", copied("aspect_square_16_9.mkv", square, "16:9"), 1024, 576},
        {"square pictures shown at 16:9 by MP4", copied("aspect_square_16_9.mp4", square, "16:9"), 1024, 576},
        {"16:15 pictures shown at 16:9 by MKV", copied("aspect_16_15_16_9.mkv", narrow, "16:9"), 1024, 576},
        {"16:15 pictures shown at 16:9 by MP4", copied("aspect_16_15_16_9.mp4", narrow, "16:9"), 1024, 576},
        // A ratio of 4:5: pixels higher than wide raise the picture.
        {"16:15 pictures shown square by MP4", copied("aspect_16_15_1_1.mp4", narrow, "1:1"), 720, 720},
        {"16:15 pictures kept by MKV", copied("aspect_16_15.mkv", narrow, nullptr), 768, 576},
        // The container gives none: the decoder's holds.
        {"16:15 pictures in a transport stream", narrow, 768, 576},
        {"square pictures in a transport stream", square, 720, 576},
    };
    for (const AspectCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.media.empty());
        DecoderControlBlock test_block;
        // Each case gets a fresh block in MODE_PROBE, so the fields checked below are the ones the
        // probe handlers write when the media is opened.
        prepare_block(test_block, c.media, MODE_PROBE);
        start_log_record();
        open_test_media(test_block);
        EXPECT_EQ(test_block.video_available, 1);
        EXPECT_EQ(test_block.display_width, c.display_width);
        EXPECT_EQ(test_block.display_height, c.display_height);
        EXPECT_EQ(test_block.source_width, 720);
        EXPECT_EQ(test_block.source_height, 576);
    }
}

}  // namespace
