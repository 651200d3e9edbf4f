// The size of the probe's picture as the decoder first makes it known, through the real
// executable.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/consume_run.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"
#include "tools/parent.h"

namespace {

// The MPEG-2 decoder opens with a coded size of 0 × 0, so the first picture of a program stream
// is what makes the size known: that is no change of size and is not reported as one.
TEST(ProbePictureSize, FirstSizeOfAProgramStreamIsNoChange) {
    std::string media = media_fixture("probe_program_stream.mpg",
                                      "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -c:v mpeg2video -f vob");
    std::string home = scratch_directory("probe_program_stream");
    ParentBlock block;
    ASSERT_TRUE(create_block(&block));
    HostExit exit = probe_before_play(&block, media, home, host_launch(home), host_run_timeout_ms());

    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.exit_code, 0);
    EXPECT_EQ(block.block->source_width, 64);
    EXPECT_EQ(block.block->source_height, 48);
    EXPECT_TRUE(std::ifstream(home + "/picture.bmp").good());
    std::string log = read_file(host_log_path(home));
    EXPECT_NE(log.find("Open the file successfully."), std::string::npos) << log;
    EXPECT_EQ(log.find("Size Changed"), std::string::npos) << log;
    release_block(&block);
}

}  // namespace
