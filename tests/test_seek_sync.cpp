#include "host/seek_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "host/decode.h"
#include "host/host_state.h"
#include "tests/support/fixtures.h"
#include "tests/support/in_process_host.h"
#include "tests/support/scripted_media.h"
#include "tests/support/seek_runs.h"

namespace {

TEST(ByteSeekPosition, WholeSecondsTimesTheAudioByteRate) {
    struct Case {
        int64_t amount_us;
        int64_t bit_rate;
        int64_t expected;
    };
    const Case cases[] = {
        {2999999, 128001, 32000},  // 16000.125 × 2 = 32000.25
        {2999999, 0, 360000},      // no bit rate: 180000 bytes per second
        {999999, 128001, 0},       // below one second
        {999999, 0, 0},
        {-2999999, 0, -360000},  // the seconds truncate toward zero
        {-2999999, 128001, -32000},
        {INT64_MAX, INT64_MAX, INT64_MAX},  // beyond the 64-bit range: saturated, not undefined
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.amount_us) + " µs at " + std::to_string(c.bit_rate));
        EXPECT_EQ(byte_seek_position(c.amount_us, c.bit_rate), c.expected);
    }
}

TEST(RetryPosition, TwoSecondsAndTheOvershootBeforeTheTarget) {
    struct Case {
        int64_t amount_us, overshoot_us, expected;
    };
    const Case cases[] = {
        {10000000, 10500000, 7500000},  // 2 × 9 s − 10.5 s
        {10000000, 20000000, 0},        // below 0
        {10000000, 18000000, 0},        // exactly 0
        {10000000, 10200000, 7800000},
        {1000000, 1200000, 0},
        {500000, INT64_MAX, 0},                                 // far below the range
        {INT64_MAX - 1000000, INT64_MAX, INT64_MAX - 4000000},  // near the top of the range
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.amount_us) + " overshot to " + std::to_string(c.overshoot_us));
        EXPECT_EQ(retry_position(c.amount_us, c.overshoot_us), c.expected);
    }
}

using Bases = std::vector<std::pair<int64_t, int64_t>>;  // (target, item time) per call

// Times of the pictures delivered, in the stream's own ticks.
std::vector<int64_t> picture_times() {
    std::vector<int64_t> times;
    for (const DeliveredItem &item : handler_record.pictures) times.push_back(item.time_us);
    return times;
}

class SeekSync : public ::testing::Test {
protected:
    DecoderControlBlock test_block{};

    // Opens the file as a MODE_PROBE run does, then puts recording handlers into the tables.
    void open(const std::string &path) {
        prepare_block(test_block, path, MODE_PROBE);
        open_test_media(test_block);
        install_recording_handlers();
        start_log_record();
    }
    static void rewind(AVFormatContext *input, AVCodecContext *decoder) {
        ASSERT_GE(avformat_seek_file(input, -1, INT64_MIN, 0, INT64_MAX, 0), 0);
        flush_decoder(decoder);
        install_recording_handlers();
    }
};

// Pictures 250000 µs apart, every one a key picture.
std::string sparse_video() {
    return media_fixture("seek_video_4fps.mkv", "-f lavfi -i testsrc=size=64x48:rate=4:duration=4 -c:v ffv1 -g 1");
}

struct ThresholdCase {
    int64_t target;
    int64_t result;  // 0: synchronised, else the overshoot time
};
// The first item after these targets lies at 250000 µs.
const ThresholdCase THRESHOLD_CASES[] = {
    {50000, 250000},  // exactly 200000 µs behind: an overshoot
    {50001, 0},       // 199999 µs behind: synchronised
    {250000, 0},
};

