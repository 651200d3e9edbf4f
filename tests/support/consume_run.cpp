#include "tests/support/consume_run.h"

#include <chrono>

HostExit consume_run(const ParentBlock &block, HostLaunch launch, PlayConsumer *consumer, int32_t timeout_ms,
                     const std::function<void()> &after_pass) {
    launch.arguments = {block_argument(block)};
    HostChild child;
    HostExit exit = {};
    if (!start_host(launch, &child)) {
        exit.exited = true;
        exit.exit_code = PARENT_EXIT_NOT_STARTED;
        return exit;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!poll_host(&child, &exit)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            exit = wait_host(&child, 0);
            break;
        }
        consume_pass(consumer);
        if (after_pass) after_pass();
    }
    drain_consumer(consumer);
    return exit;
}

HostExit probe_before_play(ParentBlock *block, const std::string &media, const std::string &home,
                           const HostLaunch &launch, int32_t timeout_ms) {
    ProbeRequest probe;
    probe.media_path = media;
    probe.picture_path = home + "/picture.bmp";
    return run_probe(block, probe, launch, timeout_ms);
}
