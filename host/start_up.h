// The process's entry and its main method. Main thread only.
#pragma once

// Checks the block, fills the handler tables, opens the media and runs the mode's flow.
// Returns 0; does not return after a fatal error.
int run_decoder_host();