TEST_F(SeekSync, PictureTwoHundredMillisecondsBehindTheTargetIsAnOvershoot) {
    open(sparse_video());
    for (const ThresholdCase &c : THRESHOLD_CASES) {
        SCOPED_TRACE(c.target);
        rewind(video_input, video_decoder);
        EXPECT_EQ(sync_video_to(c.target, false), c.result);
        if (c.result) {
            EXPECT_TRUE(handler_record.video_sync_bases.empty());
            EXPECT_TRUE(handler_record.pictures.empty());
        } else {
            EXPECT_EQ(handler_record.video_sync_bases, (Bases{{c.target, 250000}}));
            EXPECT_EQ(picture_times(), (std::vector<int64_t>{250}));  // in the container's milliseconds
        }
        EXPECT_EQ(handler_record.video_ends, 0);
    }
}

TEST_F(SeekSync, AudioPacketTwoHundredMillisecondsBehindTheTargetIsAnOvershoot) {
    open(media_fixture("seek_tone_250ms.mka",
                       "-f lavfi -i sine=duration=2:sample_rate=8000:samples_per_frame=2000 -c:a pcm_s16le"));
    for (const ThresholdCase &c : THRESHOLD_CASES) {
        SCOPED_TRACE(c.target);
        rewind(audio_input, audio_decoder);
        int64_t time_us = 0;
        EXPECT_EQ(sync_audio_to(c.target, true, &time_us), c.result ? AUDIO_OVERSHOOT : AUDIO_SYNCHRONISED);
        if (c.result) {
            EXPECT_EQ(time_us, c.result);
            EXPECT_TRUE(handler_record.audio_sync_bases.empty());
            EXPECT_TRUE(handler_record.audio_frames.empty());
        } else {
            EXPECT_EQ(handler_record.audio_sync_bases, (Bases{{c.target, 250000}}));
            EXPECT_EQ(handler_record.audio_frames.size(), 1u);  // the one packet at the target, decoded whole
        }
    }
}

TEST_F(SeekSync, OvershootRetriesFromEarlierThenRestartsAtTheTimeFound) {
    open(sparse_video());
    // 3.05 s lies 200000 µs before the picture at 3.25 s: the second pass starts at
    // 2 × (3.05 s − 1 s) − 3.25 s = 0.85 s with the same target, overshoots again and restarts
    // at 3.25 s.
    EXPECT_EQ(seek_and_sync(3050000, 3050000), 0);
    EXPECT_EQ(logged_lines("Settings file progress"),
              (std::vector<std::string>{"Settings file progress, amount=3050000 syncPos=3050000......\r\n",
                                        "Settings file progress, amount=850000 syncPos=3050000......\r\n",
                                        "Settings file progress, amount=3250000 syncPos=3250000......\r\n"}));
    EXPECT_EQ(
        logged_lines("Check end"),
        (std::vector<std::string>{"Check end, pts=3250000\r\n", "Check end, pts=3250000\r\n", "Check end, pts=0\r\n"}));
    EXPECT_EQ(handler_record.video_sync_bases, (Bases{{3250000, 3250000}}));
    EXPECT_EQ(picture_times(), (std::vector<int64_t>{3250}));
}

TEST_F(SeekSync, TargetBeforeTheStartIsTheStart) {
    open(sparse_video());
    // The first picture, at 0, lies 300000 µs after the target: the start, which the target asks
    // for. It is delivered at once, timed from the start.
    EXPECT_EQ(seek_and_sync(-300000, -300000), 0);
    EXPECT_EQ(logged_lines("Settings file progress"),
              std::vector<std::string>{"Settings file progress, amount=0 syncPos=0......\r\n"});
    EXPECT_EQ(logged_lines("Check end"), (std::vector<std::string>{"Check end, pts=0\r\n"}));
    EXPECT_EQ(handler_record.video_sync_bases, (Bases{{0, 0}}));
    EXPECT_EQ(picture_times(), (std::vector<int64_t>{0}));
}

