// Seeks on inter-coded media through the real executable and the stand-in parent: files with
// long groups of pictures, B-pictures, open groups and compressed sound, in five containers. For a
// table of targets the probe's bitmap, and in play the first picture and the first PCM after a
// seek, must equal what a linear decode of the same file gives at the picture and the audio
// packet where the seek has to start: the first picture and the first audio packet at or after
// the target. Every later picture of the play run must be the picture of the linear decode at its
// time: a picture decoded without its key picture matches none.
//
// The play runs start late in the file and seek backwards once the audio worker has read its
// input to the end and the video worker holds pictures past the target, so a decoder that kept
// its state across the seek shows as a wrong picture or as missing sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/consume_run.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"
#include "tests/support/linear_decode.h"
#include "tests/support/in_process_host.h"
#include "tests/support/seek_runs.h"
#include "tools/parent.h"

namespace {

constexpr int32_t WIDTH = 96;
constexpr int32_t HEIGHT = 64;
constexpr int32_t SAMPLE_RATE = 48000;
constexpr int32_t CHANNELS = 2;
constexpr int64_t SECOND_US = 1000000;
// A first item this far past the target is an overshoot: the seek then starts at that item.
constexpr int64_t OVERSHOOT_US = 200000;
// Microseconds of the first PCM compared, and how far a sample may stray from the reference: the
// sound decoder has been fed the packets before the one at the target, so that the sound after a
// seek is that of a decode from the start. A decoder that started cold at the target, or a packet
// too early or too late, strays by thousands.
constexpr int64_t COMPARED_US = 300000;
constexpr int32_t PCM_TOLERANCE = 400;
// Levels a picture byte may stray from the reference.
constexpr int32_t PICTURE_TOLERANCE = 3;

// Four seconds of a moving test pattern with its frame counter and of a tone whose pitch rises,
// a different one on each channel, so that every picture and every stretch of sound is unique.
std::string sources(int32_t rate, int32_t seconds) {
    std::string length = std::to_string(seconds);
    return "-f lavfi -i testsrc=size=96x64:rate=" + std::to_string(rate) + ":duration=" + length +
           " -f lavfi -i aevalsrc=exprs='0.5*sin(2*PI*t*(300+150*t/" + length + "*4))|0.4*sin(2*PI*t*(900-100*t/" +
           length + "*4))':s=48000:d=" + length + " ";
}
const std::string H264 = "-c:v libx264 -preset veryfast -pix_fmt yuv420p -sc_threshold 0 -bf 3 ";

struct MediaCase {
    const char *name;
    const char *file;
    const char *encoding;
    int32_t rate;     // pictures per second
    bool b_pictures;  // what the fixture must hold
    bool open_groups;
    int32_t seconds = 4;
    // Transport packets of 188 bytes cut from the start, as a recording that begins in the middle
    // of a stream: no key picture, a piece of a packet first.
    int32_t cut_packets = 0;
};

// A busy first third of noise, where the byte estimates of whole seconds at the average bit rate
// land long before their time.
#define BUSY_START "-vf 'noise=alls=100:allf=t+u:enable=lt(t\\,1.3)' "
// The recovery messages of open groups removed, as some recorders do: I pictures that are neither
// key pictures nor marked as points to start from.
#define WITHOUT_RECOVERY_MESSAGES "-bsf:v filter_units=remove_types=6 "

// clang-format off
const MediaCase MEDIA[] = {
    {"mp4_h264_aac", "seek_media.mp4", "-g 50 -keyint_min 50 -c:a aac -b:a 128k", 25, true, false},
    {"mkv_mpeg4_mp2", "seek_media.mkv", "-c:v mpeg4 -g 25 -bf 2 -q:v 3 -c:a mp2 -b:a 192k", 25, true, true},
    {"ts_h264_aac", "seek_media.ts", "-g 25 -keyint_min 25 -c:a aac -b:a 128k", 25, true, false},
    // The decoder makes grey references for pictures whose key picture it has not seen, and
    // marks none of them.
    {"ts_hevc_mp2", "seek_media_hevc.ts",
     "-c:v libx265 -crf 12 -x265-params bframes=4:keyint=50:open-gop=1:log-level=error "
     "-pix_fmt yuv420p -c:a mp2 -b:a 192k", 25, true, true},
    // No B-pictures; the decoder warns about a first picture that is no key picture and decodes
    // it on a grey one. Ogg is sought by bytes; at 30 pictures a second the groups of 25 do not
    // line up with the whole seconds that the byte estimates stand for.
    {"ogg_theora_flac", "seek_media_theora_flac.ogg", "-c:v libtheora -g 25 -q:v 7 -c:a flac", 30, false, false},
    // The Vorbis headers take more bytes than a second of the whole file, so that a byte estimate
    // of the first second lands in them and the sound's first packet follows, at its own time.
    {"ogg_theora_vorbis", "seek_media_theora_vorbis.ogg", "-c:v libtheora -g 25 -q:v 7 -c:a libvorbis", 30, false, false},
    // The bit rate of these falls by ten times after the first third.
    {"ts_h264_mp2_busy_start", "seek_media_busy.ts", BUSY_START "-g 25 -keyint_min 25 -c:a mp2 -b:a 192k", 25, true,
     false},
    {"ps_mpeg2_mp2_busy_start", "seek_media_busy.vob",
     BUSY_START "-c:v mpeg2video -q:v 2 -g 30 -bf 2 -c:a mp2 -b:a 192k -f vob", 25, true, true},
    {"ogg_theora_vorbis_busy_start", "seek_media_busy.ogg",
     BUSY_START "-c:v libtheora -g 25 -q:v 7 -c:a libvorbis", 25, false, false},
    // The decoder sets the key flag on the first picture alone; a refresh of the whole picture
    // starts every 2 s.
    {"ts_h264_intra_refresh", "seek_media_refresh.ts", "-x264-params intra-refresh=1:keyint=50 -c:a mp2", 25, true,
     true},
    // The same cut in its second second, with the parameter sets before every picture: the file has
    // no key picture at all, and its first pictures cannot be shown.
    {"ts_h264_intra_refresh_cut", "seek_media_refresh_cut.ts",
     "-x264-params intra-refresh=1:keyint=50 -bsf:v h264_mp4toannexb,dump_extra=freq=all -c:a mp2 -f mpegts", 25,
     true, true, 8, 400},
    // Sought by time: the container's index holds a key packet at every refresh start, where the
    // decoder marks the pictures before the refresh done as corrupt.
    {"mp4_h264_intra_refresh", "seek_media_refresh.mp4", "-x264-params intra-refresh=1:keyint=50 -c:a aac", 25, true,
     true},
    // The demuxers flag no packet after the first as a key packet, so no leading picture is counted.
    {"mp4_h264_open_groups_without_recovery", "seek_media_open_groups.mp4",
     "-x264-params open-gop=1:keyint=50 " WITHOUT_RECOVERY_MESSAGES "-c:a aac", 25, true, false},
    {"ts_h264_open_groups_without_recovery", "seek_media_open_groups.ts",
     "-x264-params open-gop=1:keyint=40 " WITHOUT_RECOVERY_MESSAGES "-c:a mp2", 25, true, false},
    // A time seek to a key picture lands on the sound packet at its time, with no packet before
    // it, which the Opus decoder needs for its pre-roll. The sound begins 26 ms after the
    // pictures, so that a seek to 0 lands on its first packet, whose decoding drops the decoder's
    // delay at the start of the stream.
    {"webm_vp8_opus", "seek_media_late_sound.webm", "-c:v libvpx -g 50 -b:v 300k -c:a libopus -bsf:a setts=ts=TS+40",
     25, false, false},
};
// clang-format on

std::string make_media(const MediaCase &media) {
    std::string encoding = media.encoding;
    bool own_codec = encoding.find("-c:v") != std::string::npos;
    std::string whole = media.cut_packets > 0 ? std::string("uncut_") + media.file : std::string(media.file);
    std::string path = media_fixture(whole, sources(media.rate, media.seconds) + (own_codec ? "" : H264) + encoding);
    if (media.cut_packets == 0) return path;
    return fixture_from_byte(media.file, path, size_t(media.cut_packets) * 188);
}

enum TargetKind {
    AT_START,
    AT_KEY_PICTURE,
    BETWEEN_KEY_PICTURES,
    A_SECOND_LATER,
    AT_B_PICTURE,
    BEFORE_KEY_PICTURE,
    AT_LAST_PICTURE,
    PAST_THE_END,
};

struct TargetCase {
    const char *name;
    TargetKind kind;
};

const TargetCase TARGETS[] = {
    {"start", AT_START},
    {"key picture", AT_KEY_PICTURE},
    {"between key pictures", BETWEEN_KEY_PICTURES},
    {"a second later", A_SECOND_LATER},
    {"B-picture", AT_B_PICTURE},
    {"just before a key picture", BEFORE_KEY_PICTURE},
    {"last picture", AT_LAST_PICTURE},
    {"past the end", PAST_THE_END},
};

// Whether a seek can start from the picture: a key picture, or a key packet of the demuxer (where
// a refresh of the picture starts); where neither follows the first picture, an I picture (where
// a group starts).
bool starts_group(const LinearDecode &reference, const ReferencePicture &picture) {
    auto keyed = [](const ReferencePicture &p) { return p.key || p.key_packet; };
    if (std::any_of(reference.pictures.begin() + 1, reference.pictures.end(), keyed)) return keyed(picture);
    return picture.type == 'I';
}

// The second key picture: the start of the first group past the start that holds more than one
// picture, which a seek can land in. (An encoder may make every picture of a busy stretch a key
// picture.)
const ReferencePicture &second_key_picture(const LinearDecode &reference) {
    const std::vector<ReferencePicture> &pictures = reference.pictures;
    for (size_t i = 1; i < pictures.size(); ++i) {
        if (!starts_group(reference, pictures[i]) || pictures[i].time_us <= pictures.front().time_us) continue;
        size_t next = i + 1;
        while (next < pictures.size() && !starts_group(reference, pictures[next])) ++next;
        if (next - i > 1) return pictures[i];
    }
    return pictures.front();
}

int64_t target_time(const LinearDecode &reference, TargetKind kind) {
    int64_t key_us = second_key_picture(reference).time_us;
    switch (kind) {
    case AT_START:
        return 0;
    case AT_KEY_PICTURE:
        return key_us;
    case BETWEEN_KEY_PICTURES:
        return key_us + 507000;  // on no picture's time and on no packet's
    case A_SECOND_LATER:
        return key_us + 1507000;  // where a byte estimate of whole seconds lands in another group
    case AT_B_PICTURE:
        for (const ReferencePicture &picture : reference.pictures) {
            if (picture.type == 'B' && picture.time_us > key_us + 300000) return picture.time_us;
        }
        break;
    case BEFORE_KEY_PICTURE:
        return key_us - 13000;  // the picture before the key picture's group, in the previous group
    case AT_LAST_PICTURE:
        return reference.pictures.back().time_us;  // held back by the decoder when the input ends
    case PAST_THE_END:
        return reference.duration_us + SECOND_US;
    }
    ADD_FAILURE() << "no target of kind " << kind;
    return 0;
}

template <typename Item>
int32_t first_at_or_after(const std::vector<Item> &items, int64_t target_us) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].time_us >= target_us) return int32_t(i);
    }
    return -1;
}

