// The colours of the pictures the host hands out: every picture is converted in its own matrix and
// range, in the probe's bitmap and in the play run's slots, as the ffmpeg tool converts it; a
// picture that reports neither is converted as BT.601 of the range its format implies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "host/output_picture.h"
#include "host/stream_description.h"
#include "tests/support/case_names.h"
#include "tests/support/fixtures.h"
#include "tests/support/pictures.h"
#include "tests/support/seek_runs.h"
#include "tools/parent.h"

namespace {

constexpr int32_t WIDTH = 160;
constexpr int32_t HEIGHT = 120;
constexpr int32_t PICTURES = 10;
// Ten pictures of a moving test pattern at 25 a second, whose colours cover the whole range.
const std::string PATTERN = "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 10 -g 5 -bf 0 ";

// How far the host's pixels may stray from the tool's: a level on average, two at worst. A picture
// converted in another matrix strays by several levels on average and by tens at worst, one of
// another range by more; the FCC matrix is so close to BT.601 that it strays by 3 at worst.
constexpr double MEAN_TOLERANCE = 1.0;
constexpr int MAX_TOLERANCE = 2;

struct Difference {
    double mean;  // of the colour bytes, alpha left out
    int max;
};

Difference colour_difference(const std::string &a, const std::string &b) {
    EXPECT_EQ(a.size(), b.size());
    Difference difference = {0, 0};
    size_t bytes = 0;
    double sum = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (i % 4 == 3) continue;
        int d = std::abs(static_cast<uint8_t>(a[i]) - static_cast<uint8_t>(b[i]));
        sum += d;
        difference.max = std::max(difference.max, d);
        ++bytes;
    }
    difference.mean = bytes ? sum / static_cast<double>(bytes) : 0;
    return difference;
}

// Pixels the tool's within the tolerances, or, where exact, the tool's bytes themselves.
void expect_tool_colours(const std::string &host, const std::string &tool, bool exact) {
    ASSERT_FALSE(tool.empty());
    Difference difference = colour_difference(host, tool);
    if (exact) {
        EXPECT_TRUE(host == tool) << "mean difference " << difference.mean << ", largest " << difference.max;
    }
    EXPECT_LE(difference.mean, MEAN_TOLERANCE);
    EXPECT_LE(difference.max, MAX_TOLERANCE);
}

// Every picture of media as the tool converts it at width × height, back to back.
std::string tool_pictures(const std::string &media, int32_t width, int32_t height) {
    std::string name = std::filesystem::path(media).filename().string();
    std::string size = std::to_string(width) + ":" + std::to_string(height);
    std::string path = media_fixture(name + "-all-" + std::to_string(width) + "x" + std::to_string(height) + ".bgra",
                                     "-i '" + media + "' -vf scale=" + size +
                                         ":flags=bicubic -pix_fmt bgra -f rawvideo");
    return read_file(path);
}

// Plays the whole of media at its own rate, so that every picture is kept, and checks each one
// against the tool's picture of the same index.
void expect_played_colours(const std::string &media, const std::string &home, int32_t pictures, bool exact) {
    PlayRequest request;
    request.disable_audio = 1;
    ConsumerOptions options;
    options.keep_pictures = true;
    PlayOutcomeRecord run = play_file(media, home, request, options);
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(run.exit.exit_code, 0);
    ASSERT_EQ(run.consumer.pictures.size(), static_cast<size_t>(pictures));
    std::string tool = tool_pictures(media, PLAY_WIDTH, PLAY_HEIGHT);
    size_t picture_bytes = static_cast<size_t>(PLAY_WIDTH) * PLAY_HEIGHT * 4;
    ASSERT_EQ(tool.size(), picture_bytes * pictures);
    for (int32_t n = 0; n < pictures; ++n) {
        SCOPED_TRACE("played picture " + std::to_string(n));
        const std::vector<uint8_t> &bgra = run.consumer.pictures[n].bgra;
        expect_tool_colours(std::string(bgra.begin(), bgra.end()), tool.substr(n * picture_bytes, picture_bytes),
                            exact);
    }
}

struct ColourCase {
    const char *name;
    const char *file;
    const char *encoding;
    // The tool's very bytes: pictures whose description is the one the host has always converted in.
    bool exact;
};

