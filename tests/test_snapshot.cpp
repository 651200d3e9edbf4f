/*
 * Tests save_picture, which writes a decoded frame to the block's picture path as a 54-byte header
 * followed by BGRA rows at the display size held in the host's globals, and marks video_done. Each
 * test points the global block at a fixture-owned control block whose picture path lies in a
 * per-test scratch directory. It then fills the source and display globals through describe,
 * builds a frame, saves it and reads the file back. The cases cover the exact bytes of a small
 * file, scaling to a display size, row layouts, overwriting, unusable paths, size and format
 * changes, and sizes that give no file.
 */
#include "host/snapshot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "host/host_state.h"
#include "host/stream_description.h"
#include "tests/support/fixtures.h"
#include "tests/support/in_process_host.h"
#include "tests/support/scripted_media.h"
#include "tests/support/pictures.h"

namespace {

// Reads four bytes of file starting at at as a little-endian unsigned value. The loop goes from
// the highest byte down and shifts left by 8 each time, so the bytes 10 20 30 40 give 0x40302010.
// at + 3 must lie inside file.
uint32_t le32(const std::string &file, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(file[at + static_cast<size_t>(i)]);
    return value;
}

class Snapshot : public ::testing::Test {
protected:
    // Control block that the global block points to during each test; save_picture reads the
    // picture path from it and updates its source size.
    DecoderControlBlock test_block{};
    std::string directory;
    std::string picture;

    void SetUp() override {
        // One directory per test, named after it, so the failure cases can check that it stays
        // empty.
        directory = scratch_directory(::testing::UnitTest::GetInstance()->current_test_info()->name());
        picture = directory + "/picture.bmp";
        prepare_block(test_block, "unused", MODE_PROBE, picture);
        block = &test_block;
        deinterlace_enabled = 1;
        video_done = 0;
        // Begins a fresh log record; the loops call it again per case so that logged_lines sees
        // only that case's messages.
        start_log_record();
    }
    // Sets the globals that save_picture compares each frame against: the recorded source format
    // and size, the display size it writes at, and the block's source size. picture_width and
    // picture_height follow the source size unless a test overrides them afterwards.
    void describe(int pix_fmt, int width, int height, int display_width, int display_height) {
        src_pix_fmt = pix_fmt;
        src_width = width;
        src_height = height;
        dst_width = display_width;
        dst_height = display_height;
        test_block.source_width = width;
        test_block.source_height = height;
        picture_width = width;
        picture_height = height;
    }
    // BGRA picture whose pixel (x, y) is B = x, G = y, R = 7, A = 255.
    static void paint_bgra(AVFrame *frame) {
        for (int y = 0; y < frame->height; ++y) {
            // Each row is found from its own stride, because tests give line sizes that are longer
            // than width × 4 or negative.
            uint8_t *row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
            for (int x = 0; x < frame->width; ++x) {
                row[4 * x] = static_cast<uint8_t>(x);
                row[4 * x + 1] = static_cast<uint8_t>(y);
                row[4 * x + 2] = 7;
                row[4 * x + 3] = 255;
            }
        }
    }
    // The BGRA bytes of a width × height picture painted by paint_bgra, rows back to back.
    static std::string painted_pixels(int width, int height) {
        std::string pixels;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                pixels += {static_cast<char>(x), static_cast<char>(y), 7, static_cast<char>(255)};
        return pixels;
    }
    // Paints a planar 4:2:0 frame in one colour: luma at full size and both chroma planes at half
    // width and half height rounded up, so a 5 × 3 frame gets 3 × 2 chroma samples.
    static void fill_yuv(AVFrame *frame, uint8_t luma, uint8_t cb, uint8_t cr) {
        for (int y = 0; y < frame->height; ++y)
            std::memset(frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0], luma, frame->width);
        for (int y = 0; y < (frame->height + 1) / 2; ++y) {
            std::memset(frame->data[1] + static_cast<ptrdiff_t>(y) * frame->linesize[1], cb, (frame->width + 1) / 2);
            std::memset(frame->data[2] + static_cast<ptrdiff_t>(y) * frame->linesize[2], cr, (frame->width + 1) / 2);
        }
    }
};

TEST_F(Snapshot, TwoByTwoPictureIsTheSeventyByteFile) {
    describe(AV_PIX_FMT_BGRA, 2, 2, 2, 2);
    AVFrame *frame = make_picture(AV_PIX_FMT_BGRA, 2, 2);
    // Rows of exactly 8 bytes, so the plane itself goes to the file.
    frame->linesize[0] = 8;
    paint_bgra(frame);
    save_picture(frame);
    av_frame_free(&frame);

    const uint8_t header[54] = {0x42, 0x4D, 0x46, 0, 0, 0,    0, 0, 0,    0,    0x36, 0,    0,
                                0,    0x28, 0,    0, 0, 0x02, 0, 0, 0,    0xFE, 0xFF, 0xFF, 0xFF,
                                0x01, 0,    0x20, 0, 0, 0,    0, 0, 0x10, 0,    0,    0};
    // The header is followed by the 16 painted bytes with no padding: 54 + 16 = 70 bytes in all.
    std::string expected(reinterpret_cast<const char *>(header), sizeof header);
    expected += painted_pixels(2, 2);
    EXPECT_EQ(read_file(picture), expected);
    EXPECT_EQ(video_done, 1);
}