// Where a seek to target has to start: the first audio packet at or after it, then the first
// picture at or after it. When one of them lies an overshoot or more past the target, the seek
// gives the target up and starts again at that item's time.
struct ExpectedStart {
    int64_t sync_base_us;  // the target of the pass that synchronised
    int32_t packet;        // -1: the side ends
    int32_t picture;
};

ExpectedStart expected_start(const LinearDecode &reference, int64_t target_us) {
    for (;;) {
        ExpectedStart start = {target_us, first_at_or_after(reference.audio_packets, target_us), -1};
        int64_t overshoot_us = 0;
        if (start.packet >= 0 && reference.audio_packets[start.packet].time_us - target_us >= OVERSHOOT_US) {
            overshoot_us = reference.audio_packets[start.packet].time_us;
        } else {
            start.picture = first_at_or_after(reference.pictures, target_us);
            if (start.picture >= 0 && reference.pictures[start.picture].time_us - target_us >= OVERSHOOT_US)
                overshoot_us = reference.pictures[start.picture].time_us;
        }
        if (overshoot_us <= 0) return start;
        target_us = overshoot_us;
    }
}

// The picture the probe leaves: a position at or past the end becomes one second before it; at
// or before 0 nothing is seeked and the second picture stays; otherwise the picture that the
// decoder gives after the synchronised one, or that one when it is the last.
int32_t expected_probe_picture(const LinearDecode &reference, int64_t start_us) {
    int64_t position = start_us >= reference.duration_us ? reference.duration_us - SECOND_US : start_us;
    if (position <= 0) return 1;
    int32_t synchronised = expected_start(reference, position).picture;
    if (synchronised < 0) return -1;
    return std::min(synchronised + 1, int32_t(reference.pictures.size()) - 1);
}

