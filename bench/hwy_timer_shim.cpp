// Preloaded only under valgrind. A static initialiser of libhwy, which Debian's libavcodec pulls
// in, measures its timer with RDTSCP; valgrind cannot run that instruction on CPUs whose CPUID
// does not advertise it and stops before main. FFmpeg never calls the timer, so any value does.
#include <cstdint>

namespace hwy {
namespace platform {
uint64_t TimerResolution() { return 1; }
}  // namespace platform
}  // namespace hwy
