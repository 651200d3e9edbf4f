#include "host/probe_mode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "host/host_state.h"
#include "host/snapshot.h"
#include "tools/parent.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"
#include "tests/support/in_process_host.h"
#include "tests/support/scripted_media.h"
#include "tests/support/seek_runs.h"

namespace {

constexpr int64_t SECOND = 1000000;

// An input of which only the duration matters; nothing reads from it.
AVFormatContext *input_lasting(int64_t duration) {
    AVFormatContext *input = avformat_alloc_context();
    input->duration = duration;
    return input;
}

TEST(GetMediaDuration, TheLongerKnownDurationOfTheTwoInputs) {
    struct Case {
        const char *name;
        bool video;
        int64_t video_duration;
        bool audio;
        int64_t audio_duration;
        int64_t expected;
    };
    const Case cases[] = {
        {"audio longer", true, 10 * SECOND, true, 12 * SECOND, 12 * SECOND},
        {"video longer", true, 12 * SECOND, true, 10 * SECOND, 12 * SECOND},
        {"no audio input", true, 10 * SECOND, false, 0, 10 * SECOND},
        {"no video input", false, 0, true, 7 * SECOND, 7 * SECOND},
        {"both unknown", true, AV_NOPTS_VALUE, true, AV_NOPTS_VALUE, 0},
        {"video unknown", true, AV_NOPTS_VALUE, true, 3 * SECOND, 3 * SECOND},
        {"negative taken as it is", true, -5, true, -7, -5},
        {"negative against none", true, -5, false, 0, 0},
    };
    start_log_record();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        video_input = c.video ? input_lasting(c.video_duration) : nullptr;
        audio_input = c.audio ? input_lasting(c.audio_duration) : nullptr;
        EXPECT_EQ(get_media_duration(), c.expected);
        avformat_free_context(video_input);
        avformat_free_context(audio_input);
    }
    video_input = audio_input = nullptr;
    EXPECT_EQ(logged_lines("Get file length......\r\n").size(), std::size(cases));
}

TEST(ProbeFlow, StartPositionAtOrPastTheEndMovesOneSecondBeforeIt) {
    struct Case {
        const char *name;
        int64_t video_duration, audio_duration, start;
        int64_t seek_amount;  // the position sought, or 0 when nothing is sought
    };
    const Case cases[] = {
        {"past the end", 10 * SECOND, 0, 12 * SECOND, 9 * SECOND},
        {"exactly the end", 10 * SECOND, 0, 10 * SECOND, 9 * SECOND},
        {"inside", 10 * SECOND, 0, 9500000, 9500000},
        {"audio longer", 10 * SECOND, 12 * SECOND, 12 * SECOND, 11 * SECOND},
        {"duration below one second", 500000, 0, 600000, 0},
        {"durations unknown", AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0, 0},
        // A second before the lowest duration is the bottom of the range, before the start.
        {"duration at the bottom of the range", INT64_MIN + 1, INT64_MIN + 1, INT64_MIN + 1, 0},
    };
    DecoderControlBlock test_block{};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prepare_block(test_block, "unused", MODE_PROBE);
        test_block.start_position = c.start;
        block = &test_block;
        read_block_inputs();
        // Both sides disabled: the flow decodes nothing and a seek moves no input.
        no_video = no_audio = 1;
        seek_by_bytes = 0;
        video_input = input_lasting(c.video_duration);
        audio_input = input_lasting(c.audio_duration);
        start_log_record();
        run_probe_mode();

        int64_t duration = c.audio_duration > c.video_duration ? c.audio_duration : c.video_duration;
        EXPECT_EQ(test_block.media_duration, duration == AV_NOPTS_VALUE ? 0 : duration);
        std::vector<std::string> seeks = logged_lines("Settings file progress");
        if (c.seek_amount) {
            std::string amount = std::to_string(c.seek_amount);
            EXPECT_EQ(seeks, std::vector<std::string>{"Settings file progress, amount=" + amount +
                                                      " syncPos=" + amount + "......\r\n"});
            EXPECT_EQ(test_block.seek_succeeded, 1);
        } else {
            EXPECT_TRUE(seeks.empty());
            EXPECT_EQ(test_block.seek_succeeded, 0);
        }
        EXPECT_EQ(test_block.probe_complete, 1);
        EXPECT_EQ(test_block.exit_status, 0);
        avformat_free_context(video_input);
        avformat_free_context(audio_input);
        video_input = audio_input = nullptr;
    }
}