struct Difference {
    int32_t largest;  // largest difference of one byte or sample
    int64_t count;    // bytes or samples that differ beyond the tolerance
};

template <typename T>
Difference compare(const T *a, const T *b, size_t n, int32_t tolerance) {
    Difference d = {0, 0};
    for (size_t i = 0; i < n; ++i) {
        int32_t delta = std::abs(int32_t(a[i]) - int32_t(b[i]));
        d.largest = std::max(d.largest, delta);
        d.count += delta > tolerance ? 1 : 0;
    }
    return d;
}

// Which picture of the reference the host's picture is, within the tolerance; -1: none.
int32_t matching_picture(const LinearDecode &reference, const uint8_t *bgra) {
    for (size_t i = 0; i < reference.pictures.size(); ++i) {
        const std::vector<uint8_t> &candidate = reference.pictures[i].bgra;
        if (compare(bgra, candidate.data(), candidate.size(), PICTURE_TOLERANCE).count == 0) return int32_t(i);
    }
    return -1;
}

void expect_picture(const LinearDecode &reference, const uint8_t *bgra, int32_t expected, const char *what) {
    const std::vector<uint8_t> &want = reference.pictures[size_t(expected)].bgra;
    Difference d = compare(bgra, want.data(), want.size(), PICTURE_TOLERANCE);
    EXPECT_EQ(d.count, 0) << what << ": not picture " << expected << " (largest difference " << d.largest
                          << "); it is picture " << matching_picture(reference, bgra);
}