TEST_F(SeekSync, AudioOvershootLeavesTheVideoUnsynchronisedInThatPass) {
    // Audio packets of 500000 µs, pictures every 100000 µs.
    open(media_fixture("seek_av.mkv", "-f lavfi -i testsrc=size=64x48:rate=10:duration=2 "
                                      "-f lavfi -i sine=duration=2:sample_rate=8000:samples_per_frame=4000 "
                                      "-c:v ffv1 -g 1 -c:a pcm_s16le"));
    ASSERT_EQ(no_audio, 0);
    ASSERT_EQ(no_video, 0);
    // The audio packet at 500000 µs overshoots 300000 µs in the first two passes; the video side
    // would have delivered its picture at 300000 µs if it had been synchronised there.
    EXPECT_EQ(seek_and_sync(300000, 300000), 0);
    EXPECT_EQ(logged_lines("Settings file progress"),
              (std::vector<std::string>{"Settings file progress, amount=300000 syncPos=300000......\r\n",
                                        "Settings file progress, amount=0 syncPos=300000......\r\n",
                                        "Settings file progress, amount=500000 syncPos=500000......\r\n"}));
    EXPECT_EQ(handler_record.audio_sync_bases, (Bases{{500000, 500000}}));
    EXPECT_EQ(handler_record.video_sync_bases, (Bases{{500000, 500000}}));
    EXPECT_EQ(picture_times(), (std::vector<int64_t>{500}));
    EXPECT_EQ(handler_record.audio_frames.size(), 1u);
}

TEST_F(SeekSync, FailedTimeSeekSwitchesTheRunToByteSeeking) {
    // This demuxer refuses every time seek after the start but seeks by bytes.
    open(media_fixture("seek_tone.vag", "-f lavfi -i sine=duration=2 -ac 2"));
    ASSERT_EQ(seek_by_bytes, 0);
    ASSERT_EQ(no_video, 1);
    ASSERT_NE(audio_input->bit_rate, 0);
    EXPECT_EQ(seek_and_sync(1500000, 1500000), 0);
    EXPECT_EQ(seek_by_bytes, 1);
    // The byte seek, then the synchronisation to the target as after a time seek.
    EXPECT_EQ(logged_lines("Check the audio and video are synchronized"),
              std::vector<std::string>{"Check the audio and video are synchronized, position=1500000......\r\n"});
    EXPECT_TRUE(logged_lines("Faild").empty());
}

TEST_F(SeekSync, OnceByBytesEverySeekIsByBytes) {
    open(media_fixture("seek_tone.wav", "-f lavfi -i sine=duration=3:sample_rate=8000"));
    ASSERT_EQ(seek_by_bytes, 0);
    // As a failed time seek earlier in the run leaves it. The byte seek stands at one second of
    // the bit rate, a time seek would have stood behind the header at 1.5 s of samples; after the
    // byte seek this demuxer counts the times from 0 again, so the sound is delivered from the
    // landing, for the target.
    seek_by_bytes = 1;
    EXPECT_EQ(seek_and_sync(1500000, 1500000), 0);
    EXPECT_EQ(seek_by_bytes, 1);
    ASSERT_EQ(handler_record.audio_sync_bases.size(), 1u);
    EXPECT_EQ(handler_record.audio_sync_bases[0].first, 1500000);
}

// The times from the run's start offset of the timed packets of the file's best stream of type,
// in file order: all of them, or with from_byte set those read after a byte seek to it.
std::vector<int64_t> packet_times(const std::string &path, AVMediaType type, int64_t from_byte = -1) {
    std::vector<int64_t> times;
    AVFormatContext *input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return times;
    avformat_find_stream_info(input, nullptr);
    int stream = av_find_best_stream(input, type, -1, -1, nullptr, 0);
    bool sought = from_byte < 0 ||
                  avformat_seek_file(input, -1, INT64_MIN, from_byte, INT64_MAX, AVSEEK_FLAG_BYTE) >= 0;
    AVPacket *packet = av_packet_alloc();
    while (stream >= 0 && sought && av_read_frame(input, packet) >= 0) {
        if (packet->stream_index == stream && packet->pts != AV_NOPTS_VALUE)
            times.push_back(av_rescale_q(packet->pts, input->streams[stream]->time_base, AVRational{1, 1000000}) -
                            start_offset);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&input);
    return times;
}

