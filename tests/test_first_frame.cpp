// First-frame alignment over scripted inputs with recording handlers: which start it chooses,
// what it delivers, where it leaves the inputs, and how it ends early.
#include <gtest/gtest.h>

#include <optional>

#include "host/first_frame.h"
#include "host/host_state.h"
#include "tests/support/scripted_media.h"

namespace {

struct DecisionCase {
    int64_t audio_us;
    int64_t video_us;
    int32_t seeks;
    int64_t position_us;
};

TEST(FirstFrameDecision, SeeksToTheEarlierTimeBeyondTheLimit) {
    static const DecisionCase cases[] = {
        {0, 0, 0, 0},
        {0, 200000, 0, 0},  // exactly the limit is aligned
        {200000, 0, 0, 0},
        {0, 200001, 1, 0},
        {200001, 0, 1, 0},
        {1000000, 0, 1, 0},
        {-50000, 500000, 1, 0},  // never a negative position
        {500000, -250000, 1, 0},
        {300000, 2000000, 1, 300000},
        {2000000, 500000, 1, 500000},
        {-900000, -700000, 0, 0},
        {INT64_MIN, INT64_MAX, 0, 0},  // the distance wraps to 1
    };
    for (const DecisionCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "audio " << c.audio_us << " video " << c.video_us);
        int64_t position_us = -1;
        EXPECT_EQ(first_frame_seek_position(c.audio_us, c.video_us, &position_us), c.seeks);
        if (c.seeks) {
            EXPECT_EQ(position_us, c.position_us);
        }
    }
}

constexpr int64_t AUDIO_STEP_US = 20000;
constexpr int64_t VIDEO_STEP_US = 40000;

// Two seconds of both streams from their first times.
std::vector<ScriptedPacket> two_streams(int64_t audio_first_us, int64_t video_first_us) {
    return merge_by_time(scripted_run(SCRIPTED_AUDIO, audio_first_us, AUDIO_STEP_US, 100),
                         scripted_run(SCRIPTED_VIDEO, video_first_us, VIDEO_STEP_US, 50));
}

// The pts of the next packet of stream that input gives, or the read error.
int64_t next_packet_of(AVFormatContext *input, int32_t stream) {
    AVPacket *packet = av_packet_alloc();
    int64_t result = 0;
    for (;;) {
        int rc = av_read_frame(input, packet);
        if (rc < 0) {
            result = rc;
            break;
        }
        bool found = packet->stream_index == stream;
        result = packet->pts;
        av_packet_unref(packet);
        if (found) break;
    }
    av_packet_free(&packet);
    return result;
}

class FirstFrameAlignment : public testing::Test {
protected:
    void SetUp() override {
        install_recording_handlers();
        start_log_record();
    }
    void TearDown() override { stop_log_record(); }
};

struct AlignmentCase {
    const char *name;
    int64_t start_offset_us;
    int64_t audio_first_us;  // stream times
    int64_t video_first_us;
    std::optional<int64_t> seek_amount_us;  // the first seek, none for an aligned start
    int64_t play_start_us;                  // the last seek target, relative to the start offset
    int64_t audio_item_us;                  // stream time of the last audio packet delivered
    int64_t picture_us;                     // stream time of the picture delivered
    // The audio stream's own time base, against the video stream's microseconds; the audio
    // times above are then counted in its ticks.
    AVRational audio_time_base = {1, 1000000};
};