// The PCM that a seek delivered (bytes of it from pcm) must begin with the sound of the packet
// where the seek has to start, as a decode from the start gives it, or be empty when the sound
// ends there.
void expect_first_pcm(const LinearDecode &reference, const ExpectedStart &start, int32_t sample_rate,
                      const uint8_t *pcm, int64_t bytes) {
    int64_t got_frames = bytes / (CHANNELS * 2);
    if (start.packet < 0) {
        EXPECT_EQ(got_frames, 0) << "PCM after the seek";
        return;
    }
    int64_t first = reference.audio_packets[size_t(start.packet)].first_frame;
    int64_t left = int64_t(reference.pcm.size()) / CHANNELS - first;
    int64_t frames = std::min(COMPARED_US * sample_rate / SECOND_US, left);
    ASSERT_GE(got_frames, frames) << "PCM after the seek";
    Difference d = compare(reinterpret_cast<const int16_t *>(pcm), reference.pcm.data() + first * CHANNELS,
                           size_t(frames * CHANNELS), PCM_TOLERANCE);
    EXPECT_EQ(d.count, 0) << "first PCM is not that of packet " << start.packet << " at "
                          << reference.audio_packets[size_t(start.packet)].time_us << " us (largest difference "
                          << d.largest << " in " << d.count << " samples)";
}

void PrintTo(const MediaCase &media, std::ostream *os) { *os << media.name; }

class SeekMedia : public testing::TestWithParam<MediaCase> {
protected:
    std::string media;
    LinearDecode reference;
    std::string home;

    void SetUp() override {
        media = make_media(GetParam());
        ASSERT_FALSE(media.empty());
        ASSERT_TRUE(decode_linearly(media, WIDTH, HEIGHT, SAMPLE_RATE, CHANNELS, &reference));
        home = scratch_directory(std::string("seek-media-") + GetParam().name);
        // The fixture must be what the table relies on: groups of 25 pictures or more, with
        // B-pictures and leading pictures where the row says so, and pictures that tell
        // themselves apart within the tolerance.
        const ReferencePicture *second_key = &second_key_picture(reference);
        ASSERT_GE(second_key - reference.pictures.data(), 25);
        ASSERT_EQ(std::any_of(reference.pictures.begin(), reference.pictures.end(),
                              [](const ReferencePicture &p) { return p.type == 'B'; }),
                  GetParam().b_pictures);
        ASSERT_EQ(reference.leading_pictures > 0, GetParam().open_groups) << reference.leading_pictures;
        for (size_t i = 1; i < reference.pictures.size(); ++i) {
            const std::vector<uint8_t> &a = reference.pictures[i - 1].bgra;
            ASSERT_GT(compare(a.data(), reference.pictures[i].bgra.data(), a.size(), PICTURE_TOLERANCE).count, 50)
                << "pictures " << i - 1 << " and " << i << " look alike";
        }
    }