const ColourCase COLOUR_CASES[] = {
    {"untagged H.264", "colour_untagged.mp4", "-c:v libx264 -pix_fmt yuv420p", true},
    {"BT.601 H.264", "colour_bt601.mp4", "-c:v libx264 -pix_fmt yuv420p -colorspace smpte170m", true},
    {"BT.709 H.264", "colour_bt709.mp4", "-c:v libx264 -pix_fmt yuv420p -colorspace bt709", false},
    {"BT.709 H.264 4:4:4", "colour_bt709_444.mkv", "-c:v libx264 -pix_fmt yuv444p -colorspace bt709", false},
    {"BT.709 MPEG-2", "colour_bt709_mpeg2.ts",
     "-c:v mpeg2video -colorspace bt709 -color_primaries bt709 -color_trc bt709", false},
    {"BT.2020 10-bit HEVC", "colour_bt2020.mkv",
     "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p10le -colorspace bt2020nc", false},
    {"FCC H.264", "colour_fcc.mp4", "-c:v libx264 -pix_fmt yuv420p -colorspace fcc", false},
    {"SMPTE 240M H.264", "colour_smpte240m.mp4", "-c:v libx264 -pix_fmt yuv420p -colorspace smpte240m", false},
    // The decoder gives yuv420p pictures that report full range and no matrix.
    {"full-range VP9 without a matrix", "colour_full.webm", "-c:v libvpx-vp9 -pix_fmt yuv420p -color_range pc", false},
    // The decoder gives JPEG-format pictures for full range.
    {"full-range BT.709 H.264", "colour_full_bt709.mp4",
     "-c:v libx264 -pix_fmt yuv420p -color_range pc -colorspace bt709", false},
    {"MJPEG", "colour_mjpeg.avi", "-c:v mjpeg -pix_fmt yuvj420p", true},
    {"RGB H.264", "colour_rgb.mkv", "-c:v libx264rgb -pix_fmt bgr24", true},
};

class PictureColour : public testing::TestWithParam<ColourCase> {};

TEST_P(PictureColour, ProbeAndPlayConvertAsTheToolDoes) {
    const ColourCase &c = GetParam();
    std::string media = media_fixture(c.file, PATTERN + c.encoding);
    ASSERT_FALSE(media.empty());
    std::string home = scratch_directory(case_name(c.name));

    // A probe from the start leaves the second picture.
    ProbeOutcome probe = probe_file(media, home, 0);
    EXPECT_EQ(probe.results.display_width, WIDTH);
    EXPECT_EQ(probe.results.display_height, HEIGHT);
    {
        SCOPED_TRACE("probe's bitmap");
        expect_tool_colours(probe.pixels, linear_picture_bgra(media, 1, WIDTH, HEIGHT), c.exact);
    }
    expect_played_colours(media, home, PICTURES, c.exact);
}

INSTANTIATE_TEST_SUITE_P(Descriptions, PictureColour, testing::ValuesIn(COLOUR_CASES),
                         [](const testing::TestParamInfo<ColourCase> &info) { return case_name(info.param.name); });

// Three pieces of one transport stream, joined where the description changes: untagged, BT.709,
// then BT.601 again, each picking up the time where the one before ended.
std::string description_changing_stream() {
    const std::string piece = PATTERN + "-c:v libx264 -pix_fmt yuv420p -f mpegts ";
    std::string pieces[] = {
        media_fixture("colour_piece_untagged.ts", piece),
        media_fixture("colour_piece_bt709.ts", piece + "-colorspace bt709 -output_ts_offset 0.4"),
        media_fixture("colour_piece_bt601.ts", piece + "-colorspace smpte170m -output_ts_offset 0.8"),
    };
    std::string joined;
    for (const std::string &path : pieces) {
        if (path.empty()) return std::string();
        joined += read_file(path);
    }
    std::string path = scratch_directory("colour_changing_stream") + "/colour_changing.ts";
    std::ofstream(path, std::ios::binary) << joined;
    return path;
}

TEST(PictureColourChange, EveryPictureIsConvertedInItsOwnDescription) {
    std::string media = description_changing_stream();
    ASSERT_FALSE(media.empty());
    std::vector<int64_t> times = linear_picture_times_us(media);
    ASSERT_EQ(times.size(), static_cast<size_t>(3 * PICTURES));

    // A probe in each piece after the first; it leaves the picture after the one at its position.
    for (int64_t position_us : {500000, 900000}) {
        SCOPED_TRACE("probe at " + std::to_string(position_us) + " us");
        int64_t n = first_picture_at_or_after(times, position_us) + 1;
        ASSERT_GT(n, 0);
        ProbeOutcome probe = probe_file(media, scratch_directory("colour_change_probe"), position_us);
        expect_tool_colours(probe.pixels, linear_picture_bgra(media, n, WIDTH, HEIGHT), false);
    }
    expect_played_colours(media, scratch_directory("colour_change_play"), 3 * PICTURES, false);
}

// The description a made picture reports.
struct Tags {
    AVPixelFormat format;
    AVColorSpace matrix;
    AVColorRange range;
};