// 64 × 48 pictures with sample aspect ratio 4:3, shown at 84 × 48; every picture is a key
// picture and differs from its neighbours (the pattern moves and the frame counter changes).
constexpr int DISPLAY_WIDTH = 84;
constexpr int DISPLAY_HEIGHT = 48;
std::string probe_video_with_audio() {
    return media_fixture("probe_av_mpeg4.mkv",
                         "-f lavfi -i testsrc=size=64x48:rate=10:duration=2 -f lavfi -i sine=duration=2 "
                         "-vf setsar=4/3 -c:v mpeg4 -g 1 -q:v 2 -c:a pcm_s16le");
}

// Picture n of the file as the ffmpeg tool decodes it, scaled bicubically to BGRA at the display size.
std::string expected_picture(const std::string &file, const std::string &name, int n) {
    std::string path = media_fixture(
        name + "-picture" + std::to_string(n) + ".bgra",
        "-i '" + file + "' -vf 'select=eq(n\\," + std::to_string(n) + "),scale=" + std::to_string(DISPLAY_WIDTH) + ":" +
            std::to_string(DISPLAY_HEIGHT) + ":flags=bicubic' -frames:v 1 -pix_fmt bgra -f rawvideo");
    return read_file(path);
}

class ProbeRun : public ::testing::Test {
protected:
    DecoderControlBlock test_block{};
    std::string picture;

    void run(const std::string &media, int64_t start, int disable_video = 0, int32_t stale_video_available = 0) {
        picture = scratch_directory(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/probe.bmp";
        prepare_block(test_block, media, MODE_PROBE, picture);
        test_block.start_position = start;
        test_block.disable_video = disable_video;
        test_block.video_available = stale_video_available;
        start_log_record();
        open_test_media(test_block);
        run_probe_mode();
        EXPECT_EQ(test_block.probe_complete, 1);
        EXPECT_EQ(test_block.exit_status, 0);
    }
    // Checks that the bitmap holds picture n of media and not its neighbours.
    void expect_picture(const std::string &media, const std::string &name, int n, int last) {
        std::string file = read_file(picture);
        ASSERT_EQ(file.size(), 54u + DISPLAY_WIDTH * DISPLAY_HEIGHT * 4);
        std::string pixels = file.substr(54);
        EXPECT_EQ(differing_bytes(pixels, expected_picture(media, name, n), 3), 0u) << "picture " << n;
        for (int neighbour : {n - 1, n + 1}) {
            if (neighbour < 0 || neighbour > last) continue;
            EXPECT_GT(differing_bytes(pixels, expected_picture(media, name, neighbour), 8), 100u)
                << "indistinguishable from picture " << neighbour;
        }
    }
};

TEST_F(ProbeRun, PictureAfterTheOneAtTheSeekPositionStays) {
    struct Case {
        const char *name;
        int64_t start;
        int picture;
    };
    const Case cases[] = {
        {"one second", SECOND, 11},
        {"between pictures", 1050000, 12},  // first at or after 1.05 s is picture 11
        {"past the end: one second before it", 5 * SECOND, 11},
    };
    std::string media = probe_video_with_audio();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run(media, c.start);
        EXPECT_EQ(test_block.seek_succeeded, 1);
        EXPECT_EQ(test_block.media_duration, 2 * SECOND);
        EXPECT_EQ(logged_lines("Get the first picture.\r\n").size(), 1u);
        expect_picture(media, "probe_av", c.picture, 19);
    }
}