    // Probes the file at start_us on block and checks the bitmap that stays.
    void check_probe(ParentBlock *block, int64_t start_us) {
        ProbeRequest request;
        request.media_path = media;
        request.picture_path = home + "/picture.bmp";
        request.start_position_us = start_us;
        std::remove(request.picture_path.c_str());
        HostExit exit = run_probe(block, request, host_launch(home), host_run_timeout_ms());
        ASSERT_TRUE(exit.exited && exit.exit_code == 0) << "probe exit " << exit.exit_code;
        EXPECT_EQ(block->block->probe_complete, 1);
        EXPECT_EQ(block->block->seek_succeeded, start_us > 0 ? 1 : 0);
        std::string file = read_file(request.picture_path);
        ASSERT_EQ(file.size(), 54u + size_t(WIDTH) * HEIGHT * 4);
        int32_t expected = expected_probe_picture(reference, start_us);
        ASSERT_GE(expected, 0);
        expect_picture(reference, reinterpret_cast<const uint8_t *>(file.data()) + 54, expected, "probe bitmap");
    }

    // Plays from a second after the second key picture, past every target of the table but the
    // last ones, and, once the audio side has ended, seeks to target_us; checks the
    // first picture and the first PCM of the seek against the reference.
    void check_play(ParentBlock *block, int64_t target_us) {
        ParentRings rings;
        ASSERT_TRUE(create_rings(&rings, RingOptions{WIDTH, HEIGHT, 4, 0, 0}));
        PlayRequest request;
        request.media_path = media;
        request.start_position_us = second_key_picture(reference).time_us + SECOND_US;
        request.sample_rate = SAMPLE_RATE;
        request.channels = CHANNELS;
        ASSERT_TRUE(fill_play_request(block->block, request, rings));
        ConsumerOptions options;
        options.keep_pcm = true;
        options.keep_pictures = true;
        // Taking nothing after the first entry keeps the video worker in the middle of the file,
        // its decoder holding pictures, until the seek is served.
        options.stall_after_entries = 1;
        options.stall_ms = host_run_timeout_ms();
        PlayConsumer consumer;
        init_consumer(&consumer, block->block, &rings, options);
        HostExit exit = consume_run(*block, host_launch(home), &consumer, host_run_timeout_ms(), [&] {
            bool audio_ended = std::atomic_ref<int32_t>(rings.audio->end_flag).load() != 0;
            if (consumer.options.seeks.empty() && audio_ended && consumer.stall_until_us > 0) {
                consumer.options.seeks.push_back(SeekPlan{target_us, SEEK_AFTER_MS, 0});
            }
            if (!consumer.seeks.empty() && consumer.seeks[0].served) consumer.stall_until_us = -1;
        });
        ASSERT_FALSE(exit.timed_out);
        ASSERT_TRUE(exit.exited && exit.exit_code == 0) << "play exit " << exit.exit_code;
        ASSERT_EQ(consumer.seeks.size(), 1u) << "the seek was never raised";
        ASSERT_TRUE(consumer.seeks[0].served);
        EXPECT_EQ(consumer.protocol_errors, 0);

        ExpectedStart start = expected_start(reference, target_us);
        const SeekRecord &seek = consumer.seeks[0];
        if (start.picture < 0) {
            EXPECT_EQ(int64_t(consumer.pictures.size()), seek.pictures_before) << "pictures after the seek";
        } else if (int64_t(consumer.pictures.size()) <= seek.pictures_before) {
            ADD_FAILURE() << "no picture after the seek";
        } else {
            const ReceivedPicture &first = consumer.pictures[size_t(seek.pictures_before)];
            expect_picture(reference, first.bgra.data(), start.picture, "first picture of the seek");
            // Slot times count from the target on the stream's own scale, start offset included; a
            // picture without a timestamp of its own has no time on that scale.
            if (reference.pictures[size_t(start.picture)].timed) {
                EXPECT_EQ(first.time_us, reference.pictures[size_t(start.picture)].time_us + reference.start_offset_us -
                                             start.sync_base_us);
            }
            expect_later_pictures(consumer, seek.pictures_before + 1, start.sync_base_us);
        }

        expect_first_pcm(reference, start, SAMPLE_RATE, consumer.pcm.data() + seek.pcm_bytes_before,
                         consumer.pcm_bytes - seek.pcm_bytes_before);
        release_rings(&rings);
    }

