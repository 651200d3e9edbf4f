// The main of every test executable: GoogleTest's, with the process put back to its start values
// before every test, so that no test depends on what the tests before it left behind, whatever
// their order and however often they are repeated.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/win32.h"
#include "tests/support/in_process_host.h"

namespace {

struct StartValues : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override {
        reset_host_state();
        platform_hooks = {};
        av_log_set_callback(av_log_default_callback);
        av_log_set_level(AV_LOG_INFO);
    }
};

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    // Owned by the listener list once appended.
    testing::UnitTest::GetInstance()->listeners().Append(new StartValues);
    return RUN_ALL_TESTS();
}
