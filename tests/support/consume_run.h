// A play run of the host on a block that the test has filled and changed itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/parent.h"

// Starts the host on the block as it stands (nothing is filled again, unlike run_play), with the
// block's handle as its one argument, consumes with `consumer` (already initialised) until the
// host ends or timeout_ms pass, when it is killed, and drains the rings. `after_pass`, when set,
// runs after every pass. A host that cannot be started reads as exited with
// PARENT_EXIT_NOT_STARTED.
HostExit consume_run(const ParentBlock &block, HostLaunch launch, PlayConsumer *consumer, int32_t timeout_ms,
                     const std::function<void()> &after_pass = {});
// Consumes the play run of a host already started, as consume_run does after the start.
HostExit consume_child(HostChild *child, PlayConsumer *consumer, int32_t timeout_ms,
                       const std::function<void()> &after_pass = {});
// The probe that the parent runs on the block before a play run of media, its picture saved in
// home; the probe's exit.
HostExit probe_before_play(ParentBlock *block, const std::string &media, const std::string &home,
                           const HostLaunch &launch, int32_t timeout_ms);
// What the parent does before a play run of media: makes the block, runs the probe on it (its
// picture saved in home), makes the rings and fills the play request. False, with a test failure
// saying which step failed, when one does.
bool probe_then_rings(ParentBlock *block, ParentRings *rings, const std::string &media, const std::string &home,
                      const HostLaunch &launch, const RingOptions &ring_options, const PlayRequest &request);