TEST_F(ProbeRun, StartAtZeroLeavesTheSecondPicture) {
    std::string media = probe_video_with_audio();
    run(media, 0);
    EXPECT_EQ(test_block.seek_succeeded, 0);
    EXPECT_EQ(test_block.video_available, 1);
    EXPECT_EQ(logged_lines("Get the first picture.\r\n").size(), 1u);
    EXPECT_TRUE(logged_lines("Settings file progress").empty());
    expect_picture(media, "probe_av", 1, 19);
}

TEST_F(ProbeRun, SinglePictureStaysAndTheAudioIsSoughtOnceMore) {
    std::string media = media_fixture("probe_single_picture_tone.mkv",
                                      "-f lavfi -i testsrc=size=64x48:rate=10:duration=0.1 "
                                      "-f lavfi -i sine=duration=1 -vf setsar=4/3 "
                                      "-c:v mpeg4 -q:v 2 -c:a pcm_s16le");
    run(media, 0);
    EXPECT_EQ(test_block.video_available, 0);
    EXPECT_EQ(no_video, 1);
    // The video ended in the second loop without a successful seek: the audio input is sought
    // to the position once more, and that seek succeeds.
    EXPECT_EQ(logged_lines("Settings file progress, amount=0 syncPos=0......\r\n").size(), 1u);
    EXPECT_EQ(test_block.seek_succeeded, 1);
    expect_picture(media, "probe_single", 0, 0);
}

TEST_F(ProbeRun, WithoutVideoNoPictureIsDecodedAndTheAudioIsStillSought) {
    struct Case {
        const char *name;
        std::string media;
        int disable_video;
        int32_t stale_video_available;  // left in the block by an earlier run
    };
    std::string audio_only = media_fixture("probe_tone.mka", "-f lavfi -i sine=duration=2 -c:a pcm_s16le");
    std::string with_video = probe_video_with_audio();
    const Case cases[] = {
        {"no video stream", audio_only, 0, 0},
        {"video disabled, 1 left in the block", with_video, 1, 1},
        {"video disabled, 2 left in the block", with_video, 7, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run(c.media, SECOND / 2, c.disable_video, c.stale_video_available);
        EXPECT_EQ(logged_lines("Get the first picture.\r\n").size(), 0u);
        EXPECT_FALSE(file_exists(picture));
        EXPECT_EQ(logged_lines("Settings file progress, amount=500000 syncPos=500000......\r\n").size(), 1u);
        EXPECT_EQ(test_block.seek_succeeded, 1);
        EXPECT_EQ(test_block.video_available, c.stale_video_available);
    }
}

TEST_F(ProbeRun, PictureFileThatCannotBeCreatedDoesNotStopTheProbe) {
    std::string media = probe_video_with_audio();
    picture = scratch_directory("probe-missing-folder") + "/missing/probe.bmp";
    prepare_block(test_block, media, MODE_PROBE, picture);
    test_block.start_position = SECOND;
    start_log_record();
    open_test_media(test_block);
    run_probe_mode();
    EXPECT_EQ(test_block.probe_complete, 1);
    EXPECT_EQ(test_block.exit_status, 0);
    EXPECT_EQ(test_block.seek_succeeded, 1);
    // The first picture, the one at the seek position and the next: each save reports.
    EXPECT_EQ(logged_lines("Faild(2) to create file:" + picture + "\n").size(), 3u);
}

// The real executable, started by the stand-in parent on its own block, runs the probe to its end.
TEST_F(ProbeRun, HostProcessProbesSeeksSavesAndEndsWithZero) {
    std::string media = probe_video_with_audio();
    std::string home = scratch_directory("probe-process");
    picture = home + "/picture.bmp";
    ParentBlock parent;
    ASSERT_TRUE(create_block(&parent));
    ProbeRequest request;
    request.media_path = media;
    request.picture_path = picture;
    request.start_position_us = SECOND;
    HostExit exit = run_probe(&parent, request, host_launch(home), host_run_timeout_ms());
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.exit_code, 0);
    EXPECT_EQ(parent.block->media_duration, 2 * SECOND);
    EXPECT_EQ(parent.block->seek_succeeded, 1);
    EXPECT_EQ(parent.block->probe_complete, 1);
    EXPECT_EQ(parent.block->exit_status, 0);
    EXPECT_EQ(parent.block->video_available, 1);
    expect_picture(media, "probe_av", 11, 19);
    std::string log = read_file(host_log_path(home));
    size_t length = log.find("[INFO]   Get file length......\r\n");
    size_t first = log.find("[INFO]   Get the first picture.\r\n");
    size_t seek = log.find("[INFO]   Settings file progress, amount=1000000 syncPos=1000000......\r\n");
    EXPECT_NE(length, std::string::npos);
    EXPECT_LT(length, first);
    EXPECT_LT(first, seek);
    EXPECT_NE(seek, std::string::npos);
    release_block(&parent);
}