// A byte position is only an estimate: where the one of a target's whole seconds lands past the
// item at the target, by less than an overshoot, the side is sought further back instead of
// starting late.
// Every picture a key picture, so that the landing's first one can be shown, at a constant
// 150000 bytes a second: below the 180000 that a byte seek without sound assumes, so the estimate
// of 1 s lands at 1.2 s.
std::string intra_pictures_150kB_ts() {
    return media_fixture("seek_intra_150kB.ts", "-f lavfi -i testsrc=size=64x48:rate=25:duration=4 "
                                                "-c:v libx264 -x264-params keyint=1 -pix_fmt yuv420p "
                                                "-muxrate 1200000");
}

TEST_F(SeekSync, ByteLandingPastTheItemAtTheTargetIsSoughtBack) {
    struct Case {
        const char *name;
        std::string media;
        AVMediaType type;
        int64_t target;
    };
    const Case cases[] = {
        {"pictures", intra_pictures_150kB_ts(), AVMEDIA_TYPE_VIDEO, 1100000},
        // AC-3 in a transport stream, which carries several frames in each packet of its own: a byte
        // landing starts at the next such packet, here two frames past the one at the target.
        {"sound", media_fixture("seek_tone_ac3.ts", "-f lavfi -i sine=duration=10:sample_rate=48000 -c:a ac3"),
         AVMEDIA_TYPE_AUDIO, 8200000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(c.media);
        ASSERT_EQ(seek_by_bytes, 1);
        bool audio = c.type == AVMEDIA_TYPE_AUDIO;
        ASSERT_EQ(audio ? no_video : no_audio, 1);
        std::vector<int64_t> times = packet_times(c.media, c.type);
        auto at_target = std::find_if(times.begin(), times.end(), [&](int64_t t) { return t >= c.target; });
        ASSERT_NE(at_target, times.end());
        // What the case stands on: the landing's first item lies past the one at the target.
        std::vector<int64_t> landed = packet_times(c.media, c.type,
                                                   byte_seek_position(c.target, audio ? audio_input->bit_rate : 0));
        ASSERT_FALSE(landed.empty());
        ASSERT_GT(landed[0], *at_target);
        ASSERT_LT(landed[0] - c.target, OVERSHOOT_US);

        EXPECT_EQ(seek_and_sync(c.target, c.target), 0);
        EXPECT_EQ(audio ? handler_record.audio_sync_bases : handler_record.video_sync_bases,
                  (Bases{{c.target, *at_target}}));
    }
}

// Seeks one after another in one run, each of which must start at the first picture at or after
// its target, from a linear decode. In H.264 with intra refresh the pictures of a refresh before
// its recovery are marked corrupt and dropped: a landing inside a refresh must be sought further
// back, and so must every later seek, whatever the seek before it left in the decoder.
TEST_F(SeekSync, EverySeekOfARunStartsAtThePictureOfItsTarget) {
    const std::string refresh = "-f lavfi -i testsrc=size=64x48:rate=25:duration=10 -c:v libx264 -preset veryfast "
                                "-pix_fmt yuv420p -bf 2 -x264-params intra-refresh=1:keyint=50 ";
    auto every_40_ms = [](int64_t from_us, int64_t to_us, std::vector<int64_t> targets) {
        for (int64_t t = from_us; t <= to_us; t += 40000) targets.push_back(t);
        return targets;
    };
    struct Case {
        const char *name;
        std::string media;
        std::vector<int64_t> targets;
    };
    const Case cases[] = {
        // A time seek lands on the packet where a refresh starts; the picture at that time is
        // still unrecovered, and the one at the target is the last of the refresh before.
        {"time seeks 40 ms apart", media_fixture("seek_refresh.mp4", refresh), every_40_ms(2000000, 9000000, {})},
        // The seek past the end drains the decoder, which hands out unmarked what it holds; the
        // seeks after it must find the decoder marking again.
        {"time seeks after a seek past the end", media_fixture("seek_refresh.mp4", refresh),
         every_40_ms(4000000, 8000000, {20000000})},
        // The byte landings for 3 s and 1.1 s lie past the pictures at their targets; what the
        // decoder gave first after the seek before must not count for them.
        {"byte seeks after one from the start", intra_pictures_150kB_ts(), {0, 3000000, 1100000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(c.media);
        ASSERT_EQ(no_video, 0);
        std::vector<int64_t> times = linear_picture_times_us(c.media);
        ASSERT_FALSE(times.empty());
        for (int64_t target : c.targets) {
            SCOPED_TRACE(testing::Message() << "target " << target);
            install_recording_handlers();
            EXPECT_EQ(seek_and_sync(target, target), 0);
            int64_t at = first_picture_at_or_after(times, target);
            if (at < 0) continue;
            EXPECT_EQ(handler_record.video_sync_bases, (Bases{{target, times[size_t(at)]}}));
        }
    }
}

// Three packets of one file glued into one, optionally with junk behind the first.
AVPacket *glued_packet(AVFormatContext *input, int junk_bytes) {
    std::string data;
    AVPacket *packet = av_packet_alloc();
    for (int i = 0; i < 3 && av_read_frame(input, packet) >= 0; ++i) {
        data.append(reinterpret_cast<const char *>(packet->data), static_cast<size_t>(packet->size));
        if (i == 0) data.append(static_cast<size_t>(junk_bytes), '\x5a');
        av_packet_unref(packet);
    }
    av_new_packet(packet, static_cast<int>(data.size()));
    std::memcpy(packet->data, data.data(), data.size());
    return packet;
}

TEST_F(SeekSync, AudioPacketIsDecodedWholeAndAFailureReportsTheBytesLeft) {
    struct Case {
        const char *name;
        const char *file;
        const char *encoding;
        int junk_bytes;
        size_t frames;
        bool failed_at_send;  // the error came before any frame: all bytes left
    };
    const Case cases[] = {
        {"three frames", "seek_tone.mp2", "-c:a mp2", 0, 3, false},
        {"junk after the first frame", "seek_tone.mp2", "-c:a mp2", 64, 1, false},
        {"junk refused at once", "seek_tone.ac3", "-c:a ac3", 64, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(media_fixture(c.file, std::string("-f lavfi -i sine=duration=1 ") + c.encoding));
        AVPacket *packet = glued_packet(audio_input, c.junk_bytes);
        decode_audio_packet(packet, sync_frame);
        EXPECT_EQ(handler_record.audio_frames.size(), c.frames);
        std::vector<std::string> failures = logged_lines("Faild to decode audio");
        if (c.junk_bytes == 0) {
            EXPECT_TRUE(failures.empty());
        } else {
            ASSERT_EQ(failures.size(), 1u);
            std::string left = c.failed_at_send ? std::to_string(packet->size) : "0";
            EXPECT_NE(failures[0].find("(" + left + ") \n"), std::string::npos) << failures[0];
        }

        // The skipping form decodes the same way and hands nothing out.
        start_log_record();
        rewind(audio_input, audio_decoder);
        AVPacket *again = glued_packet(audio_input, c.junk_bytes);
        av_packet_ref(sync_packet, again);
        skip_audio_packet();
        av_packet_unref(sync_packet);
        EXPECT_TRUE(handler_record.audio_frames.empty());
        EXPECT_EQ(logged_lines("Faild to decode audio").size(), c.junk_bytes ? 1u : 0u);
        for (const std::string &m : logged_lines("Faild to decode audio"))
            EXPECT_EQ(m.find('('), std::string::npos) << m;
        av_packet_free(&again);
        av_packet_free(&packet);
    }
}

}  // namespace

// Cases real files do not give, on the scripted demuxer: exact timestamps, read errors and
// "try again" where the table puts them, and byte seeks that fail.
class ScriptedSeek : public ::testing::Test {
protected:
    DecoderControlBlock test_block{};
    std::vector<ScriptedPacket> script;

    void open(std::vector<ScriptedPacket> packets) {
        script = std::move(packets);
        open_scripted_run(test_block, script, MODE_PROBE);
        start_log_record();
    }
};

TEST_F(ScriptedSeek, FailedByteSeekReportsTheSideAndLeavesTheFlagsCleared) {
    struct Case {
        const char *name;
        int32_t audio_disabled;
        const char *message;
    };
    const Case cases[] = {{"audio first", 0, "Faild to Seek Audio\n"}, {"video alone", 1, "Faild to Seek Video\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(scripted_run(SCRIPTED_VIDEO, 0, 40000, 10));
        no_audio = c.audio_disabled;
        seek_by_bytes = 1;
        video_done = video_eof = 1;
        audio_done = audio_eof = 1;
        EXPECT_EQ(seek_and_sync(2000000, 2000000), -1);
        EXPECT_EQ(logged_lines("Faild to Seek"), std::vector<std::string>{c.message});
        EXPECT_TRUE(logged_lines("Check").empty());
        EXPECT_EQ(video_done, 0);
        EXPECT_EQ(video_eof, 0);
        EXPECT_EQ(audio_done, c.audio_disabled);
        EXPECT_EQ(audio_eof, c.audio_disabled);
    }
}

TEST_F(ScriptedSeek, BothSidesDisabledSeekNothingAndSucceed) {
    open(scripted_run(SCRIPTED_VIDEO, 0, 40000, 10));
    no_video = no_audio = 1;
    seek_by_bytes = 1;  // a byte seek of either input would fail here
    video_done = audio_done = 1;
    EXPECT_EQ(seek_and_sync(200000, 200000), 0);
    EXPECT_TRUE(logged_lines("Faild").empty());
    EXPECT_EQ(logged_lines("Check end"), std::vector<std::string>{"Check end, pts=0\r\n"});
    EXPECT_EQ(video_done, 1);
    EXPECT_EQ(audio_done, 1);
    EXPECT_TRUE(handler_record.pictures.empty());
}

TEST_F(ScriptedSeek, ReadsThatSayTryAgainAreRepeatedAndAReadErrorEndsTheSide) {
    const int32_t AGAIN = AVERROR(EAGAIN);
    struct Case {
        const char *name;
        std::vector<ScriptedPacket> script;
        int32_t sync_picture;  // index of the picture delivered, -1 for none
        int32_t ends;
    };
    const Case cases[] = {
        {"try again before the target",
         {{SCRIPTED_VIDEO, 0, 0},
          {SCRIPTED_VIDEO, 0, AGAIN},
          {SCRIPTED_VIDEO, 40000, 0},
          {SCRIPTED_VIDEO, 0, AGAIN},
          {SCRIPTED_VIDEO, 80000, 0}},
         4,
         0},
        {"error before the target",
         {{SCRIPTED_VIDEO, 0, 0}, {SCRIPTED_VIDEO, 0, AVERROR_INVALIDDATA}, {SCRIPTED_VIDEO, 80000, 0}},
         -1,
         1},
        {"end before the target", {{SCRIPTED_VIDEO, 0, 0}, {SCRIPTED_VIDEO, 40000, 0}}, -1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(c.script);
        EXPECT_EQ(sync_video_to(80000, false), 0);
        EXPECT_EQ(recorded_picture_indices(),
                  c.sync_picture < 0 ? std::vector<int32_t>{} : std::vector<int32_t>{c.sync_picture});
        EXPECT_EQ(handler_record.video_ends, c.ends);
        EXPECT_EQ(handler_record.video_sync_bases.size(), c.sync_picture < 0 ? 0u : 1u);
    }
}

TEST_F(ScriptedSeek, PacketWithoutTimestampCountsAsMinusTheStartOffset) {
    struct Case {
        const char *name;
        int64_t start_offset;
        int64_t target;
        int32_t delivered;  // index of the first audio packet decoded for the target
        int64_t time;       // its time
    };
    const Case cases[] = {
        {"offset 0, target 0", 0, 0, 0, 0},
        {"offset 0, positive target", 0, 1, 1, 10000},
        {"offset 5000, target 0", 5000, 0, 1, 5000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open({{SCRIPTED_AUDIO, AV_NOPTS_VALUE, 0}, {SCRIPTED_AUDIO, 10000, 0}, {SCRIPTED_AUDIO, 30000, 0}});
        start_offset = c.start_offset;
        int64_t time_us = 0;
        EXPECT_EQ(sync_audio_to(c.target, true, &time_us), AUDIO_SYNCHRONISED);
        ASSERT_EQ(handler_record.audio_frames.size(), 1u);
        EXPECT_EQ(handler_record.audio_frames[0].script_index, c.delivered);
        EXPECT_EQ(handler_record.audio_sync_bases, (Bases{{c.target, c.time}}));
    }
}

// The position of a time seek is the target at the start offset: a target before the start asks
// for the start, and one near the top of the range for the top, whatever the offset, never for a
// time on the other side of the start.
TEST_F(ScriptedSeek, TimeSeekPositionStaysOnTheTargetsSideOfTheStart) {
    struct Case {
        const char *name;
        int64_t start_offset;
        int64_t target;
        int64_t position;  // what the inputs are asked for
    };
    const Case cases[] = {
        {"just before the start", 5000, -1, 5000},
        {"the lowest target, a negative offset", -7000, INT64_MIN, -7000},
        {"the lowest target, a positive offset", 5000, INT64_MIN, 5000},
        {"near the top, a positive offset", 5000, INT64_MAX - 1000, INT64_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(merge_by_time(scripted_run(SCRIPTED_VIDEO, 0, 40000, 10), scripted_run(SCRIPTED_AUDIO, 0, 20000, 20)));
        start_offset = c.start_offset;
        seek_and_sync(c.target, c.target);
        // Both inputs, or the audio input alone where the demuxer cannot reach the time.
        ASSERT_FALSE(scripted_seek_timestamps.empty());
        EXPECT_EQ(scripted_seek_timestamps, std::vector<int64_t>(scripted_seek_timestamps.size(), c.position));
    }
}

// The inputs are separate demuxers: a side that finds nothing after its landing is sought back
// alone, down to the start, and the other side keeps the item it found, delivered once.
TEST_F(ScriptedSeek, ASideThatFindsNothingGoesBackAloneAndTheOtherKeepsItsItem) {
    auto back_to_the_start = [](const std::string &side) {
        return std::vector<std::string>{"Seek the " + side + " alone, amount=1000000 syncPos=3000000......\r\n",
                                        "Seek the " + side + " alone, amount=0 syncPos=3000000......\r\n"};
    };
    auto with_sound_preroll = [](std::vector<std::string> lines) {
        lines.insert(lines.begin(), "Seek the audio alone, amount=2500000 syncPos=3000000......\r\n");
        return lines;
    };
    struct Case {
        const char *name;
        std::vector<ScriptedPacket> script;
        std::vector<std::string> alone;
        size_t audio_bases, pictures;
        int32_t audio_ends, video_ends;
    };
    const Case cases[] = {
        {"sound ended long before the target",
         merge_by_time(scripted_run(SCRIPTED_VIDEO, 0, 40000, 100), scripted_run(SCRIPTED_AUDIO, 0, 20000, 50)),
         back_to_the_start("audio"), 0, 1, 1, 0},
        // The sound's landing, on its packet at the target, is sought back for its pre-roll first.
        {"pictures ended long before the target",
         merge_by_time(scripted_run(SCRIPTED_VIDEO, 0, 40000, 25), scripted_run(SCRIPTED_AUDIO, 0, 20000, 200)),
         with_sound_preroll(back_to_the_start("video")), 1, 0, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(c.script);
        EXPECT_EQ(seek_and_sync(3000000, 3000000), 0);
        EXPECT_EQ(logged_seek_amounts(), std::vector<int64_t>{3000000});
        EXPECT_EQ(logged_lines("Seek the "), c.alone);
        EXPECT_EQ(handler_record.audio_sync_bases.size(), c.audio_bases);
        EXPECT_EQ(handler_record.pictures.size(), c.pictures);
        EXPECT_EQ(handler_record.audio_ends, c.audio_ends);
        EXPECT_EQ(handler_record.video_ends, c.video_ends);
    }
}

// A landing on the sound packet at the target leaves the sound decoder without the packets before
// it: the audio input alone is sought again to the pre-roll before that packet (half a second, or
// the stream's own pre-roll where it is longer), and further back while that gives no earlier
// packet, down to the start. Only the packet at the target is delivered, once, and the pictures
// keep their landing.
TEST_F(ScriptedSeek, SoundLandingWithoutItsPreRollIsSoughtBackAlone) {
    auto alone = [](std::vector<int64_t> amounts, int64_t target) {
        std::vector<std::string> lines;
        for (int64_t amount : amounts) {
            lines.push_back("Seek the audio alone, amount=" + std::to_string(amount) +
                            " syncPos=" + std::to_string(target) + "......\r\n");
        }
        return lines;
    };
    struct Case {
        const char *name;
        int64_t audio_step_us;
        int32_t seek_preroll;  // samples at 8000 Hz
        int64_t target_us;
        std::vector<int64_t> alone_amounts;
    };
    const Case cases[] = {
        {"on a packet", 20000, 0, 3000000, {2500000}},
        {"between packets", 20000, 0, 3010000, {2520000}},
        {"the stream's own pre-roll, a second", 20000, 8000, 3000000, {2000000}},
        {"the stream's own pre-roll, shorter", 20000, 640, 3000000, {2500000}},
        {"within the pre-roll of the start", 20000, 0, 300000, {-200000}},
        // The pre-roll before the packet gives it again: from further back, here the start.
        {"packets further apart than the pre-roll", 600000, 0, 3000000, {2500000, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(merge_by_time(scripted_run(SCRIPTED_VIDEO, 0, 40000, 100),
                           scripted_run(SCRIPTED_AUDIO, 0, c.audio_step_us, int32_t(4000000 / c.audio_step_us))));
        audio_stream->codecpar->seek_preroll = c.seek_preroll;
        EXPECT_EQ(seek_and_sync(c.target_us, c.target_us), 0);
        EXPECT_EQ(logged_seek_amounts(), std::vector<int64_t>{c.target_us});
        EXPECT_EQ(logged_lines("Seek the "), alone(c.alone_amounts, c.target_us));
        int64_t packet_us = (c.target_us + c.audio_step_us - 1) / c.audio_step_us * c.audio_step_us;
        EXPECT_EQ(handler_record.audio_sync_bases, (Bases{{c.target_us, packet_us}}));
        ASSERT_EQ(handler_record.audio_frames.size(), 1u);
        EXPECT_EQ(handler_record.audio_frames[0].time_us, packet_us);
        EXPECT_EQ(handler_record.video_sync_bases.size(), 1u);
        EXPECT_EQ(handler_record.pictures.size(), 1u);
    }
}
