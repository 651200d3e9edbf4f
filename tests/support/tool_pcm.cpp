/*
 * Runs the ffmpeg tool as a child through a pipe, asking for raw interleaved 16-bit little-endian
 * samples at the given rate and channel count on standard output, and gathers all it writes; a
 * failed start or a non-zero exit status returns no samples and records a test failure.
 */
#include "tests/support/tool_pcm.h"

#include <gtest/gtest.h>

#include <cstdio>

std::vector<int16_t> tool_pcm(const std::string &path, int32_t rate, int32_t channels) {
    std::string command = "ffmpeg -nostdin -loglevel error -i '" + path + "' -ar " + std::to_string(rate) + " -ac " +
                          std::to_string(channels) + " -f s16le -";
    std::vector<int16_t> samples;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return samples;
    }
    int16_t buffer[4096];
    size_t got;
    while ((got = fread(buffer, sizeof buffer[0], 4096, pipe)) > 0) samples.insert(samples.end(), buffer, buffer + got);
    int status = pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    if (status != 0) samples.clear();
    return samples;
}