TEST_F(Snapshot, SixteenToFifteenSourceIsSavedAtItsDisplaySize) {
    // A 720 × 576 source with sample aspect 16:15 is widened to 720 × 16 / 15 = 768 pixels.
    DisplaySize display = display_size(720, 576, AVRational{16, 15});
    ASSERT_EQ(display.width, 768);
    describe(AV_PIX_FMT_YUV420P, 720, 576, display.width, display.height);
    AVFrame *frame = make_picture(AV_PIX_FMT_YUV420P, 720, 576);
    fill_yuv(frame, 81, 90, 240);  // red in limited range
    save_picture(frame);
    av_frame_free(&frame);

    std::string file = read_file(picture);
    // 54 header bytes plus 4 per display pixel: 54 + 768 × 576 × 4 = 1769526.
    ASSERT_EQ(file.size(), 54u + 768 * 576 * 4);
    EXPECT_EQ(le32(file, 2), 54u + 768 * 576 * 4);
    EXPECT_EQ(le32(file, 18), 768u);
    // Read back as signed: the stored height is -576.
    EXPECT_EQ(static_cast<int32_t>(le32(file, 22)), -576);
    EXPECT_EQ(le32(file, 34), 768u * 576 * 4);
    // First and last pixel of the first row, one in the middle, and the last pixel. In BGRA order,
    // red means B near 0 and R near 255, with opaque alpha.
    for (size_t pixel : {size_t{0}, size_t{767}, size_t{768 * 300 + 400}, size_t{768 * 576 - 1}}) {
        const char *bgra = file.data() + 54 + pixel * 4;
        EXPECT_LT(static_cast<uint8_t>(bgra[0]), 10) << pixel;
        EXPECT_GT(static_cast<uint8_t>(bgra[2]), 245) << pixel;
        EXPECT_EQ(static_cast<uint8_t>(bgra[3]), 255) << pixel;
    }
}

TEST_F(Snapshot, BgraAtDisplaySizeIsWrittenFromItsPlaneWhateverItsRowLayout) {
    constexpr int W = 5, H = 3;
    struct Layout {
        const char *name;
        int linesize;  // multiple of W × 4
        bool upward;   // negative line size: the first row lies last in memory
    };
    const Layout layouts[] = {
        {"exact rows", W * 4, false}, {"longer rows", W * 4 + 12, false}, {"negative line size", W * 4, true}};
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.name);
        describe(AV_PIX_FMT_BGRA, W, H, W, H);
        AVFrame *frame = make_picture(AV_PIX_FMT_BGRA, W, H);
        // The test's own memory, filled with 0xEE, replaces the frame's plane; the padding after
        // each row must not reach the file.
        std::vector<uint8_t> memory(static_cast<size_t>(layout.linesize) * H, 0xEE);
        // With a negative line size, data[0] points at the last row in memory and each following
        // row lies linesize bytes lower.
        uint8_t *first_row = layout.upward ? memory.data() + static_cast<size_t>(layout.linesize) * (H - 1)
                                           : memory.data();
        frame->data[0] = first_row;
        frame->linesize[0] = layout.upward ? -layout.linesize : layout.linesize;
        paint_bgra(frame);
        std::vector<uint8_t> before = memory;
        // Kept so the test can check that save_picture leaves the frame's plane pointer and buffer
        // as it found them.
        AVBufferRef *decoder_buffer = frame->buf[0];

        save_picture(frame);
        EXPECT_EQ(read_file(picture).substr(54), painted_pixels(W, H));
        // The plane is only read: its bytes, the 0xEE padding included, stay as they were.
        EXPECT_EQ(memory, before);
        EXPECT_EQ(frame->data[0], first_row);
        EXPECT_EQ(frame->buf[0], decoder_buffer);
        av_frame_free(&frame);
    }
}

