#include "host/fatal_exit.h"

#include <cstdlib>

extern "C" {
#include <libavutil/log.h>
}

#include "host/host_state.h"

void fail_and_exit() {
    if (block) block->exit_status = -1;
    // The system's own text, misspelling included: parents look for it in the log.
    av_log(nullptr, AV_LOG_ERROR, "Faild to exit:%d\n", -1);
    std::exit(-1);
}
