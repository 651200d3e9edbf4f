/*
 * Runs the host on a control block for tests and keeps a consumer emptying the rings while it
 * plays. consume_run only starts the child and hands it to consume_child. probe_then_rings makes
 * the block, runs the probe, makes the rings and fills the play request in that order, and stops
 * at the first step that fails. Failures come back as a HostExit or as a gtest failure.
 */
#include "tests/support/consume_run.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/host_run.h"

HostExit consume_child(HostChild *child, PlayConsumer *consumer, int32_t timeout_ms,
                       const std::function<void()> &after_pass) {
    HostExit exit = {};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Polls rather than blocks, so the consumer keeps emptying the rings; at the deadline
    // wait_host with 0 ends the host and takes its exit.
    while (!poll_host(child, &exit)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            exit = wait_host(child, 0);
            break;
        }
        consume_pass(consumer);
        if (after_pass) after_pass();
    }
    // Picks up whatever the host wrote after the last pass.
    drain_consumer(consumer);
    return exit;
}

HostExit consume_run(const ParentBlock &block, HostLaunch launch, PlayConsumer *consumer, int32_t timeout_ms,
                     const std::function<void()> &after_pass) {
    // launch is a copy, so this replaces only its arguments, leaving the block's handle as the one
    // argument.
    launch.arguments = {block_argument(block)};
    HostChild child;
    if (!start_host(launch, &child)) {
        HostExit exit = {};
        exit.exited = true;
        exit.exit_code = PARENT_EXIT_NOT_STARTED;
        return exit;
    }
    return consume_child(&child, consumer, timeout_ms, after_pass);
}

HostExit probe_before_play(ParentBlock *block, const std::string &media, const std::string &home,
                           const HostLaunch &launch, int32_t timeout_ms) {
    ProbeRequest probe;
    probe.media_path = media;
    probe.picture_path = home + "/picture.bmp";
    return run_probe(block, probe, launch, timeout_ms);
}

bool probe_then_rings(ParentBlock *block, ParentRings *rings, const std::string &media, const std::string &home,
                      const HostLaunch &launch, const RingOptions &ring_options, const PlayRequest &request) {
    if (!create_block(block)) {
        ADD_FAILURE() << "no control block";
        return false;
    }
    HostExit probed = probe_before_play(block, media, home, launch, host_run_timeout_ms());
    // A probe that did not exit, or exited non-zero, stops the play from being set up.
    if (!probed.exited || probed.exit_code != 0) {
        ADD_FAILURE() << "the probe ended with " << probed.exit_code << (probed.exited ? "" : " (did not exit)");
        return false;
    }
    if (!create_rings(rings, ring_options)) {
        ADD_FAILURE() << "no rings";
        return false;
    }
    // A copy, so the caller's request stays as given while media_path is set.
    PlayRequest play = request;
    play.media_path = media;
    if (!fill_play_request(block->block, play, *rings)) {
        ADD_FAILURE() << "the play request does not fit the block";
        return false;
    }
    return true;
}