// Media and picture paths beyond ASCII, in a UTF-8 environment, reach the files byte for byte
// through the real executable: the media is opened and the picture lands under its own name.
TEST_F(ProbeRun, HostProcessOpensAndSavesUnderPathsBeyondAscii) {
    std::string home = scratch_directory("probe-beyond-ascii");
    const std::string folder = home + "/K\xc3\xb6ln \xe6\x97\xa5\xe6\x9c\xac";
    std::filesystem::create_directories(folder);
    std::string media = folder + "/Fahrt \xc3\xa4\xc3\xb6\xc3\xbc.mkv";
    std::filesystem::copy_file(probe_video_with_audio(), media);
    picture = folder + "/Bild \xc3\xa9\xe2\x82\xac.bmp";
    ParentBlock parent;
    ASSERT_TRUE(create_block(&parent));
    ProbeRequest request;
    request.media_path = media;
    request.picture_path = picture;
    request.start_position_us = SECOND;
    HostLaunch launch = host_launch(home);
    launch.environment.push_back("LC_ALL=C.UTF-8");
    HostExit exit = run_probe(&parent, request, launch, host_run_timeout_ms());
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.exit_code, 0) << read_file(host_log_path(home));
    EXPECT_EQ(parent.block->probe_complete, 1);
    EXPECT_EQ(parent.block->video_available, 1);
    EXPECT_EQ(parent.block->media_duration, 2 * SECOND);
    EXPECT_EQ(parent.block->seek_succeeded, 1);
    expect_picture(probe_video_with_audio(), "probe_av", 11, 19);
    // Nothing is written under another spelling of the name.
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u);
    release_block(&parent);
}

// One step at a time on the scripted demuxer, whose reads say "try again" or end where the table
// puts it.
class ScriptedStep : public ::testing::Test {
protected:
    DecoderControlBlock test_block{};
    std::vector<ScriptedPacket> script;

    void open(int mode, std::vector<ScriptedPacket> packets) {
        script = std::move(packets);
        open_scripted_run(test_block, script, mode);
    }
};