    // Each picture of the run from index from on must be the reference picture at its slot time.
    void expect_later_pictures(const PlayConsumer &consumer, int64_t from, int64_t sync_base_us) {
        int64_t wrong = 0;
        std::string first_wrong;
        for (size_t i = size_t(from); i < consumer.pictures.size(); ++i) {
            const ReceivedPicture &picture = consumer.pictures[i];
            int64_t time_us = picture.time_us - reference.start_offset_us + sync_base_us;
            int32_t n = -1;
            for (size_t k = 0; k < reference.pictures.size() && n < 0; ++k) {
                if (reference.pictures[k].time_us == time_us) n = int32_t(k);
            }
            const std::vector<uint8_t> *want = n >= 0 ? &reference.pictures[size_t(n)].bgra : nullptr;
            if (want && compare(picture.bgra.data(), want->data(), want->size(), PICTURE_TOLERANCE).count == 0)
                continue;
            if (wrong++ == 0) {
                first_wrong = "picture " + std::to_string(i - size_t(from) + 1) + " of the seek, at " +
                              std::to_string(time_us) + " us, is picture " +
                              std::to_string(matching_picture(reference, picture.bgra.data())) + ", not " +
                              std::to_string(n);
            }
        }
        EXPECT_EQ(wrong, 0) << "of " << int64_t(consumer.pictures.size()) - from << " later pictures; " << first_wrong;
    }
};

