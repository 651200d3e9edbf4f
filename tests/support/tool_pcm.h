// The ffmpeg tool's own conversion of a file's audio, to compare the host's output with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The samples of `ffmpeg -i path -ar rate -ac channels -f s16le`, interleaved; empty (and a test
// failure recorded) when the tool fails.
std::vector<int16_t> tool_pcm(const std::string &path, int32_t rate, int32_t channels);
