// Where seeks land at the edges of inter-coded files, through the host executable: near the end,
// behind the last key picture, past the end of the input and before the start.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/seek_runs.h"

namespace {

constexpr int64_t MS = 1000;
constexpr int32_t WIDTH = 64;
constexpr int32_t HEIGHT = 48;
constexpr int PICTURE_TOLERANCE = 3;  // levels per byte between two scalers of the same picture

// 100 pictures at 25 per second with three B-pictures between references: the decoder holds the
// last pictures back until the end of the input.
std::string reordered_h264() {
    return media_fixture("outcome_bframes.mkv", "-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 100 "
                                                "-c:v libx264 -bf 3 -g 25 -pix_fmt yuv420p");
}

// Key pictures every second, 3.7 s long; the byte position estimated for 3 s lies behind the last.
std::string transport_stream() {
    return media_fixture("outcome_keys_each_second.ts",
                         "-f lavfi -i testsrc=size=64x48:rate=25:duration=3.7 -f lavfi -i sine=duration=3.7 "
                         "-c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p -c:a mp2");
}

// Without audio a byte seek assumes 180000 bytes per second: far past the end of this file.
std::string silent_transport_stream() {
    return media_fixture("outcome_silent.ts", "-f lavfi -i testsrc=size=64x48:rate=25:duration=4 "
                                              "-c:v libx264 -g 25 -pix_fmt yuv420p");
}

// The last key picture 2 s before the end.
std::string sparse_keys_webm() {
    return media_fixture("outcome_sparse_keys.webm", "-f lavfi -i testsrc=size=64x48:rate=25:duration=4 "
                                                     "-f lavfi -i sine=duration=4 -c:v libvpx -g 50 -b:v 300k "
                                                     "-c:a libvorbis");
}

void expect_picture(const std::string &pixels, const std::string &media, int64_t n) {
    ASSERT_GE(n, 0);
    EXPECT_EQ(differing_bytes(pixels, linear_picture_bgra(media, n, WIDTH, HEIGHT), PICTURE_TOLERANCE), 0u)
        << "not picture " << n;
}

// The probe keeps the picture after the one that the seek synchronised to: the first at or after
// the position, from a linear decode.
TEST(SeekOutcome, ProbeSavesThePictureAfterTheFirstAtThePosition) {
    struct Case {
        const char *name;
        std::string media;
        int64_t position_us;
    };
    const Case cases[] = {
        {"reordered pictures, the last but two", reordered_h264(), 3880 * MS},
        {"reordered pictures, the last", reordered_h264(), 3960 * MS},
        {"byte estimate behind the last key picture", transport_stream(), 3000 * MS},
        {"byte estimate past the end of the file", silent_transport_stream(), 2000 * MS},
        {"time seek within the last key picture's group", sparse_keys_webm(), 3000 * MS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string home = scratch_directory("outcome_probe");
        ProbeOutcome probe = probe_file(c.media, home, c.position_us);
        ASSERT_TRUE(probe.exit.exited);
        EXPECT_EQ(probe.exit.exit_code, 0);
        EXPECT_EQ(probe.results.seek_succeeded, 1);
        std::vector<int64_t> times = linear_picture_times_us(c.media);
        int64_t synchronised = first_picture_at_or_after(times, c.position_us);
        ASSERT_GE(synchronised, 0);
        int64_t kept = synchronised + 1 < int64_t(times.size()) ? synchronised + 1 : synchronised;
        expect_picture(probe.pixels, c.media, kept);
    }
}

// A start position near the end, or behind the last key picture, still plays from the picture at
// the position.
TEST(SeekOutcome, PlayStartsAtThePictureOfTheStartPosition) {
    struct Case {
        const char *name;
        std::string media;
        int64_t position_us;
    };
    const Case cases[] = {
        {"reordered pictures near the end", reordered_h264(), 3920 * MS},
        {"byte estimate behind the last key picture", transport_stream(), 3000 * MS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlayRequest request;
        request.start_position_us = c.position_us;
        ConsumerOptions options;
        options.copy_entry = 0;
        PlayOutcomeRecord run = play_file(c.media, scratch_directory("outcome_play"), request, options);
        ASSERT_TRUE(run.exit.exited);
        EXPECT_EQ(run.exit.exit_code, 0);
        EXPECT_TRUE(run.consumer.video_end_seen);
        ASSERT_FALSE(run.consumer.entries.empty()) << "no picture after the start";
        ASSERT_EQ(run.consumer.picture_copy_index, 0);
        std::string first(run.consumer.picture_copy.begin(), run.consumer.picture_copy.end());
        expect_picture(first, c.media, first_picture_at_or_after(linear_picture_times_us(c.media), c.position_us));
    }
}

// A start 200 ms or more before the file's start plays the file from its first picture and its
// first sound, exactly as a start at 0 does.
TEST(SeekOutcome, StartWellBeforeTheBeginningLosesNothing) {
    std::string media = media_fixture("outcome_aac.mkv", "-f lavfi -i testsrc=size=64x48:rate=25:duration=2 "
                                                         "-f lavfi -i sine=frequency=440:duration=2 "
                                                         "-c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p -c:a aac");
    ConsumerOptions options;
    options.keep_pcm = true;
    options.copy_entry = 0;
    PlayRequest from_zero;
    PlayOutcomeRecord reference = play_file(media, scratch_directory("outcome_from_zero"), from_zero, options);
    ASSERT_EQ(reference.exit.exit_code, 0);
    ASSERT_EQ(reference.consumer.picture_copy_index, 0);
    expect_picture(std::string(reference.consumer.picture_copy.begin(), reference.consumer.picture_copy.end()),
                   media, 0);

    for (int64_t start_us : {-500 * MS, -200 * MS}) {
        SCOPED_TRACE(start_us);
        PlayRequest early;
        early.start_position_us = start_us;
        PlayOutcomeRecord run = play_file(media, scratch_directory("outcome_early"), early, options);
        ASSERT_EQ(run.exit.exit_code, 0);
        ASSERT_EQ(run.consumer.picture_copy_index, 0);
        EXPECT_EQ(run.consumer.picture_copy, reference.consumer.picture_copy);
        EXPECT_EQ(run.consumer.pcm.size(), reference.consumer.pcm.size());
        EXPECT_EQ(first_samples(run.consumer.pcm, early.channels, 4096),
                  first_samples(reference.consumer.pcm, from_zero.channels, 4096));
    }
}

}  // namespace
