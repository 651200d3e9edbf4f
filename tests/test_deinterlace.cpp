/*
 * Tests the deinterlacer at three levels: its five-tap filter on single rows, each plane of the
 * planar formats it takes, and refusals that leave every byte alone. It also tests the snapshot
 * path that filters a frame into a caller's buffer. Planes padded with SENTINEL bytes show any
 * write outside a plane, and comb pictures (rows alternating 0 and 255) give outputs known in
 * advance from comb_result. The snapshot fixture sets the host globals (block,
 * deinterlace_enabled, source and destination geometry) that the save functions depend on, so
 * describe has to run before any picture is saved.
 */
#include "host/deinterlace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
}

#include "host/host_state.h"
#include "host/snapshot.h"
#include "host/stream_description.h"
#include "tests/support/fixtures.h"
#include "tests/support/in_process_host.h"
#include "tests/support/scripted_media.h"
#include "tests/support/pictures.h"

namespace {

// Every byte a call must not touch keeps this value, so the checks compare margins and refused
// outputs against it.
constexpr uint8_t SENTINEL = 0xA5;

// Planes with rows longer than the plane and rows below it, all preset to SENTINEL, so that a
// write outside the plane shows.
struct Planes {
    std::vector<uint8_t> bytes[4];
    uint8_t *data[4] = {};
    int linesize[4] = {};