TEST_F(ScriptedStep, VideoSideReadsAgainDeliversThenDrainsAndEnds) {
    struct Case {
        const char *name;
        int mode;
        int32_t no_video_after;  // the probe's end of video is final
        int32_t video_available_after;
    };
    const Case cases[] = {{"probe", MODE_PROBE, 1, 0}, {"play", MODE_PLAY, 0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(c.mode, {{SCRIPTED_VIDEO, 0, AVERROR(EAGAIN)},
                      {SCRIPTED_VIDEO, 0, 0},
                      {SCRIPTED_AUDIO, 10000, 0},
                      {SCRIPTED_VIDEO, 40000, 0}});
        audio_done = 1;
        const int32_t expected_results[] = {-1, 0, 0, 0, -1, 0};
        for (int32_t expected : expected_results) EXPECT_EQ(decode_step(), expected);
        // The audio packet was released undecoded; the drain found nothing held.
        EXPECT_EQ(recorded_picture_indices(), (std::vector<int32_t>{1, 3}));
        EXPECT_TRUE(handler_record.audio_frames.empty());
        EXPECT_EQ(video_eof, 1);
        EXPECT_EQ(handler_record.video_ends, 1);
        EXPECT_EQ(no_video, c.no_video_after);
        EXPECT_EQ(test_block.video_available, c.video_available_after);
        // Both sides done: the step does nothing.
        EXPECT_EQ(decode_step(), 1);
    }
}

TEST_F(ScriptedStep, AudioSideRunsFirstAndAReadThatCannotGoOnSkipsTheVideo) {
    open(MODE_PROBE, {{SCRIPTED_AUDIO, 0, 0}, {SCRIPTED_AUDIO, 0, AVERROR(EAGAIN)}, {SCRIPTED_VIDEO, 20000, 0}});
    // Step 1: the audio input reads its packet, the video input the same first entry, audio.
    EXPECT_EQ(decode_step(), 0);
    EXPECT_EQ(handler_record.audio_frames.size(), 1u);
    EXPECT_TRUE(handler_record.pictures.empty());
    // Step 2: the audio read says "try again"; the video input stays where it was.
    EXPECT_EQ(decode_step(), -1);
    EXPECT_TRUE(handler_record.pictures.empty());
    // Step 3: audio passes over the picture's packet; video reads "try again".
    EXPECT_EQ(decode_step(), -1);
    // Step 4: the audio input ends, and the step with it.
    EXPECT_EQ(decode_step(), -1);
    EXPECT_EQ(audio_eof, 1);
    EXPECT_TRUE(handler_record.pictures.empty());
    // Step 5: the audio drain gives nothing, so its end handler; video reads the picture.
    EXPECT_EQ(decode_step(), 0);
    EXPECT_EQ(handler_record.audio_ends, 1);
    EXPECT_EQ(recorded_picture_indices(), (std::vector<int32_t>{2}));
}

// A seek that gives up without a picture to show is no success. Sound stops at 1 s and goes on at
// 2 s, so a probe at 1.3 s overshoots, overshoots again from the start and starts over at 2 s;
// when the seek there fails, the seek gives up quietly, with no picture synchronised.
TEST_F(ScriptedStep, ProbeSeekSucceedsOnlyWithAPictureToSave) {
    struct Case {
        const char *name;
        int64_t seek_limit_us;
        int32_t seek_succeeded;
    };
    const Case cases[] = {
        {"every seek works", INT64_MAX, 1},
        {"the seek to the sound after the gap fails", 2 * SECOND, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open(MODE_PROBE, merge_by_time(scripted_run(SCRIPTED_VIDEO, 0, 100000, 30),
                                       merge_by_time(scripted_run(SCRIPTED_AUDIO, 0, 20000, 50),
                                                     scripted_run(SCRIPTED_AUDIO, 2 * SECOND, 20000, 50))));
        scripted_seek_limit_us = c.seek_limit_us;
        // The scripted demuxer knows no duration; a probe needs one past its position.
        video_input->duration = 3 * SECOND;
        // The probe's own handler, which counts the pictures it is handed; with no display size it
        // writes no file.
        video_callbacks.on_video_frame = save_picture;
        test_block.start_position = 1300000;
        read_block_inputs();
        run_probe_mode();
        EXPECT_EQ(test_block.probe_complete, 1);
        EXPECT_EQ(test_block.video_available, 1);
        EXPECT_EQ(test_block.seek_succeeded, c.seek_succeeded);
    }
}

}  // namespace
