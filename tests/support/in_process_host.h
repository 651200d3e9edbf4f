// The host inside the test process: a control block of the test's own, the host state back at its
// start values and the media opened as the main method opens it, or a scripted input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/control_block.h"
#include "tests/support/scripted_media.h"

// Zeroes test_block and fills what a parent writes for a run.
void prepare_block(DecoderControlBlock &test_block, const std::string &media_path, int mode,
                   const std::string &picture_path = std::string());
// The host state back at its start values: no block, flags clear, nothing opened, the handler
// tables empty, no ring mapped, no stream described. What an earlier test opened is forgotten,
// not closed: a test may have pointed the state at something of its own. Every test starts so
// (tests/support/test_main.cpp).
void reset_host_state();
// Resets the host state, points block at test_block, copies its inputs and disable flags, fills both
// handler tables for its mode and opens its media, as the main method does up to the flow.
void open_test_media(DecoderControlBlock &test_block);

// Opens the script (which must outlive its use) as both inputs for a run of mode whose block,
// test_block, says that video is available, and puts recording handlers into the tables.
void open_scripted_run(DecoderControlBlock &test_block, const std::vector<ScriptedPacket> &script, int mode);
// The script indices of the pictures the recording handlers received.
std::vector<int32_t> recorded_picture_indices();