    Planes(int count, const int (&widths)[4], const int (&heights)[4]) {
        for (int p = 0; p < count; ++p) {
            // Eight spare bytes per row and two spare rows per plane; for width 8 and height 8
            // that is a linesize of 16 and 10 rows, 160 bytes.
            linesize[p] = widths[p] + 8;
            bytes[p].assign(static_cast<size_t>(linesize[p]) * (heights[p] + 2), SENTINEL);
            data[p] = bytes[p].data();
        }
    }
    // Indexes the raw bytes rather than the plane, so it can read the padding beyond the width and
    // below the last row.
    uint8_t at(int p, int x, int y) const { return bytes[p][static_cast<size_t>(y) * linesize[p] + x]; }
    void set_row(int p, int y, int width, uint8_t value) {
        std::memset(data[p] + static_cast<size_t>(y) * linesize[p], value, width);
    }
};

int deinterlace(Planes &dst, const Planes &src, int pix_fmt, int width, int height) {
    const uint8_t *const src_data[4] = {src.data[0], src.data[1], src.data[2], src.data[3]};
    return deinterlace_picture(dst.data, dst.linesize, src_data, src.linesize, pix_fmt, width, height);
}

// One odd row in the middle of an 8 × 8 grey picture, given the five source rows centred on it.
struct TapCase {
    const char *name;
    uint8_t above2, above1, centre, below1, below2;
    uint8_t expected;
};

// The expected values follow (-a2 + 4·a1 + 2·c + 4·b1 - b2 + 4) >> 3, clamped to 0..255; the
// weights add up to 8.
const TapCase TAP_CASES[] = {
    {"flat", 100, 100, 100, 100, 100, 100},
    {"ramp", 10, 20, 30, 40, 50, 30},              // (-10 + 80 + 60 + 160 - 50 + 4) >> 3
    {"half rounds up", 0, 0, 2, 0, 0, 1},          // (4 + 4) >> 3
    {"quarter rounds down", 0, 0, 1, 0, 0, 0},     // (2 + 4) >> 3
    {"clamped at 0", 255, 0, 0, 0, 255, 0},        // (-510 + 4) >> 3 = -64
    {"clamped at 255", 0, 255, 255, 255, 0, 255},  // (2550 + 4) >> 3 = 319
    {"comb", 255, 0, 255, 0, 255, 0},              // (4) >> 3
};

TEST(DeinterlacePicture, OddRowIsTheFiveTapFilterOfTheSourceRows) {
    const int widths[4] = {8, 0, 0, 0};
    const int heights[4] = {8, 0, 0, 0};
    for (const TapCase &c : TAP_CASES) {
        SCOPED_TRACE(c.name);
        Planes src(1, widths, heights), dst(1, widths, heights);
        // Fills every row with 77 first, so rows 0, 6 and 7, outside the five taps, hold defined
        // data.
        for (int y = 0; y < 8; ++y) src.set_row(0, y, 8, 77);
        const uint8_t rows[5] = {c.above2, c.above1, c.centre, c.below1, c.below2};
        for (int i = 0; i < 5; ++i) src.set_row(0, 1 + i, 8, rows[i]);
        ASSERT_EQ(deinterlace(dst, src, AV_PIX_FMT_GRAY8, 8, 8), 0);
        // Row 3 is odd and so filtered, and rows 1 to 5 are exactly its five taps.
        for (int x = 0; x < 8; ++x) EXPECT_EQ(dst.at(0, x, 3), c.expected) << "x " << x;
        // Even rows are the top field, copied unchanged.
        for (int y = 0; y < 8; y += 2) EXPECT_EQ(dst.at(0, 0, y), src.at(0, 0, y)) << "row " << y;
    }
}

// Comb planes (even rows 0, odd rows 255) give known rows: row 1 takes row 0 for the row above
// it, the last row repeats itself below, interior odd rows cancel out.
//   row 1: (-0 + 0 + 510 + 0 - 255 + 4) >> 3 = 32;  last: (-255 + 0 + 1275 + 4) >> 3 = 128.
std::vector<uint8_t> comb_result(int height) {
    // Rows left at 0 are the even rows, copied from the top field, and the interior odd rows,
    // where -255 + 0 + 510 + 0 - 255 + 4 shifts down to 0. The height must be even so that its
    // last row is odd.
    std::vector<uint8_t> rows(static_cast<size_t>(height), 0);
    rows[1] = 32;
    rows[static_cast<size_t>(height - 1)] = 128;
    return rows;
}

struct FormatCase {
    const char *name;
    int pix_fmt;
    int planes;
    // The chroma size of an 8 × 8 picture: 4:2:0 halves both sides (4 × 4), 4:2:2 halves the width
    // (4 × 8), 4:1:1 quarters it (2 × 8).
    int chroma_width;  // of an 8 × 8 picture
    int chroma_height;
};

const FormatCase FORMAT_CASES[] = {
    {"yuv420p", AV_PIX_FMT_YUV420P, 3, 4, 4}, {"yuvj420p", AV_PIX_FMT_YUVJ420P, 3, 4, 4},
    {"yuv422p", AV_PIX_FMT_YUV422P, 3, 4, 8}, {"yuvj422p", AV_PIX_FMT_YUVJ422P, 3, 4, 8},
    {"yuv444p", AV_PIX_FMT_YUV444P, 3, 8, 8}, {"yuv411p", AV_PIX_FMT_YUV411P, 3, 2, 8},
    {"gray8", AV_PIX_FMT_GRAY8, 1, 0, 0},
};

TEST(DeinterlacePicture, EachPlaneIsFilteredAtItsOwnSizeAndNothingElseIsWritten) {
    for (const FormatCase &c : FORMAT_CASES) {
        SCOPED_TRACE(c.name);
        const int widths[4] = {8, c.chroma_width, c.chroma_width, 0};
        const int heights[4] = {8, c.chroma_height, c.chroma_height, 0};
        Planes src(c.planes, widths, heights), dst(c.planes, widths, heights);
        for (int p = 0; p < c.planes; ++p)
            for (int y = 0; y < heights[p]; ++y) src.set_row(p, y, widths[p], y % 2 ? 255 : 0);
        ASSERT_EQ(deinterlace(dst, src, c.pix_fmt, 8, 8), 0);
        for (int p = 0; p < c.planes; ++p) {
            std::vector<uint8_t> expected = comb_result(heights[p]);
            // Walks the padding as well as the plane: inside it expects the comb result, outside
            // only SENTINEL.
            for (int y = 0; y < heights[p] + 2; ++y) {
                for (int x = 0; x < dst.linesize[p]; ++x) {
                    bool inside = y < heights[p] && x < widths[p];
                    ASSERT_EQ(dst.at(p, x, y), inside ? expected[static_cast<size_t>(y)] : SENTINEL)
                        << "plane " << p << " x " << x << " y " << y;
                }
            }
        }
    }
}

TEST(DeinterlacePicture, RefusesOtherFormatsAndSizesWithoutWriting) {
    struct Refusal {
        const char *name;
        int pix_fmt;
        int width, height;
    };
    const Refusal refusals[] = {
        {"width 1918", AV_PIX_FMT_YUV420P, 1918, 8},
        {"height 6", AV_PIX_FMT_YUV420P, 8, 6},
        {"width 2", AV_PIX_FMT_GRAY8, 2, 8},
        {"bgra", AV_PIX_FMT_BGRA, 8, 8},
        {"nv12", AV_PIX_FMT_NV12, 8, 8},
        {"yuv420p10", AV_PIX_FMT_YUV420P10LE, 8, 8},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        // Planes four bytes per pixel wide are large enough for every format listed, including
        // bgra, so a write would land in checked bytes rather than out of range.
        const int widths[4] = {r.width * 4, r.width * 4, r.width * 4, 0};
        const int heights[4] = {r.height, r.height, r.height, 0};
        Planes src(3, widths, heights), dst(3, widths, heights);
        // A refusal returns -1 and leaves every byte, inside the plane as well, at SENTINEL.
        EXPECT_EQ(deinterlace(dst, src, r.pix_fmt, r.width, r.height), -1);
        for (int p = 0; p < 3; ++p)
            for (uint8_t byte : dst.bytes[p]) ASSERT_EQ(byte, SENTINEL) << "plane " << p;
    }
}

// The picture handler's use of the deinterlacer, on a 64 × 48 MODE_PROBE set-up of our own.
class SnapshotDeinterlace : public ::testing::Test {
protected:
    DecoderControlBlock test_block{};
    std::string picture;