// A picture made here: a gradient over every plane, so that every matrix and range gives other
// pixels.
AVFrame *gradient_picture(const Tags &tags) {
    AVFrame *frame = make_picture(tags.format, 32, 24);
    if (frame == nullptr) return nullptr;
    const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(tags.format);
    for (int plane = 0; plane < 4 && frame->data[plane]; ++plane) {
        bool chroma = plane == 1 || plane == 2;
        int rows = chroma ? AV_CEIL_RSHIFT(frame->height, descriptor->log2_chroma_h) : frame->height;
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < frame->linesize[plane]; ++x)
                frame->data[plane][y * frame->linesize[plane] + x] = static_cast<uint8_t>(40 + plane * 50 + x * 5 +
                                                                                          y * 3);
        }
    }
    frame->colorspace = tags.matrix;
    frame->color_range = tags.range;
    return frame;
}

std::string converted(SwsContext *converter, const AVFrame *frame) {
    std::string out(static_cast<size_t>(dst_width) * dst_height * 4, '\0');
    convert_output_picture(converter, frame, reinterpret_cast<uint8_t *>(out.data()));
    return out;
}

// The picture converted by a converter of its own, as the probe makes one for every picture.
std::string converted_alone(const Tags &tags) {
    AVFrame *frame = gradient_picture(tags);
    if (frame == nullptr) return std::string();
    SwsContext *converter = make_output_converter(frame->width, frame->height, frame->format);
    EXPECT_NE(converter, nullptr);
    std::string out = converter ? converted(converter, frame) : std::string();
    sws_freeContext(converter);
    av_frame_free(&frame);
    return out;
}

class ConverterColour : public testing::Test {
protected:
    void SetUp() override {
        dst_width = 48;
        dst_height = 36;
    }
};

TEST_F(ConverterColour, OneConverterFollowsEveryChangeOfDescription) {
    struct Step {
        const char *name;
        Tags tags;
        bool as_untagged;  // converts to the pixels of the untagged picture
    };
    const Step steps[] = {
        {"untagged", {AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED}, true},
        {"BT.709", {AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG}, false},
        {"BT.709 full range", {AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG}, false},
        {"BT.2020", {AV_PIX_FMT_YUV420P, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG}, false},
        {"untagged again", {AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED}, true},
        {"full range without a matrix", {AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_JPEG}, false},
        {"BT.601 limited", {AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG}, true},
    };
    // As the play run keeps one converter for all pictures of one geometry.
    SwsContext *converter = make_output_converter(32, 24, AV_PIX_FMT_YUV420P);
    ASSERT_NE(converter, nullptr);
    const std::string untagged = converted_alone(steps[0].tags);
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        AVFrame *frame = gradient_picture(step.tags);
        ASSERT_NE(frame, nullptr);
        std::string alone = converted_alone(step.tags);
        EXPECT_TRUE(converted(converter, frame) == alone);
        EXPECT_EQ(alone == untagged, step.as_untagged);
        av_frame_free(&frame);
    }
    sws_freeContext(converter);
}

TEST_F(ConverterColour, WhatAPictureDoesNotReportKeepsTheConvertersDefault) {
    struct Equivalence {
        const char *name;
        Tags picture;
        Tags same_as;  // converts to the same pixels
        // Converts to other pixels, so that the case tells the two apart; AV_PIX_FMT_NONE: none.
        Tags other_than;
    };
    const Equivalence cases[] = {
        {"a JPEG format without a range is full range",
         {AV_PIX_FMT_YUVJ420P, AVCOL_SPC_BT709, AVCOL_RANGE_UNSPECIFIED},
         {AV_PIX_FMT_YUVJ420P, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG},
         {AV_PIX_FMT_YUVJ420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG}},
        {"a picture without a matrix is BT.601",
         {AV_PIX_FMT_YUV422P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_MPEG},
         {AV_PIX_FMT_YUV422P, AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG},
         {AV_PIX_FMT_YUV422P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG}},
        {"a matrix that is not followed is BT.601",
         {AV_PIX_FMT_YUV420P, AVCOL_SPC_YCGCO, AVCOL_RANGE_MPEG},
         {AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_MPEG},
         {AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE240M, AVCOL_RANGE_MPEG}},
        // Matrix and range describe luma and colour differences: RGB converts as ever.
        {"an RGB picture converts as ever",
         {AV_PIX_FMT_GBRP, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
         {AV_PIX_FMT_GBRP, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED},
         {AV_PIX_FMT_NONE, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED}},
    };
    for (const Equivalence &c : cases) {
        SCOPED_TRACE(c.name);
        std::string picture = converted_alone(c.picture);
        ASSERT_FALSE(picture.empty());
        EXPECT_TRUE(picture == converted_alone(c.same_as));
        if (c.other_than.format != AV_PIX_FMT_NONE) {
            EXPECT_FALSE(picture == converted_alone(c.other_than));
        }
    }
}

}  // namespace
