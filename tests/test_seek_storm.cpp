// A storm of seek requests against the real executable while it plays: fixed-seed random targets
// (some negative, some past the end of the video, the last past the end of the file), a consumer
// that now and then stalls. Every request is served, nothing deadlocks, the counter ends at 0,
// and after each seek the first picture and the first PCM sample are those at the target.
//
// The fixture makes both checkable: every picture is a key frame at a multiple of 40 ms, so the
// first picture at or after a target is known exactly, and the left PCM channel is a ramp whose
// value is the time, so the first sample tells where the audio resumed.
#include "tools/parent.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/consume_run.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"

namespace {

constexpr int32_t SEEK_COUNT = 50;
constexpr int64_t FRAME_US = 40000;
constexpr int64_t LAST_PICTURE_US = 7960000;  // 8 s of video at 25 fps
constexpr int64_t AUDIO_END_US = 30000000;
constexpr int64_t PACKET_US = 21333;        // 1024 samples at 48 kHz
constexpr int64_t RAMP_US_PER_STEP = 1000;  // the ramp rises by 1000 per second
constexpr int32_t SAMPLE_RATE = 48000;
constexpr int32_t FRAME_BYTES = 4;  // s16 stereo

std::string fixture() {
    return media_fixture("seek_storm.mkv", "-f lavfi -i testsrc=size=96x64:rate=25:duration=8 "
                                           "-f lavfi -i aevalsrc=exprs='t*1000/32768|0.25':s=48000:d=30:n=1024 "
                                           "-c:v mpeg4 -g 1 -q:v 8 -c:a pcm_s16le");
}

// Targets: within the video mostly, every fifth negative, every seventh past the last picture.
// Past the video the run lives on only while the audio worker waits for ring space, so those
// targets leave several full rings of audio to come. The last target lies past both ends. Each
// request waits a random while after its segment has begun: one to three display entries where
// pictures follow, 10 to 100 ms of PCM past the video.
std::vector<SeekPlan> storm_plan(std::mt19937 *random) {
    std::vector<SeekPlan> plan;
    bool pictures_follow = true;  // the segment before the request, at first the play from 0
    for (int i = 0; i + 1 < SEEK_COUNT; ++i) {
        int64_t target;
        if (i % 7 == 3) {
            target = 8000000 + int64_t((*random)() % 1500000);
        } else if (i % 5 == 1) {
            target = -int64_t((*random)() % 600000);
        } else {
            target = int64_t((*random)() % 7800000);
        }
        if (pictures_follow) {
            plan.push_back(SeekPlan{target, SEEK_AFTER_ENTRIES, 1 + int64_t((*random)() % 3)});
        } else {
            plan.push_back(SeekPlan{target, SEEK_AFTER_PCM_BYTES, 1920 + int64_t((*random)() % 17280)});
        }
        pictures_follow = target <= LAST_PICTURE_US;
    }
    plan.push_back(SeekPlan{AUDIO_END_US + 6000000, pictures_follow ? SEEK_AFTER_ENTRIES : SEEK_AFTER_PCM_BYTES, 1});
    return plan;
}

// What expected_first_picture_us gives when no picture follows the seek.
constexpr int64_t NO_PICTURE = INT64_MIN;

// Slot time of the first picture after a seek to target, on the host's scale: from the target, a
// target before the start being the start; past the last picture but within the file, the last
// picture from the target; NO_PICTURE past the file's end.
int64_t expected_first_picture_us(int64_t target) {
    if (target >= AUDIO_END_US) return NO_PICTURE;
    if (target > LAST_PICTURE_US) return LAST_PICTURE_US - target;
    int64_t from = std::max<int64_t>(target, 0);
    return (FRAME_US - from % FRAME_US) % FRAME_US;
}

// Whether the segment since the last served request has shown what it must before the next
// request may be raised: its first PCM, and its first picture where pictures follow the target.
bool segment_has_begun(const PlayConsumer &consumer, const std::vector<SeekPlan> &plan, size_t raised) {
    if (consumer.seeks_outstanding > 0) return false;
    bool pictures_follow = raised == 0 || expected_first_picture_us(plan[raised - 1].target_us) != NO_PICTURE;
    bool picture_taken = int64_t(consumer.pictures.size()) > consumer.segment_first_picture;
    return consumer.pcm_in_segment >= FRAME_BYTES && (picture_taken || !pictures_follow);
}

// Stream time of the first PCM sample after a seek: the first packet at or after the target, the
// file's first for any target before the start.
void expect_pcm_start(int64_t target, int64_t first_sample_us) {
    if (target >= 0) {
        EXPECT_GE(first_sample_us, target - RAMP_US_PER_STEP);
        EXPECT_LE(first_sample_us, target + PACKET_US + 1000);
    } else {
        EXPECT_LE(first_sample_us, RAMP_US_PER_STEP);
    }
}

int16_t left_sample(const std::vector<uint8_t> &pcm, size_t offset) {
    int16_t value;
    std::memcpy(&value, &pcm[offset], sizeof value);
    return value;
}

TEST(SeekStorm, EveryRequestServedAtItsTarget) {
    std::string media = fixture();
    ASSERT_FALSE(media.empty());
    std::string home = scratch_directory("seek-storm");
    HostLaunch launch = host_launch(home);
    PlayRequest request;
    request.sample_rate = SAMPLE_RATE;
    request.channels = 2;
    ParentBlock block;
    ParentRings rings;
    ASSERT_TRUE(probe_then_rings(&block, &rings, media, home, launch, RingOptions{96, 64, 2, 0, 0}, request));
    std::mt19937 random(20261216);
    ConsumerOptions options;
    options.keep_pcm = true;
    std::vector<SeekPlan> plan = storm_plan(&random);

    PlayConsumer consumer;
    init_consumer(&consumer, block.block, &rings, options);
    // Fifty seeks take longer than one plain run.
    HostExit exit = consume_run(block, launch, &consumer, 2 * host_run_timeout_ms(), [&] {
        // The consumer raises its planned requests as they fall due; each is handed to it only
        // once the segment before it has begun.
        size_t handed = consumer.options.seeks.size();
        if (handed < plan.size() && consumer.next_seek == handed && segment_has_begun(consumer, plan, handed)) {
            consumer.options.seeks.push_back(plan[handed]);
        }
        // Now and then the consumer takes nothing for a while, seek pending or not.
        if (random() % 48 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 140));
    });