    // Points the global block at this fixture's own one, switches deinterlacing on and starts
    // recording the log, so the "Deinterlacing failed" lines can be counted.
    void SetUp() override {
        picture = scratch_directory("deinterlace") + "/picture.bmp";
        prepare_block(test_block, "unused", MODE_PROBE, picture);
        block = &test_block;
        deinterlace_enabled = 1;
        start_log_record();
    }
    void describe(int pix_fmt, int width, int height) {
        src_pix_fmt = pix_fmt;
        src_width = dst_width = width;
        src_height = dst_height = height;
    }
    // A grey picture whose rows alternate 0 and 255, as two fields of a still picture would not.
    static AVFrame *comb_picture(int pix_fmt, int width, int height, int interlaced) {
        AVFrame *frame = make_picture(pix_fmt, width, height);
        int row_bytes = av_image_get_linesize(static_cast<AVPixelFormat>(pix_fmt), width, 0);
        for (int y = 0; y < height; ++y)
            std::memset(frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0], y % 2 ? 255 : 0,
                        static_cast<size_t>(row_bytes));
        // Only formats with separate chroma planes get them set to a flat 128. height / 2 rows
        // covers the 4:2:0 chroma used here.
        if (frame->data[1])
            for (int p = 1; p < 3; ++p)
                std::memset(frame->data[p], 128, static_cast<size_t>(frame->linesize[p]) * (height / 2));
        // The mark that decides whether the save deinterlaces, as the test of marked and unmarked
        // pictures shows.
        frame->interlaced_frame = interlaced;
        return frame;
    }
    // Saves the picture, frees it and returns the file written.
    std::string saved(AVFrame *frame) {
        // Removed first, so that a save writing nothing cannot leave the previous file to be read
        // back.
        std::remove(picture.c_str());
        save_picture(frame);
        av_frame_free(&frame);
        return read_file(picture);
    }
};

TEST_F(SnapshotDeinterlace, FramePlanesPointIntoTheBufferAndTheDecoderPlanesStayAsDecoded) {
    describe(AV_PIX_FMT_YUV420P, 64, 48);
    AVFrame *frame = comb_picture(AV_PIX_FMT_YUV420P, 64, 48, 1);
    // A copy of the decoded buffer, used to show afterwards that filtering wrote only into the
    // caller's buffer.
    std::vector<uint8_t> before(frame->buf[0]->data, frame->buf[0]->data + frame->buf[0]->size);

    int bytes = deinterlace_buffer_size(frame);
    // 64 × 48 luma (3072 bytes) plus two 32 × 24 chroma planes (768 each) gives 4608.
    ASSERT_EQ(bytes, 64 * 48 * 3 / 2);
    std::vector<uint8_t> buffer(static_cast<size_t>(bytes));
    deinterlace_frame(frame, buffer.data());

    EXPECT_EQ(frame->data[0], buffer.data());
    EXPECT_EQ(frame->linesize[0], 64);
    // The planes are packed with no padding: U starts at 3072 and V at 3072 + 768 = 3840.
    EXPECT_EQ(frame->data[1], buffer.data() + 64 * 48);
    EXPECT_EQ(frame->linesize[1], 32);
    EXPECT_EQ(frame->data[2], buffer.data() + 64 * 48 + 32 * 24);
    std::vector<uint8_t> expected = comb_result(48);
    // Column 5 of the luma rows follows comb_result(48): row 1 is 32, row 47 is 128, every other
    // row is 0.
    for (int y = 0; y < 48; ++y) EXPECT_EQ(buffer[static_cast<size_t>(y) * 64 + 5], expected[y]) << "row " << y;
    EXPECT_EQ(std::vector<uint8_t>(frame->buf[0]->data, frame->buf[0]->data + frame->buf[0]->size), before);
    EXPECT_EQ(frame->width, 64);
    EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(deinterlace_enabled, 1);
    EXPECT_EQ(logged_lines("Deinterlacing failed\n").size(), 0u);
    av_frame_free(&frame);
}

