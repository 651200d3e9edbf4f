// The size of the probe's picture as the decoder makes it known, through the real executable:
// only a picture of another size than the pictures before it is a change of size.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/consume_run.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"
#include "tools/parent.h"

namespace {

// One picture of 64 × 48, then pictures of 96 × 64: two streams of JPEG pictures back to back,
// so that the probe's first picture has the size at open and its second another one.
std::string size_changing_stream() {
    std::string first = media_fixture("size_change_first.mjpeg",
                                      "-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 1 -c:v mjpeg -f mjpeg");
    std::string second = media_fixture("size_change_second.mjpeg",
                                       "-f lavfi -i testsrc=size=96x64:rate=25:duration=0.4 -c:v mjpeg -f mjpeg");
    if (first.empty() || second.empty()) return std::string();
    std::string path = scratch_directory("size_change_stream") + "/size_change.mjpeg";
    std::ofstream(path, std::ios::binary) << read_file(first) << read_file(second);
    return path;
}

struct SizeCase {
    const char *name;
    std::string media;
    int32_t source_width;  // after the probe
    int32_t source_height;
    const char *change;  // the size message; null: none
};

TEST(ProbePictureSize, OnlyARealChangeOfSizeIsReported) {
    const SizeCase cases[] = {
        // The MPEG-2 decoder opens with a coded size of 0 × 0: the first picture makes it known.
        {"program stream",
         media_fixture("probe_program_stream.mpg", "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 "
                                                   "-c:v mpeg2video -f vob"),
         64, 48, nullptr},
        // Theora codes 160 × 120 pictures in whole blocks of 16, 160 × 128.
        {"theora",
         media_fixture("probe_theora.ogg", "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v libtheora"), 160,
         120, nullptr},
        {"size changing mid-stream", size_changing_stream(), 96, 64,
         "[ERROR]  Video Codec Size Changed !!! 64*48-->96*64\n"},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.media.empty());
        std::string home = scratch_directory(std::string("probe_size_") + c.name);
        ParentBlock block;
        ASSERT_TRUE(create_block(&block));
        HostExit exit = probe_before_play(&block, c.media, home, host_launch(home), host_run_timeout_ms());

        EXPECT_TRUE(exit.exited);
        EXPECT_EQ(exit.exit_code, 0);
        EXPECT_EQ(block.block->source_width, c.source_width);
        EXPECT_EQ(block.block->source_height, c.source_height);
        EXPECT_TRUE(std::ifstream(home + "/picture.bmp").good());
        std::string log = read_file(host_log_path(home));
        EXPECT_NE(log.find("Open the file successfully."), std::string::npos) << log;
        size_t change = log.find("Size Changed");
        if (c.change == nullptr) {
            EXPECT_EQ(change, std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.change), std::string::npos) << log;
            EXPECT_EQ(log.find("Size Changed", change + 1), std::string::npos) << log;
        }
        release_block(&block);
    }
}

}  // namespace
