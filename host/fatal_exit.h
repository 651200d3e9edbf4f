// The one way out of the process on an error that cannot be recovered from; any thread.
#pragma once

// Writes -1 into exit_status when the block is mapped, logs "Faild to exit:%d\n" and exits with -1.
[[noreturn]] void fail_and_exit();
