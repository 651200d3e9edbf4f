// Where seeks land at the edges of inter-coded files, through the host executable: near the end,
// behind the last key picture, past the end of the input and before the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/case_names.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"
#include "tests/support/in_process_host.h"
#include "tests/support/linear_decode.h"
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

// Ogg is sought by bytes: groups of 25 pictures at 30 a second do not line up with the whole
// seconds that the byte estimates stand for, so the landings near 3 s give pictures whose key
// picture was never read. The key picture at 3.333 s lies less than an overshoot past 3.2 s and
// 3.3 s, so only the retry after such a landing finds the pictures at those targets.
std::string theora_vorbis_ogg() {
    return media_fixture("outcome_theora_vorbis.ogg", "-f lavfi -i testsrc=size=64x48:rate=30:duration=4 "
                                                      "-f lavfi -i sine=duration=4 -c:v libtheora -g 25 -q:v 7 "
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
        {"byte landing behind the key picture that 3 s needs", theora_vorbis_ogg(), 3000 * MS},
        {"byte landing behind the key picture that 3.1 s needs", theora_vorbis_ogg(), 3100 * MS},
        {"byte landing behind the key picture, the next one 133 ms on", theora_vorbis_ogg(), 3200 * MS},
        {"byte landing behind the key picture, the next one 33 ms on", theora_vorbis_ogg(), 3300 * MS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string home = scratch_directory("outcome_probe-" + case_name(c.name));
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

// Intra-refresh H.264 recorded from the middle of its stream, the parameter sets before every
// picture: no picture is a key picture, and those before the first completed refresh cannot be
// shown.
std::string refresh_recording() {
    std::string whole = media_fixture("outcome_refresh_whole.ts",
                                      "-f lavfi -i testsrc=size=64x48:rate=25:duration=8 -f lavfi -i sine=duration=8 "
                                      "-c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 2 "
                                      "-x264-params intra-refresh=1:keyint=50 "
                                      "-bsf:v h264_mp4toannexb,dump_extra=freq=all -c:a mp2 -f mpegts");
    return fixture_from_byte("outcome_refresh_recording.ts", whole, 150 * 188);
}

// A start position near the end, or behind the last key picture, still plays from the picture at
// the position; so does a file without any key picture, from 0 (whose start aligns the sides by a
// seek of its own) and from later.
TEST(SeekOutcome, PlayStartsAtThePictureOfTheStartPosition) {
    struct Case {
        const char *name;
        std::string media;
        int64_t position_us;
    };
    const Case cases[] = {
        {"reordered pictures near the end", reordered_h264(), 3920 * MS},
        {"byte estimate behind the last key picture", transport_stream(), 3000 * MS},
        {"no key picture, from the start", refresh_recording(), 0},
        {"no key picture, in the middle", refresh_recording(), 3300 * MS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlayRequest request;
        request.start_position_us = c.position_us;
        ConsumerOptions options;
        options.copy_entry = 0;
        PlayOutcomeRecord run = play_file(c.media, scratch_directory("outcome_play-" + case_name(c.name)), request,
                                          options);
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
    expect_picture(std::string(reference.consumer.picture_copy.begin(), reference.consumer.picture_copy.end()), media,
                   0);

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

// Files whose start is not a plain 0 on both sides: MOV cut by an edit list (the first pictures and
// the sound's priming before it), WebM whose Opus sound begins 7 ms before the pictures, DV, and the
// byte-seeking transport and program streams.
struct EarlyStartCase {
    const char *name;
    std::string (*media)();
};

std::string edit_list_mov() {
    std::string whole = media_fixture("outcome_early_uncut.mov", "-f lavfi -i testsrc=size=64x48:rate=25:duration=3 "
                                                                 "-f lavfi -i sine=frequency=440:duration=3 "
                                                                 "-c:v libx264 -bf 3 -g 25 -pix_fmt yuv420p -c:a aac");
    return media_fixture("outcome_early_edit_list.mov", "-ss 0.5 -i '" + whole + "' -c copy");
}
std::string opus_webm() {
    return media_fixture("outcome_early_opus.webm", "-f lavfi -i testsrc=size=64x48:rate=25:duration=3 "
                                                    "-f lavfi -i sine=frequency=440:duration=3 "
                                                    "-c:v libvpx -g 25 -c:a libopus");
}
std::string dv() {
    return media_fixture("outcome_early.dv", "-f lavfi -i testsrc=size=720x576:rate=25:duration=2 "
                                             "-f lavfi -i sine=frequency=440:duration=2:sample_rate=48000 "
                                             "-c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2 -f dv");
}
std::string early_transport_stream() {
    return media_fixture("outcome_early.ts", "-f lavfi -i testsrc=size=64x48:rate=25:duration=3 "
                                             "-f lavfi -i sine=frequency=440:duration=3 "
                                             "-c:v libx264 -bf 2 -g 25 -pix_fmt yuv420p -c:a mp2");
}
std::string early_program_stream() {
    return media_fixture("outcome_early.vob", "-f lavfi -i testsrc=size=64x48:rate=25:duration=3 "
                                              "-f lavfi -i sine=frequency=440:duration=3 "
                                              "-c:v mpeg2video -g 15 -bf 2 -c:a mp2 -f vob");
}

const EarlyStartCase EARLY_STARTS[] = {
    {"mov_edit_list", edit_list_mov}, {"webm_opus", opus_webm},     {"dv", dv},
    {"ts", early_transport_stream},   {"ps", early_program_stream},
};

void PrintTo(const EarlyStartCase &c, std::ostream *os) { *os << c.name; }

// What a parent received of a play run from a point on: every picture with its slot time, and the
// sound.
struct Received {
    std::vector<int64_t> times;
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<uint8_t> pcm;
};

Received received_from(const PlayConsumer &consumer, int32_t segment, int64_t pcm_from) {
    Received r;
    for (const ReceivedPicture &picture : consumer.pictures) {
        if (picture.segment != segment) continue;
        r.times.push_back(picture.time_us);
        r.pictures.push_back(picture.bgra);
    }
    r.pcm.assign(consumer.pcm.begin() + pcm_from, consumer.pcm.end());
    return r;
}

// A sound decoder's flush does not clear every trace of the packets decoded before it, which
// differ with how far the worker had gone before the seek: the sound after a seek strays from that
// of another seek by a little, as a sound shifted by a packet never does.
constexpr int32_t PCM_TOLERANCE = 400;

void expect_same(const Received &got, const Received &want) {
    EXPECT_EQ(got.times, want.times);
    EXPECT_TRUE(got.pictures == want.pictures) << "the pictures differ";
    ASSERT_EQ(got.pcm.size(), want.pcm.size());
    const auto *a = reinterpret_cast<const int16_t *>(got.pcm.data());
    const auto *b = reinterpret_cast<const int16_t *>(want.pcm.data());
    size_t differing = 0;
    int32_t largest = 0;
    for (size_t i = 0; i < got.pcm.size() / 2; ++i) {
        int32_t delta = std::abs(int32_t(a[i]) - int32_t(b[i]));
        largest = std::max(largest, delta);
        differing += delta > PCM_TOLERANCE ? 1 : 0;
    }
    EXPECT_EQ(differing, 0u) << "samples of the sound differ, by up to " << largest;
}

class EarlyStart : public testing::TestWithParam<EarlyStartCase> {
protected:
    ConsumerOptions options;
    std::string name;

    void SetUp() override {
        options.keep_pcm = true;
        options.keep_pictures = true;
        name = std::string("outcome_early_") + GetParam().name;
    }

    // What a play run from 0 gives after a seek to target_us, raised once three display entries
    // have been taken: the video worker, two pictures ahead, is still busy, and the run cannot
    // have ended.
    Received after_seek(const std::string &media, int64_t target_us) {
        ConsumerOptions seeking = options;
        seeking.seeks.push_back(SeekPlan{target_us, SEEK_AFTER_ENTRIES, 3});
        PlayOutcomeRecord run = play_file(media, scratch_directory(name + "_seek"), PlayRequest{}, seeking);
        EXPECT_EQ(run.exit.exit_code, 0);
        EXPECT_EQ(run.consumer.seeks.size(), 1u);
        if (run.consumer.seeks.size() != 1 || !run.consumer.seeks[0].served) {
            ADD_FAILURE() << "the seek was not served";
            return {};
        }
        return received_from(run.consumer, 1, run.consumer.seeks[0].pcm_bytes_before);
    }
};

// A position before the start asks for the start, whatever its distance: a probe there, a play run
// from there and a seek there while playing give exactly what the same does at 0, every picture
// and all the sound.
TEST_P(EarlyStart, TargetBeforeTheStartGivesWhatZeroGives) {
    std::string media = GetParam().media();
    ASSERT_FALSE(media.empty());
    ProbeOutcome probe_at_zero = probe_file(media, scratch_directory(name + "_probe"), 0);
    ASSERT_EQ(probe_at_zero.exit.exit_code, 0);
    ASSERT_FALSE(probe_at_zero.pixels.empty());
    PlayOutcomeRecord from_zero = play_file(media, scratch_directory(name + "_from_zero"), PlayRequest{}, options);
    ASSERT_EQ(from_zero.exit.exit_code, 0);
    Received whole = received_from(from_zero.consumer, 0, 0);
    ASSERT_FALSE(whole.times.empty());
    ASSERT_FALSE(whole.pcm.empty());
    Received after_seek_to_zero = after_seek(media, 0);
    ASSERT_FALSE(after_seek_to_zero.times.empty());
    ASSERT_FALSE(after_seek_to_zero.pcm.empty());

    for (int64_t target_us : {int64_t{-1}, -300 * MS, INT64_MIN}) {
        SCOPED_TRACE(testing::Message() << "target " << target_us);
        ProbeOutcome probe = probe_file(media, scratch_directory(name + "_probe"), target_us);
        ASSERT_EQ(probe.exit.exit_code, 0);
        EXPECT_EQ(probe.results.seek_succeeded, probe_at_zero.results.seek_succeeded);
        EXPECT_TRUE(probe.pixels == probe_at_zero.pixels) << "the probe's bitmap differs";

        PlayRequest early;
        early.start_position_us = target_us;
        PlayOutcomeRecord start = play_file(media, scratch_directory(name + "_start"), early, options);
        ASSERT_EQ(start.exit.exit_code, 0);
        {
            SCOPED_TRACE("start position");
            expect_same(received_from(start.consumer, 0, 0), whole);
        }
        SCOPED_TRACE("seek while playing");
        expect_same(after_seek(media, target_us), after_seek_to_zero);
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, EarlyStart, testing::ValuesIn(EARLY_STARTS),
                         [](const testing::TestParamInfo<EarlyStartCase> &info) {
                             return std::string(info.param.name);
                         });

// Bytes of picture n of the linear decode that differ from a picture of the host.
size_t differs_from_reference(const LinearDecode &reference, const std::vector<uint8_t> &pixels, size_t n) {
    const std::vector<uint8_t> &want = reference.pictures[n].bgra;
    return differing_bytes(std::string(pixels.begin(), pixels.end()), std::string(want.begin(), want.end()),
                           PICTURE_TOLERANCE);
}

// With Opus, Matroska gives the file a start offset of -7 ms: a start at a picture's own time
// plays that picture first, and its slot time counts from the target at the offset.
TEST(SeekOutcome, StartAtAPicturesOwnTimeBeforeANegativeStartOffsetKeepsThatPicture) {
    std::string media = media_fixture("outcome_h264_opus.mkv", "-f lavfi -i testsrc=size=64x48:rate=25:duration=3 "
                                                               "-f lavfi -i sine=duration=3 -c:v libx264 -g 25 -bf 2 "
                                                               "-pix_fmt yuv420p -c:a libopus");
    LinearDecode reference;
    ASSERT_TRUE(decode_linearly(media, WIDTH, HEIGHT, 48000, 2, &reference));
    ASSERT_LT(reference.start_offset_us, 0);
    // A key picture, and a picture between key pictures.
    for (size_t n : {size_t(25), size_t(31)}) {
        SCOPED_TRACE(n);
        ASSERT_LT(n, reference.pictures.size());
        PlayRequest request;
        request.start_position_us = reference.pictures[n].time_us;
        ConsumerOptions options;
        options.copy_entry = 0;
        PlayOutcomeRecord run = play_file(media, scratch_directory("outcome_negative_offset"), request, options);
        ASSERT_EQ(run.exit.exit_code, 0);
        ASSERT_EQ(run.consumer.picture_copy_index, 0);
        EXPECT_EQ(differs_from_reference(reference, run.consumer.picture_copy, n), 0u);
        EXPECT_EQ(run.consumer.pictures[0].time_us, reference.start_offset_us);
    }
}

// 100 pictures at 25 per second and 4 s of sound in MP4: the last picture lies at 3.96 s, the file
// ends at 4 s or a little later.
std::string hundred_pictures_mp4() {
    return media_fixture("outcome_100_pictures.mp4", "-f lavfi -i testsrc=size=64x48:rate=25:duration=4 "
                                                     "-f lavfi -i sine=duration=4 -c:v libx264 -g 25 -bf 2 "
                                                     "-pix_fmt yuv420p -c:a aac");
}

// 3 s of pictures beside 6 s of sound.
std::string short_video_long_sound_mp4() {
    return media_fixture("outcome_short_video.mp4", "-f lavfi -i testsrc=size=64x48:rate=25:duration=3 "
                                                    "-f lavfi -i sine=duration=6 -c:v libx264 -g 25 -bf 2 "
                                                    "-pix_fmt yuv420p -c:a aac");
}

// A position after the last picture but within the media shows the last picture: the probe
// saves it and reports success, and a play run delivers it, timed from the position, with at
// least one entry before the video side ends. A play run from the end of the media gets no
// picture; a probe there takes a second before the end.
TEST(SeekOutcome, AfterTheLastPictureTheLastPictureIsOnShow) {
    struct Case {
        const char *name;
        std::string media;
        int64_t position_us;
        bool play_shows_last;
    };
    const Case cases[] = {
        {"100 pictures, between the last and the end", hundred_pictures_mp4(), 3980 * MS, true},
        {"pictures shorter than the sound", short_video_long_sound_mp4(), 4500 * MS, true},
        {"at the end of the sound", short_video_long_sound_mp4(), 6000 * MS, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LinearDecode reference;
        ASSERT_TRUE(decode_linearly(c.media, WIDTH, HEIGHT, 48000, 2, &reference));
        ASSERT_LT(reference.pictures.back().time_us, c.position_us);
        size_t last = reference.pictures.size() - 1;

        ProbeOutcome probe = probe_file(c.media, scratch_directory("outcome_after_last_probe-" + case_name(c.name)),
                                        c.position_us);
        ASSERT_EQ(probe.exit.exit_code, 0);
        EXPECT_EQ(probe.results.seek_succeeded, 1);
        EXPECT_EQ(
            differs_from_reference(reference, std::vector<uint8_t>(probe.pixels.begin(), probe.pixels.end()), last), 0u)
            << "probe";

        PlayRequest request;
        request.start_position_us = c.position_us;
        ConsumerOptions options;
        options.copy_entry = 0;
        PlayOutcomeRecord run = play_file(c.media, scratch_directory("outcome_after_last_play-" + case_name(c.name)),
                                          request, options);
        ASSERT_EQ(run.exit.exit_code, 0);
        EXPECT_TRUE(run.consumer.video_end_seen);
        if (!c.play_shows_last) {
            EXPECT_TRUE(run.consumer.pictures.empty());
            EXPECT_TRUE(run.consumer.entries.empty());
            continue;
        }
        ASSERT_EQ(run.consumer.pictures.size(), 1u);
        EXPECT_GE(run.consumer.entries.size(), 1u);
        ASSERT_EQ(run.consumer.picture_copy_index, 0);
        EXPECT_EQ(differs_from_reference(reference, run.consumer.picture_copy, last), 0u) << "play";
        EXPECT_EQ(run.consumer.pictures[0].time_us,
                  reference.pictures[last].time_us + reference.start_offset_us - c.position_us);
    }
}

// The amounts and targets of the seeks of the video input that the host's log records, in order:
// the passes that seek both inputs and those that seek the video input alone.
std::vector<std::string> video_seeks(const std::string &log) {
    std::vector<std::string> seeks;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("amount=");
        bool video = line.find("Settings file progress") != std::string::npos ||
                     line.find("Seek the video alone") != std::string::npos;
        if (video && at != std::string::npos) seeks.push_back(line.substr(at, line.find('.') - at));
    }
    return seeks;
}

// A sound track that ended long before the target moves nothing: the audio input alone goes back
// until a pass from the start shows that no sound lies at the target, and the video input is
// sought as in a run without sound, once, instead of going back with the audio and decoding every
// picture from the start.
TEST(SeekOutcome, SoundThatEndedLongBeforeTheTargetLeavesTheVideoSeekAlone) {
    // The sound is the first stream, so that the audio input's time seek, by the sound's own
    // index, lands past its end.
    std::string media = media_fixture("outcome_short_sound.mkv", "-f lavfi -i testsrc=size=64x48:rate=10:duration=40 "
                                                                 "-f lavfi -i sine=duration=2 -map 1:a -map 0:v "
                                                                 "-c:v libx264 -g 20 -pix_fmt yuv420p -c:a aac");
    constexpr int64_t START_US = 35000 * MS;
    LinearDecode reference;
    ASSERT_TRUE(decode_linearly(media, WIDTH, HEIGHT, 48000, 2, &reference));
    int32_t expected = -1;
    for (size_t i = 0; i < reference.pictures.size() && expected < 0; ++i) {
        if (reference.pictures[i].time_us >= START_US) expected = int32_t(i);
    }
    ASSERT_GE(expected, 0);
    std::vector<std::string> seeks[2];
    for (int32_t disable_audio : {0, 1}) {
        SCOPED_TRACE(disable_audio ? "without sound" : "with sound");
        PlayRequest request;
        request.start_position_us = START_US;
        request.disable_audio = disable_audio;
        ConsumerOptions options;
        options.copy_entry = 0;
        std::string home = scratch_directory(disable_audio ? "outcome_short_sound_off" : "outcome_short_sound");
        PlayOutcomeRecord run = play_file(media, home, request, options);
        ASSERT_EQ(run.exit.exit_code, 0);
        ASSERT_EQ(run.consumer.picture_copy_index, 0);
        EXPECT_EQ(differs_from_reference(reference, run.consumer.picture_copy, size_t(expected)), 0u);
        EXPECT_EQ(run.consumer.pcm_bytes, 0);
        std::string log = read_file(host_log_path(home));
        seeks[disable_audio] = video_seeks(log);
        if (!disable_audio) {
            EXPECT_NE(log.find("Seek the audio alone"), std::string::npos);
        }
    }
    EXPECT_EQ(seeks[0], seeks[1]);
    EXPECT_EQ(seeks[1], std::vector<std::string>{"amount=35000000 syncPos=35000000"});
}

// A probe whose position lies past the last picture reads the video to its end; the play run on
// the same block still synchronises its byte seeks, so that it starts at the picture there.
TEST(SeekOutcome, ProbeThatReadTheVideoToItsEndLeavesTheByteSeeksOfPlaySynchronised) {
    std::string media = media_fixture("outcome_short_video.ts",
                                      "-f lavfi -i testsrc=size=64x48:rate=25:duration=2 -f lavfi -i sine=duration=4 "
                                      "-c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p -c:a mp2");
    PlayRequest request;
    request.start_position_us = 1500 * MS;
    ConsumerOptions options;
    options.copy_entry = 0;
    // At or past the end the probe takes a second before it: past the last picture.
    PlayOutcomeRecord run = play_file(media, scratch_directory("outcome_after_probe"), request, options, 10000 * MS);
    ASSERT_EQ(run.probe_exit.exit_code, 0);
    ASSERT_EQ(run.exit.exit_code, 0);
    ASSERT_EQ(run.consumer.picture_copy_index, 0);
    expect_picture(std::string(run.consumer.picture_copy.begin(), run.consumer.picture_copy.end()), media,
                   first_picture_at_or_after(linear_picture_times_us(media), request.start_position_us));
}

// With video disabled, a file that seeks by time is still sought by time: a byte seek would fail.
TEST(SeekOutcome, ProbeWithVideoDisabledSeeksTheAudioByItsOwnFormat) {
    std::string media = media_fixture("outcome_h264_aac.mp4", "-f lavfi -i testsrc=size=64x48:rate=25:duration=3 "
                                                              "-f lavfi -i sine=duration=3 -c:v libx264 -g 25 "
                                                              "-pix_fmt yuv420p -c:a aac");
    std::string home = scratch_directory("outcome_no_video");
    ProbeOutcome probe = probe_file(media, home, 1500 * MS, 1);
    ASSERT_TRUE(probe.exit.exited);
    EXPECT_EQ(probe.exit.exit_code, 0);
    EXPECT_EQ(probe.results.seek_succeeded, 1);
    EXPECT_TRUE(probe.pixels.empty());
    std::string log = read_file(host_log_path(home));
    EXPECT_EQ(log.find("Faild to Seek"), std::string::npos);
    EXPECT_NE(log.find("Check the audio and video are synchronized, position=1500000"), std::string::npos);
}

constexpr int64_t RAMP_PERIOD_US = 8000 * MS;
constexpr int32_t RAMP_FULL_SCALE = 32768;
// A stereo ramp of RAMP_PERIOD_US per full scale, which a play run at its rate passes on unmixed:
// each sample tells its own time, kept by the codecs below to a few milliseconds.
const std::string RAMP_SOURCE = "-f lavfi -i aevalsrc='mod(t\\,8)/8|mod(t\\,8)/8':s=48000:d=";

int64_t ramp_time_us(int16_t sample) { return int64_t(sample) * RAMP_PERIOD_US / RAMP_FULL_SCALE; }

// Sound alone in containers that seek by bytes starts at the target, not where the byte estimate
// of whole seconds landed.
TEST(SeekOutcome, ByteSeekOfSoundAloneStartsAtTheTarget) {
    constexpr int64_t CODEC_ERROR_US = 20 * MS;
    const std::string ramp = RAMP_SOURCE + "5 ";
    struct Case {
        const char *name;
        std::string media;
        int64_t packet_us;  // the first packet at or after the target begins at most this much later
    };
    const Case cases[] = {
        {"lossless sound in Ogg", media_fixture("outcome_ramp_flac.ogg", ramp + "-c:a flac -sample_fmt s16"), 96 * MS},
        {"MPEG audio in a transport stream", media_fixture("outcome_ramp_mp2.ts", ramp + "-c:a mp2 -b:a 384k"),
         24 * MS},
    };
    for (const Case &c : cases) {
        for (int64_t start_us : {3550 * MS, 1900 * MS}) {
            SCOPED_TRACE(testing::Message() << c.name << " from " << start_us);
            PlayRequest request;
            request.start_position_us = start_us;
            ConsumerOptions options;
            options.keep_pcm = true;
            const std::string home = scratch_directory("outcome_ramp-" + case_name(c.name) + "-" +
                                                       std::to_string(start_us));
            PlayOutcomeRecord run = play_file(c.media, home, request, options);
            ASSERT_EQ(run.exit.exit_code, 0);
            std::vector<int16_t> first = first_samples(run.consumer.pcm, request.channels, 1);
            ASSERT_EQ(first.size(), 1u);
            int64_t first_us = ramp_time_us(first[0]);
            EXPECT_GE(first_us, start_us - CODEC_ERROR_US);
            EXPECT_LE(first_us, start_us + c.packet_us + CODEC_ERROR_US);
        }
    }
}

// Raw ADPCM in KVAG seeks by bytes only, and its packet times start again from the stream's first
// time after the landing: its bytes per second are constant, so the landing's own time is known
// and the sound plays from the target, within one packet, to the end; a start past the end of the
// sound ends the audio side without a sample. (Decoding from the middle of the stream starts from
// a zero predictor, so the samples themselves do not tell where it began.)
TEST(SeekOutcome, ByteSeekWhoseTimesRestartPlaysFromTheTarget) {
    constexpr int64_t SOUND_US = 6000 * MS;
    constexpr int32_t RATE = 48000;
    // 4096 bytes a packet, two channels of 4 bits a sample.
    constexpr int64_t PACKET_FRAMES = 4096;
    std::string media = media_fixture("outcome_tone.kvag", "-f lavfi -i sine=duration=6:sample_rate=48000 -ac 2 "
                                                           "-c:a adpcm_ima_ssi -f kvag");
    struct Case {
        const char *name;
        int64_t start_us;
    };
    const Case cases[] = {
        {"on a whole second", 3000 * MS},
        {"half a second past the landing", 4500 * MS},
        {"most of a second past the landing", 2900 * MS},
        {"past the end", 8000 * MS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", from " << c.start_us);
        PlayRequest request;
        request.start_position_us = c.start_us;
        request.sample_rate = RATE;
        ConsumerOptions options;
        PlayOutcomeRecord run = play_file(media, scratch_directory(std::string("outcome_kvag_") + c.name), request,
                                          options);
        ASSERT_EQ(run.exit.exit_code, 0);
        EXPECT_TRUE(run.consumer.audio_end_seen);
        int64_t frames = run.consumer.pcm_bytes / (2 * request.channels);
        int64_t to_the_end = std::max<int64_t>(0, (SOUND_US - c.start_us) * RATE / 1000000);
        EXPECT_LE(frames, to_the_end);
        EXPECT_GE(frames, std::max<int64_t>(0, to_the_end - PACKET_FRAMES));
    }
}

// Pictures that begin 2 s after the sound move the start there in a second pass of the
// synchronisation, while the parent is already consuming: it must get the sound from the start
// found, without a sample of the first pass and without a gap or a jump.
TEST(SeekOutcome, StartThatNeedsASecondPassGivesTheParentOnlyItsSound) {
    std::string media = media_fixture(
        "outcome_late_pictures.ts",
        RAMP_SOURCE + "4 -itsoffset 2 -f lavfi -i testsrc=size=64x48:rate=25:duration=2 "
                      "-map 1:v -map 0:a -c:v libx264 -g 25 -bf 2 -pix_fmt yuv420p -c:a mp2 -b:a 384k");
    constexpr int64_t START_US = 2000 * MS;
    constexpr int64_t PACKET_US = 24 * MS;
    constexpr int64_t CODEC_ERROR_US = 20 * MS;
    // Neighbouring samples of the ramp differ by about a tenth of a level; the codec adds a little.
    constexpr int32_t LARGEST_STEP = 200;
    PlayRequest request;
    ConsumerOptions options;
    options.keep_pcm = true;
    PlayOutcomeRecord run = play_file(media, scratch_directory("outcome_second_pass"), request, options);
    ASSERT_EQ(run.exit.exit_code, 0);
    std::vector<int16_t> left = first_samples(run.consumer.pcm, request.channels, run.consumer.pcm.size());
    ASSERT_FALSE(left.empty());
    EXPECT_GE(ramp_time_us(left.front()), START_US - CODEC_ERROR_US);
    EXPECT_LE(ramp_time_us(left.front()), START_US + PACKET_US + CODEC_ERROR_US);
    size_t jumps = 0;
    for (size_t i = 1; i < left.size(); ++i) jumps += std::abs(left[i] - left[i - 1]) > LARGEST_STEP;
    EXPECT_EQ(jumps, 0u);
    EXPECT_NEAR(double(left.size()), 2.0 * 48000, 2.0 * 1152);
}

// MPEG-4 pictures with a single key picture, cut behind it with the stream headers kept: the
// decoder makes pictures from the first packets on references it never saw, and after any seek
// no picture starts from a key picture. The probe's seek finds the sound at its position but no
// picture to show: it is no success, also when the seek of the sound alone follows the video's end.
TEST(SeekOutcome, ProbeWithoutAPictureToShowIsNoSuccessWhateverTheSoundFound) {
    std::string whole = media_fixture("outcome_one_key_picture.ts",
                                      "-f lavfi -i testsrc=size=64x48:rate=25:duration=4 -f lavfi -i sine=duration=4 "
                                      "-c:v mpeg4 -g 1000 -bf 0 -flags +global_header -bsf:v dump_extra=freq=all "
                                      "-c:a mp2 -f mpegts");
    std::string media = fixture_from_byte("outcome_one_key_picture_cut.ts", whole, 30 * 188);
    ASSERT_FALSE(media.empty());
    for (int64_t position_us : {1000 * MS, 2000 * MS}) {
        SCOPED_TRACE(testing::Message() << "at " << position_us);
        ProbeOutcome probe = probe_file(media, scratch_directory("outcome_no_picture_" + std::to_string(position_us)),
                                        position_us);
        ASSERT_TRUE(probe.exit.exited && probe.exit.exit_code == 0);
        EXPECT_EQ(probe.results.probe_complete, 1);
        EXPECT_EQ(probe.results.video_available, 0) << "the video was read to its end";
        EXPECT_EQ(probe.results.seek_succeeded, 0);
    }
}

// The lowest position that a probe's seeks went back to, from the host's log.
int64_t lowest_seek_amount(const std::string &home) {
    std::istringstream log(read_file(host_log_path(home)));
    int64_t lowest = INT64_MAX;
    for (std::string line; std::getline(log, line, '\n');) {
        size_t at = line.find("amount=");
        if (at != std::string::npos) lowest = std::min(lowest, int64_t(std::atoll(line.c_str() + at + 7)));
    }
    return lowest;
}

// H.264 with intra refresh never sets the key flag after its first picture: a seek must find the
// refresh that the target needs, going back about as far as for the same pictures with a key
// picture every 2 s, not to the start of the file.
TEST(SeekOutcome, IntraRefreshGoesBackAboutAsFarAsKeyPictures) {
    const std::string source = "-f lavfi -i testsrc=size=64x48:rate=25:duration=20 -f lavfi -i sine=duration=20 "
                               "-c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 2 -c:a mp2 ";
    std::string keys = media_fixture("outcome_keys_every_2s.ts", source + "-g 50 -keyint_min 50 -sc_threshold 0");
    std::string refresh = media_fixture("outcome_refresh_every_2s.ts",
                                        source + "-x264-params intra-refresh=1:keyint=50");
    std::vector<int64_t> refresh_times = linear_picture_times_us(refresh);
    for (int64_t position_us : {9300 * MS, 15300 * MS}) {
        SCOPED_TRACE(testing::Message() << "at " << position_us);
        std::string keys_home = scratch_directory("outcome_keys_" + std::to_string(position_us));
        std::string refresh_home = scratch_directory("outcome_refresh_" + std::to_string(position_us));
        ProbeOutcome with_keys = probe_file(keys, keys_home, position_us);
        ProbeOutcome with_refresh = probe_file(refresh, refresh_home, position_us);
        ASSERT_EQ(with_keys.results.seek_succeeded, 1);
        ASSERT_EQ(with_refresh.results.seek_succeeded, 1);
        // The bitmap is the picture after the one at the position.
        int64_t expected = first_picture_at_or_after(refresh_times, position_us) + 1;
        EXPECT_EQ(differing_bytes(with_refresh.pixels, linear_picture_bgra(refresh, expected, 64, 48), 3), 0u);
        EXPECT_GE(lowest_seek_amount(refresh_home), lowest_seek_amount(keys_home) - 4 * 1000 * MS);
    }
}

}  // namespace