    ASSERT_FALSE(exit.timed_out) << "served " << consumer.seeks.size() << " requests before the time-out";
    ASSERT_TRUE(exit.exited) << "signal " << exit.signal;
    EXPECT_EQ(exit.exit_code, 0);
    EXPECT_EQ(block.block->seek_request, 0);
    EXPECT_EQ(consumer.protocol_errors, 0);
    ASSERT_EQ(consumer.seeks.size(), plan.size());

    for (size_t k = 0; k < consumer.seeks.size(); ++k) {
        const SeekRecord &seek = consumer.seeks[k];
        SCOPED_TRACE(testing::Message() << "seek " << k << " to " << seek.target_us);
        EXPECT_TRUE(seek.served);
        EXPECT_EQ(seek.counter_after_raise, 1);
        int32_t segment = int32_t(k) + 1;

        std::vector<int64_t> times;
        for (const ReceivedPicture &picture : consumer.pictures) {
            if (picture.segment == segment) times.push_back(picture.time_us);
        }
        int64_t expected_picture = expected_first_picture_us(seek.target_us);
        if (expected_picture == NO_PICTURE) {
            EXPECT_TRUE(times.empty());
        } else if (times.empty()) {
            ADD_FAILURE() << "no picture after the seek";
        } else {
            EXPECT_EQ(times.front(), expected_picture);
            for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]);
        }

        int64_t begin = seek.pcm_bytes_before;
        int64_t end = k + 1 < consumer.seeks.size() ? consumer.seeks[k + 1].pcm_bytes_before : consumer.pcm_bytes;
        if (seek.target_us >= AUDIO_END_US) {
            EXPECT_EQ(end, begin);
        } else if (end - begin < FRAME_BYTES) {
            ADD_FAILURE() << "no PCM after the seek";
        } else {
            expect_pcm_start(seek.target_us, left_sample(consumer.pcm, size_t(begin)) * RAMP_US_PER_STEP);
        }
    }
    EXPECT_EQ(consumer.pcm_bytes, int64_t(consumer.pcm.size()));
    release_rings(&rings);
    release_block(&block);
}

}  // namespace