TEST_F(FirstFrameAlignment, DeliversOrSeeksByTheFirstTimes) {
    static const AlignmentCase cases[] = {
        {"aligned at the limit", 0, 0, 200000, std::nullopt, 0, 0, 200000},
        {"audio later within the limit", 0, 150000, 0, std::nullopt, 0, 150000, 0},
        {"aligned with a start offset", 1400000, 1400000, 1500000, std::nullopt, 0, 1400000, 1500000},
        {"picture past the limit", 0, 0, 200001, 0, 200001, 220000, 200001},
        {"audio past the limit", 0, 200001, 0, 0, 200001, 200001, 240000},
        {"audio a second after video", 0, 1000000, 0, 0, 1000000, 1000000, 1000000},
        {"negative audio time", 0, -50000, 500000, 0, 500000, 510000, 500000},
        {"audio after a late picture", 0, 900000, 500000, 500000, 900000, 900000, 900000},
        {"picture past the limit with a start offset", 1400000, 1400000, 1600001, 0, 200001, 1620000, 1600001},
        // 88200 ticks of 1/44100 are 2 s, 1 s after the offset, and the picture lies 0.1 s later.
        {"audio on a time base of its own", 1000000, 88200, 2100000, std::nullopt, 0, 88200, 2100000, {1, 44100}},
    };
    for (const AlignmentCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ScriptedPacket> script = two_streams(c.audio_first_us, c.video_first_us);
        open_scripted_media(script);
        start_offset = c.start_offset_us;
        audio_stream->time_base = c.audio_time_base;
        install_recording_handlers();
        start_log_record();

        EXPECT_EQ(align_first_frames(), 0);

        EXPECT_EQ(logged_lines("Settings first frame.\r\n").size(), 1u);
        std::vector<int64_t> amounts = logged_seek_amounts();
        ASSERT_FALSE(handler_record.audio_frames.empty());
        ASSERT_EQ(handler_record.pictures.size(), 1u);
        EXPECT_EQ(handler_record.audio_frames.back().time_us, c.audio_item_us);
        EXPECT_EQ(handler_record.pictures[0].time_us, c.picture_us);
        EXPECT_EQ(handler_record.audio_ends + handler_record.video_ends, 0);
        if (!c.seek_amount_us) {
            EXPECT_TRUE(amounts.empty());
            EXPECT_EQ(handler_record.audio_frames.size(), 1u);
            EXPECT_TRUE(handler_record.audio_sync_bases.empty());
            EXPECT_TRUE(handler_record.video_sync_bases.empty());
            // Both inputs stand just behind the items delivered.
            EXPECT_EQ(next_packet_of(audio_input, SCRIPTED_AUDIO), c.audio_first_us + AUDIO_STEP_US);
            EXPECT_EQ(next_packet_of(video_input, SCRIPTED_VIDEO), c.video_first_us + VIDEO_STEP_US);
        } else {
            ASSERT_FALSE(amounts.empty());
            EXPECT_EQ(amounts[0], *c.seek_amount_us);
            ASSERT_FALSE(handler_record.video_sync_bases.empty());
            ASSERT_FALSE(handler_record.audio_sync_bases.empty());
            EXPECT_EQ(handler_record.video_sync_bases.back().first, c.play_start_us);
            EXPECT_EQ(handler_record.audio_sync_bases.back().first, c.play_start_us);
        }
    }
}

TEST_F(FirstFrameAlignment, EndsEarlyWithoutDeliveringOnAReadFailure) {
    struct EarlyEnd {
        const char *name;
        std::vector<ScriptedPacket> script;
        int32_t audio_eof;
        int32_t video_eof;
        int64_t next_video_read;  // what the video input gives next: untouched inputs give the first entry
    };
    const std::vector<ScriptedPacket> video_only = scripted_run(SCRIPTED_VIDEO, 0, VIDEO_STEP_US, 5);
    std::vector<ScriptedPacket> again_first = two_streams(0, 0);
    again_first.insert(again_first.begin(), {SCRIPTED_AUDIO, 0, AVERROR(EAGAIN)});
    std::vector<ScriptedPacket> error_after_audio = {{SCRIPTED_AUDIO, 0, 0}, {SCRIPTED_VIDEO, 0, AVERROR(EIO)}};
    const EarlyEnd cases[] = {
        {"EAGAIN in the audio search", again_first, 0, 0, AVERROR(EAGAIN)},
        {"no audio packet at all", video_only, 1, 0, 0},
        {"read error in the video search", error_after_audio, 0, 1, AVERROR_EOF},
    };
    for (const EarlyEnd &c : cases) {
        SCOPED_TRACE(c.name);
        open_scripted_media(c.script);
        install_recording_handlers();
        start_log_record();

        EXPECT_EQ(align_first_frames(), 0);

        EXPECT_TRUE(handler_record.audio_frames.empty());
        EXPECT_TRUE(handler_record.pictures.empty());
        EXPECT_TRUE(logged_seek_amounts().empty());
        EXPECT_EQ(audio_eof, c.audio_eof);
        EXPECT_EQ(video_eof, c.video_eof);
        EXPECT_EQ(next_packet_of(video_input, SCRIPTED_VIDEO), c.next_video_read);
    }
}

TEST_F(FirstFrameAlignment, ASideWithoutRoomReadsNothingAndDropsNothing) {
    std::vector<ScriptedPacket> script = two_streams(0, 0);

    // No room for pictures: the audio packet found still starts the audio side.
    open_scripted_media(script);
    install_recording_handlers();
    handler_record.video_room = 0;
    EXPECT_EQ(align_first_frames(), 0);
    ASSERT_EQ(handler_record.audio_frames.size(), 1u);
    EXPECT_EQ(handler_record.audio_frames[0].time_us, 0);
    EXPECT_TRUE(handler_record.pictures.empty());
    EXPECT_EQ(next_packet_of(video_input, SCRIPTED_VIDEO), 0);
    EXPECT_EQ(next_packet_of(audio_input, SCRIPTED_AUDIO), AUDIO_STEP_US);

    // No room for audio: neither input is read.
    open_scripted_media(script);
    install_recording_handlers();
    handler_record.audio_room = 0;
    EXPECT_EQ(align_first_frames(), 0);
    EXPECT_TRUE(handler_record.audio_frames.empty());
    EXPECT_TRUE(handler_record.pictures.empty());
    EXPECT_EQ(next_packet_of(video_input, SCRIPTED_VIDEO), 0);
    EXPECT_EQ(next_packet_of(audio_input, SCRIPTED_AUDIO), 0);
    EXPECT_TRUE(logged_seek_amounts().empty());
}

}  // namespace