TEST_F(Snapshot, EachSaveReplacesTheWholeFile) {
    {
        // A longer earlier file: the save must truncate it, not just write over its start.
        std::ofstream earlier(picture, std::ios::binary);
        earlier << std::string(5000, 'x');
    }
    describe(AV_PIX_FMT_BGRA, 4, 4, 4, 4);
    AVFrame *frame = make_picture(AV_PIX_FMT_BGRA, 4, 4);
    paint_bgra(frame);
    save_picture(frame);
    std::string first = read_file(picture);
    ASSERT_EQ(first.size(), 54u + 4 * 4 * 4);

    // Every byte of every row becomes 0x33, alpha included. The second save gives the same header
    // and nothing but 0x33, so alpha is copied as it stands.
    std::memset(frame->data[0], 0x33, static_cast<size_t>(frame->linesize[0]) * 4);
    save_picture(frame);
    std::string second = read_file(picture);
    av_frame_free(&frame);
    ASSERT_EQ(second.size(), first.size());
    EXPECT_EQ(second.substr(0, 54), first.substr(0, 54));
    EXPECT_EQ(second.substr(54), std::string(4 * 4 * 4, '\x33'));
}

TEST_F(Snapshot, PathThatCannotNameAFileIsReportedAndTheHandlerStillEnds) {
    struct Case {
        const char *name;
        std::string path;  // written into picture_path; all 260 bytes when it has no NUL there
        int error;
        std::string shown;  // the path as the message shows it; empty: not checked
    };
    std::string missing_folder = directory + "/missing/picture.bmp";
    // Names a file that could be created, but the field holds no NUL behind it.
    std::string unterminated = directory + "/" + std::string(BLOCK_PATH_BYTES - directory.size() - 1, 'p');
    const Case cases[] = {
        {"missing folder", missing_folder, ENOENT, missing_folder},
        {"no NUL in the field", unterminated, ENAMETOOLONG, unterminated},
        // The tests run in the C locale, where a byte above 0x7F is no character.
        {"does not convert", directory + "/\xff.bmp", EILSEQ, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_log_record();
        video_done = 0;
        // Clearing the whole field first keeps the shorter paths NUL-terminated after the copy.
        std::memset(test_block.picture_path, 0, BLOCK_PATH_BYTES);
        std::memcpy(test_block.picture_path, c.path.data(), std::min(c.path.size(), BLOCK_PATH_BYTES));
        describe(AV_PIX_FMT_BGRA, 2, 2, 2, 2);
        AVFrame *frame = make_picture(AV_PIX_FMT_BGRA, 2, 2);
        save_picture(frame);
        av_frame_free(&frame);
        EXPECT_EQ(video_done, 1);
        // The message carries the errno value in parentheses and is spelled as the host writes it.
        std::string message = "Faild(" + std::to_string(c.error) + ") to create file:";
        std::vector<std::string> failures = logged_lines("Faild");
        ASSERT_EQ(failures.size(), 1u);
        // What a failed conversion leaves of the wide path is the runtime's affair.
        if (!c.shown.empty()) EXPECT_EQ(failures[0], message + c.shown + "\n");
        else EXPECT_EQ(failures[0].rfind(message, 0), 0u) << failures[0];
        // No case leaves a file behind, not even an empty one.
        EXPECT_TRUE(std::filesystem::is_empty(directory));
    }
}

TEST_F(Snapshot, SizeChangeIsTakenOverOnceAndThePictureKeepsTheDisplaySize) {
    // Recorded at open with the coded height 56; the pictures are 48 high.
    describe(AV_PIX_FMT_YUV420P, 64, 56, 64, 56);
    // The first save logs 64*56-->64*48 and takes 48 as the source height, so the second finds no
    // change. The display size stays 64 × 56.
    for (int i = 0; i < 2; ++i) {
        AVFrame *frame = make_picture(AV_PIX_FMT_YUV420P, 64, 48);
        fill_yuv(frame, 235, 128, 128);
        save_picture(frame);
        av_frame_free(&frame);
    }
    EXPECT_EQ(logged_lines("Video Codec Size Changed !!! 64*56-->64*48\n").size(), 1u);
    EXPECT_TRUE(logged_lines("Video Format").empty());
    EXPECT_EQ(src_height, 48);
    EXPECT_EQ(test_block.source_height, 48);
    EXPECT_EQ(test_block.source_width, 64);
    EXPECT_EQ(dst_height, 56);
    std::string file = read_file(picture);
    ASSERT_EQ(file.size(), 54u + 64 * 56 * 4);
    // The whole picture is stretched over the display height: every row is white.
    for (int y : {0, 27, 55}) EXPECT_GT(static_cast<uint8_t>(file[54 + (y * 64 + 3) * 4]), 245) << y;
}

TEST_F(Snapshot, CodedSizeAboveThePictureSizeIsNoChange) {
    // Coded 64 × 64, rounded up to whole blocks; the decoder's pictures are 64 × 48.
    describe(AV_PIX_FMT_YUV420P, 64, 64, 64, 48);
    // The frames match picture_height, so the larger coded height of 64 is not counted as a
    // change.
    picture_height = 48;
    // Each height is taken over as the source height. Only 40, which is below the 48 before it, is
    // logged, as 64*48-->64*40.
    for (int height : {48, 48, 40}) {
        AVFrame *frame = make_picture(AV_PIX_FMT_YUV420P, 64, height);
        fill_yuv(frame, 235, 128, 128);
        save_picture(frame);
        av_frame_free(&frame);
        EXPECT_EQ(src_height, height);
        EXPECT_EQ(test_block.source_height, height);
    }
    // Only the picture that is smaller than the ones before is a change.
    EXPECT_EQ(logged_lines("Video Codec Size Changed").size(), 1u);
    EXPECT_EQ(logged_lines("Video Codec Size Changed !!! 64*48-->64*40\n").size(), 1u);
    EXPECT_EQ(test_block.source_width, 64);
}

TEST_F(Snapshot, TallerPictureIsScaledDownWhole) {
    describe(AV_PIX_FMT_YUV420P, 32, 64, 32, 32);
    AVFrame *frame = make_picture(AV_PIX_FMT_YUV420P, 32, 64);
    fill_yuv(frame, 16, 128, 128);
    // Black top half and white bottom half. Saved at 32 × 32, row 2 must come from the black half
    // and row 29 from the white one, so the height is scaled rather than cropped.
    for (int y = 32; y < 64; ++y) std::memset(frame->data[0] + y * frame->linesize[0], 235, 32);
    save_picture(frame);
    av_frame_free(&frame);
    std::string file = read_file(picture);
    ASSERT_EQ(file.size(), 54u + 32 * 32 * 4);
    EXPECT_LT(static_cast<uint8_t>(file[54 + (2 * 32 + 5) * 4]), 10);    // top of the black half
    EXPECT_GT(static_cast<uint8_t>(file[54 + (29 * 32 + 5) * 4]), 245);  // bottom of the white half
}

TEST_F(Snapshot, PictureOfAnotherFormatIsConvertedFromItsOwnPlanes) {
    // Recorded as YUV420P; the picture is GRAY8, whose single plane is all there is to read.
    describe(AV_PIX_FMT_YUV420P, 16, 16, 16, 16);
    AVFrame *frame = make_picture(AV_PIX_FMT_GRAY8, 16, 16);
    for (int y = 0; y < 16; ++y) std::memset(frame->data[0] + y * frame->linesize[0], 200, 16);
    save_picture(frame);
    av_frame_free(&frame);
    // The log shows the two formats as numbers, while the recorded source format stays YUV420P.
    EXPECT_EQ(logged_lines("Video Format Changed !!! 0-->8\n").size(), 1u);
    EXPECT_EQ(src_pix_fmt, AV_PIX_FMT_YUV420P);
    std::string file = read_file(picture);
    ASSERT_EQ(file.size(), 54u + 16 * 16 * 4);
    // Pixel 100 of the 16 × 16 picture: gray 200 must come through in B, G and R to within 2.
    for (int channel = 0; channel < 3; ++channel)
        EXPECT_NEAR(static_cast<uint8_t>(file[54 + 100 * 4 + channel]), 200, 2) << channel;
}

TEST_F(Snapshot, PictureWithoutAConverterEndsTheHandlerWithoutAFile) {
    describe(AV_PIX_FMT_YUV420P, 16, 16, 16, 16);
    AVFrame *frame = make_picture(AV_PIX_FMT_YUV420P, 16, 16);
    // A format with no converter. The save must still mark the video side done and write nothing,
    // whether or not the frame is flagged interlaced.
    frame->format = AV_PIX_FMT_NONE;
    for (int interlaced : {0, 1}) {
        SCOPED_TRACE(interlaced);
        frame->interlaced_frame = interlaced;
        video_done = 0;
        save_picture(frame);
        EXPECT_EQ(video_done, 1);
        EXPECT_FALSE(file_exists(picture));
    }
    av_frame_free(&frame);
}

TEST_F(Snapshot, DisplaySizeBeyondOneBufferGivesNoFile) {
    // Sizes that an extreme sample aspect ratio can give: the picture's bytes do not fit an int
    // (a row of 0x40000001 pixels is 4 bytes once wrapped), or there is no picture at all.
    const struct {
        int32_t width, height;
    } cases[] = {{0x40000001, 2}, {600000000, 2}, {2, 0x40000001}, {46341, 46341}, {0, 16}, {16, -2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        start_log_record();
        video_done = 0;
        describe(AV_PIX_FMT_YUV420P, 16, 16, c.width, c.height);
        AVFrame *frame = make_picture(AV_PIX_FMT_YUV420P, 16, 16);
        save_picture(frame);
        av_frame_free(&frame);
        EXPECT_EQ(video_done, 1);
        EXPECT_FALSE(file_exists(picture));
        // No file and no "Faild" message: these sizes are turned away before any file is created.
        EXPECT_TRUE(logged_lines("Faild").empty());
    }
}

}  // namespace