TEST_P(SeekMedia, ProbeAndPlayStartWhereALinearDecodeSays) {
    for (const TargetCase &target : TARGETS) {
        // A file without B-pictures has no target on one.
        if (target.kind == AT_B_PICTURE && !GetParam().b_pictures) continue;
        int64_t target_us = target_time(reference, target.kind);
        SCOPED_TRACE(testing::Message() << target.name << " at " << target_us << " us");
        ParentBlock block;
        ASSERT_TRUE(create_block(&block));
        check_probe(&block, target_us);
        check_play(&block, target_us);
        release_block(&block);
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, SeekMedia, testing::ValuesIn(MEDIA),
                         [](const testing::TestParamInfo<MediaCase> &info) { return std::string(info.param.name); });

// Sound at a variable bit rate: 30 s of the rising tones, loud noise over the first third, where
// the encoder spends ten times the bytes it spends on the soft tones after it. Alone, in
// containers that seek by bytes and in containers that seek by time; and in MP3 with a cover
// picture in its tag, whose video stream is that one picture and which seeks by time: the video
// input, which reads no sound, must still be sought, and shows the cover again after every seek.
struct SoundCase {
    const char *name;
    const char *file;
    const char *encoding;
    bool cover = false;
    // The output rate of the play runs and the linear decode: the sound's own, where a converter
    // started afresh after the seek would begin at another phase than the one of the linear decode.
    int32_t sample_rate = SAMPLE_RATE;
};

// The cover's own input follows the sound's.
#define COVER "-f lavfi -i testsrc=size=96x64:rate=1:duration=1 -map 0:a -map 1:v -c:v png -disposition:v attached_pic "

const SoundCase SOUNDS[] = {
    {"ts_mp3_busy_start", "seek_sound_busy.ts", "-c:a libmp3lame -q:a 0 -f mpegts"},
    {"ps_mp3_busy_start", "seek_sound_busy.vob", "-c:a libmp3lame -q:a 0 -f vob"},
    {"mp3_with_cover", "seek_sound_cover.mp3", COVER "-c:a libmp3lame -q:a 0 -id3v2_version 3 -f mp3", true},
    // Sound alone sought by time: a target at a packet's own time lands on that packet, with none
    // before it, and any other target on the packet before. The decoder needs more before it: MP3
    // its bit reservoir and the overlap of the granule before, AAC its overlap (64 ms at 16 kHz),
    // Opus its pre-roll.
    {"flv_mp3", "seek_sound.flv", "-c:a libmp3lame -ar 44100 -b:a 128k", false, 44100},
    {"avi_mp3", "seek_sound.avi", "-c:a libmp3lame -b:a 96k"},
    {"3gp_aac_16khz", "seek_sound.3gp", "-c:a aac -ar 16000 -b:a 32k", false, 16000},
    {"webm_opus", "seek_sound.webm", "-c:a libopus"},
};

void PrintTo(const SoundCase &sound, std::ostream *os) { *os << sound.name; }

class SeekSound : public testing::TestWithParam<SoundCase> {};

TEST_P(SeekSound, ProbeAndPlayStartWhereALinearDecodeSays) {
    const std::string source =
        "-f lavfi -i aevalsrc=exprs='(0.5-0.45*gte(t\\,10))*sin(2*PI*t*(300+20*t))+0.9*lt(t\\,10)*(random(0)*2-1)|"
        "(0.4-0.35*gte(t\\,10))*sin(2*PI*t*(900-20*t))+0.9*lt(t\\,10)*(random(1)*2-1)':s=48000:d=30 ";
    const bool cover = GetParam().cover;
    std::string media = media_fixture(GetParam().file, source + GetParam().encoding);
    ASSERT_FALSE(media.empty());
    LinearDecode reference;
    const int32_t sample_rate = GetParam().sample_rate;
    ASSERT_TRUE(decode_linearly(media, WIDTH, HEIGHT, sample_rate, CHANNELS, &reference));
    ASSERT_EQ(reference.pictures.size(), cover ? 1u : 0u);
    // Packets' own times, in the loud noise and in the soft tones.
    auto packet_at_or_after = [&](int64_t time_us) {
        int32_t packet = first_at_or_after(reference.audio_packets, time_us);
        return packet < 0 ? time_us : reference.audio_packets[size_t(packet)].time_us;
    };
    const int64_t targets_us[] = {1500000,  packet_at_or_after(4000000),  7707000,  12913000,
                                  20450000, packet_at_or_after(17000000), 26600000, reference.duration_us + SECOND_US};
    for (int64_t target_us : targets_us) {
        SCOPED_TRACE(testing::Message() << "target " << target_us << " us");
        std::string home = scratch_directory("seek-sound-" + std::string(GetParam().name) + "-" +
                                             std::to_string(target_us));
        ProbeOutcome probe = probe_file(media, home, target_us);
        ASSERT_TRUE(probe.exit.exited && probe.exit.exit_code == 0);
        EXPECT_EQ(probe.results.probe_complete, 1);
        EXPECT_EQ(probe.results.seek_succeeded, 1);
        if (cover) {
            ASSERT_EQ(probe.pixels.size(), reference.pictures[0].bgra.size());
            expect_picture(reference, reinterpret_cast<const uint8_t *>(probe.pixels.data()), 0, "probe bitmap");
        }
        PlayRequest request;
        request.start_position_us = target_us;
        request.sample_rate = sample_rate;
        request.channels = CHANNELS;
        ConsumerOptions options;
        options.keep_pcm = true;
        options.keep_pictures = true;
        PlayOutcomeRecord run = play_file(media, home, request, options);
        ASSERT_TRUE(run.exit.exited && run.exit.exit_code == 0);
        expect_first_pcm(reference, expected_start(reference, target_us), sample_rate, run.consumer.pcm.data(),
                         run.consumer.pcm_bytes);
        // Within the file the cover is on show from the target; past its end nothing is.
        if (cover && target_us < reference.duration_us) {
            ASSERT_EQ(run.consumer.pictures.size(), 1u);
            const std::vector<uint8_t> &shown = run.consumer.pictures[0].bgra;
            EXPECT_EQ(differing_bytes(std::string(shown.begin(), shown.end()),
                                      linear_picture_bgra(media, 0, PLAY_WIDTH, PLAY_HEIGHT), PICTURE_TOLERANCE),
                      0u)
                << "the play run's picture is not the cover";
        } else {
            EXPECT_TRUE(run.consumer.pictures.empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, SeekSound, testing::ValuesIn(SOUNDS),
                         [](const testing::TestParamInfo<SoundCase> &info) { return std::string(info.param.name); });

}  // namespace
