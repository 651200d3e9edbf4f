// The process's entry, its main method and the fatal exit. Main thread only.
#pragma once

// Checks the block, fills the handler tables, opens the media and runs the mode's flow.
// Returns 0; does not return after a fatal error.
int run_decoder_host();
// Writes -1 into exit_status when the block is mapped, logs "Faild to exit:%d\n" and exits with -1.
[[noreturn]] void fail_and_exit();