TEST_F(SnapshotDeinterlace, SavedPictureIsDeinterlacedOnlyWhenMarkedInterlaced) {
    describe(AV_PIX_FMT_YUV420P, 64, 48);
    AVFrame *interlaced = comb_picture(AV_PIX_FMT_YUV420P, 64, 48, 1);
    AVFrame *progressive = comb_picture(AV_PIX_FMT_YUV420P, 64, 48, 0);
    std::string deinterlaced_file = saved(interlaced);
    std::string progressive_file = saved(progressive);
    deinterlace_enabled = 0;
    // Deinterlacing switched off, so a marked picture should be saved exactly like the progressive
    // one, as checked below.
    std::string undeinterlaced_file = saved(comb_picture(AV_PIX_FMT_YUV420P, 64, 48, 1));
    deinterlace_enabled = 1;

    // A 54-byte header plus four bytes for each of 64 × 48 pixels, 12342 bytes in all.
    ASSERT_EQ(deinterlaced_file.size(), 54u + 64 * 48 * 4);
    EXPECT_EQ(progressive_file, undeinterlaced_file);
    EXPECT_NE(deinterlaced_file, progressive_file);
    // The filtered interior odd rows turn black: row 5 of the deinterlaced file is dark, while the
    // same row of the progressive picture is white.
    auto blue_at = [](const std::string &file, int y) { return static_cast<uint8_t>(file[54 + (y * 64 + 10) * 4]); };
    EXPECT_LT(blue_at(deinterlaced_file, 5), 40);
    EXPECT_GT(blue_at(progressive_file, 5), 200);
    EXPECT_EQ(logged_lines("Deinterlacing failed\n").size(), 0u);
}

TEST_F(SnapshotDeinterlace, UnsupportedPictureSwitchesDeinterlacingOffOnceAndIsSavedAsDecoded) {
    struct Case {
        const char *name;
        int pix_fmt;
        int width;
    };
    // Both are refused by deinterlace_picture itself: a width of 1918 and a packed format.
    const Case cases[] = {{"width 1918", AV_PIX_FMT_YUV420P, 1918}, {"bgra", AV_PIX_FMT_BGRA, 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_log_record();
        deinterlace_enabled = 1;
        describe(c.pix_fmt, c.width, 8);
        AVFrame *first = comb_picture(c.pix_fmt, c.width, 8, 1);
        // Kept so the test can show that a failed attempt leaves the frame's planes pointing at
        // the decoded data.
        uint8_t *decoded = first->data[0];
        save_picture(first);
        EXPECT_EQ(first->data[0], decoded);
        av_frame_free(&first);
        std::string first_file = read_file(picture);
        // The first failure switches deinterlacing off. The second save therefore does not try
        // again, and the failure is logged only once.
        EXPECT_EQ(deinterlace_enabled, 0);
        std::string second_file = saved(comb_picture(c.pix_fmt, c.width, 8, 1));
        EXPECT_EQ(logged_lines("Deinterlacing failed\n").size(), 1u);

        // The reference saved with deinterlacing off from the start; both earlier files must equal
        // it, so the failed attempt saved the picture as decoded.
        deinterlace_enabled = 0;
        std::string as_decoded = saved(comb_picture(c.pix_fmt, c.width, 8, 1));
        ASSERT_EQ(first_file.size(), 54u + static_cast<size_t>(c.width) * 8 * 4);
        EXPECT_EQ(first_file, as_decoded);
        EXPECT_EQ(second_file, as_decoded);
    }
}

}  // namespace
