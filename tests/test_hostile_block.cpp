// Hostile control-block and ring fields in a play run of the real executable: each is refused
// with the fatal exit before anything is written into the rings, or handled as decided (a track
// that does not exist disables audio; extreme positions and targets end the run in order). Fields
// that the parent rewrites while the host starts or plays are read once.
#include "tools/parent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

#include "tests/support/consume_run.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"
#include "tests/support/linear_decode.h"

namespace {

constexpr int32_t OUT_WIDTH = 64;
constexpr int32_t OUT_HEIGHT = 48;
constexpr int32_t SLOT_COUNT = 2;
constexpr int64_t INT64_LOWEST = std::numeric_limits<int64_t>::min();
constexpr int64_t INT64_HIGHEST = std::numeric_limits<int64_t>::max();

// A transport stream: its start offset is not 0, so positions and targets meet an offset.
std::string fixture() {
    return media_fixture("hostile_block.ts", "-f lavfi -i testsrc=size=96x64:rate=25:duration=1 "
                                             "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 "
                                             "-c:v mpeg2video -g 5 -c:a mp2 -b:a 64k");
}

enum Outcome {
    REFUSED,       // exit 255 with exit_status -1 and the fatal line; both rings as the parent made them
    VIDEO_ONLY,    // exit 0; pictures delivered, the audio ring untouched
    PLAYS,         // exit 0, every seek served, pictures and PCM after the last one, both ends
    NOTHING_LEFT,  // exit 0, every seek served, nothing after the last one, both ends
};

struct HostileRun {
    ParentBlock *block;
    ParentRings *rings;
    ConsumerOptions *options;
};

struct Hostile {
    const char *name;
    void (*apply)(const HostileRun &run);
    RingOptions ring_options;
    Outcome outcome;
    const char *reason;  // part of the refusal's message, or of the warning of a run that goes on
};

const RingOptions NORMAL_RINGS = {OUT_WIDTH, OUT_HEIGHT, SLOT_COUNT, 0, 0};

RingOptions short_video_ring() {
    RingOptions options = NORMAL_RINGS;
    options.video_mapping_bytes = video_ring_bytes(OUT_WIDTH, OUT_HEIGHT, SLOT_COUNT) - 1;
    return options;
}

RingOptions short_audio_ring() {
    RingOptions options = NORMAL_RINGS;
    options.audio_mapping_bytes = AUDIO_RING_MAPPING_BYTES - 1;
    return options;
}

// The header's slot count as the host reads it; the mapping has room for two slots.
template <int32_t COUNT>
void slot_count(const HostileRun &run) {
    run.rings->video->slot_count = COUNT;
}

template <int32_t NUM, int32_t DEN>
void interval(const HostileRun &run) {
    run.block->block->out_frame_interval_num = NUM;
    run.block->block->out_frame_interval_den = DEN;
}

template <int32_t WIDTH, int32_t HEIGHT>
void output_size(const HostileRun &run) {
    run.block->block->out_width = WIDTH;
    run.block->block->out_height = HEIGHT;
}

template <int32_t BITS>
void bits_per_sample(const HostileRun &run) {
    run.block->block->out_bits_per_sample = BITS;
}

template <int32_t CHANNELS>
void channels(const HostileRun &run) {
    run.block->block->out_channels = CHANNELS;
}

template <int32_t RATE>
void sample_rate(const HostileRun &run) {
    run.block->block->out_sample_rate = RATE;
}

void video_handle_is_an_event(const HostileRun &run) {
    run.block->block->video_ring_mapping = uint32_t(run.rings->video_space_event);
}

void audio_handle_is_an_event(const HostileRun &run) {
    run.block->block->audio_ring_mapping = uint32_t(run.rings->audio_data_event);
}

void video_handle_is_no_descriptor(const HostileRun &run) { run.block->block->video_ring_mapping = 9999; }

void audio_handle_is_minus_one(const HostileRun &run) { run.block->block->audio_ring_mapping = 0xFFFFFFFFu; }

void rings_as_given(const HostileRun &) {}

template <int32_t TRACK>
void audio_track(const HostileRun &run) {
    run.block->block->selected_audio_track = TRACK;
}

template <int64_t POSITION>
void start_position(const HostileRun &run) {
    run.block->block->start_position = POSITION;
}

template <int64_t TARGET>
void seek_target(const HostileRun &run) {
    run.options->seeks = {SeekPlan{TARGET, SEEK_AFTER_ENTRIES, 2}};
}

const Hostile HOSTILE[] = {
    {"slot_count_1", slot_count<1>, NORMAL_RINGS, REFUSED, "slot count 1 is too small: at least 2 slots are needed"},
    {"slot_count_0", slot_count<0>, NORMAL_RINGS, REFUSED, "slot count 0"},
    {"slot_count_3", slot_count<3>, NORMAL_RINGS, REFUSED, "slot count 3"},
    {"slot_count_17", slot_count<17>, NORMAL_RINGS, REFUSED, "slot count 17"},
    {"slot_count_minus_1", slot_count<-1>, NORMAL_RINGS, REFUSED, "slot count -1"},
    {"slot_count_4_in_a_ring_for_2", slot_count<4>, NORMAL_RINGS, REFUSED, "video ring holds"},
    {"interval_0_1", interval<0, 1>, NORMAL_RINGS, REFUSED, "frame interval 0/1"},
    {"interval_1_0", interval<1, 0>, NORMAL_RINGS, REFUSED, "frame interval 1/0"},
    {"interval_minus_1_25", interval<-1, 25>, NORMAL_RINGS, REFUSED, "frame interval -1/25"},
    {"interval_1_minus_25", interval<1, -25>, NORMAL_RINGS, REFUSED, "frame interval 1/-25"},
    {"width_0", output_size<0, OUT_HEIGHT>, NORMAL_RINGS, REFUSED, "picture size 0*48"},
    {"height_0", output_size<OUT_WIDTH, 0>, NORMAL_RINGS, REFUSED, "picture size 64*0"},
    {"width_negative", output_size<-64, OUT_HEIGHT>, NORMAL_RINGS, REFUSED, "picture size -64*48"},
    {"size_negative", output_size<-64, -48>, NORMAL_RINGS, REFUSED, "picture size -64*-48"},
    {"size_beyond_the_ring", output_size<640, 480>, NORMAL_RINGS, REFUSED, "video ring holds"},
    {"bits_8", bits_per_sample<8>, NORMAL_RINGS, REFUSED, "16 bits per sample, not 8"},
    {"bits_24", bits_per_sample<24>, NORMAL_RINGS, REFUSED, "16 bits per sample, not 24"},
    {"channels_0", channels<0>, NORMAL_RINGS, REFUSED, "not 0 and"},
    {"channels_negative", channels<-2>, NORMAL_RINGS, REFUSED, "not -2 and"},
    {"channels_64", channels<64>, NORMAL_RINGS, REFUSED, "audio resampler"},
    {"sample_rate_0", sample_rate<0>, NORMAL_RINGS, REFUSED, "and 0\n"},
    {"sample_rate_negative", sample_rate<-44100>, NORMAL_RINGS, REFUSED, "and -44100"},
    {"video_handle_is_an_event", video_handle_is_an_event, NORMAL_RINGS, REFUSED, "map the video ring"},
    {"audio_handle_is_an_event", audio_handle_is_an_event, NORMAL_RINGS, REFUSED, "map the audio ring"},
    {"video_handle_is_no_descriptor", video_handle_is_no_descriptor, NORMAL_RINGS, REFUSED, "map the video ring"},
    {"audio_handle_is_minus_one", audio_handle_is_minus_one, NORMAL_RINGS, REFUSED, "map the audio ring"},
    {"video_ring_one_byte_short", rings_as_given, short_video_ring(), REFUSED, "video ring holds 25823"},
    {"audio_ring_one_byte_short", rings_as_given, short_audio_ring(), REFUSED, "audio ring holds 1048607"},
    {"audio_track_minus_1", audio_track<-1>, NORMAL_RINGS, VIDEO_ONLY,
     "Audio track -1 is not in the file, whose audio tracks are 1: playing without sound"},
    {"audio_track_1000", audio_track<1000>, NORMAL_RINGS, VIDEO_ONLY,
     "Audio track 1000 is not in the file, whose audio tracks are 1: playing without sound"},
    {"start_position_lowest", start_position<INT64_LOWEST>, NORMAL_RINGS, PLAYS, nullptr},
    {"start_position_highest", start_position<INT64_HIGHEST>, NORMAL_RINGS, NOTHING_LEFT, nullptr},
    {"seek_target_lowest", seek_target<INT64_LOWEST>, NORMAL_RINGS, PLAYS, nullptr},
    {"seek_target_highest", seek_target<INT64_HIGHEST>, NORMAL_RINGS, NOTHING_LEFT, nullptr},
};

void PrintTo(const Hostile &hostile, std::ostream *out) { *out << hostile.name; }

std::vector<uint8_t> contents(const SharedMapping &mapping) {
    return std::vector<uint8_t>(mapping.address, mapping.address + mapping.bytes);
}

class HostileBlock : public testing::TestWithParam<Hostile> {};

TEST_P(HostileBlock, RefusedOrHandledAsDecided) {
    const Hostile &hostile = GetParam();
    std::string media = fixture();
    ASSERT_FALSE(media.empty());
    std::string home = scratch_directory(std::string("hostile-") + hostile.name);
    HostLaunch launch = host_launch(home);

    ParentBlock block;
    ParentRings rings;
    ASSERT_TRUE(probe_then_rings(&block, &rings, media, home, launch, hostile.ring_options, PlayRequest{}));
    ConsumerOptions options;
    hostile.apply(HostileRun{&block, &rings, &options});
    std::vector<uint8_t> audio_before = contents(rings.audio_mapping);
    std::vector<uint8_t> video_before = contents(rings.video_mapping);

    PlayConsumer consumer;
    init_consumer(&consumer, block.block, &rings, options);
    HostExit exit = consume_run(block, launch, &consumer, host_run_timeout_ms());

    EXPECT_FALSE(exit.timed_out);
    EXPECT_FALSE(exit.signaled) << "signal " << exit.signal;
    ASSERT_TRUE(exit.exited);
    std::string log = read_file(host_log_path(home));
    switch (hostile.outcome) {
    case REFUSED:
        EXPECT_EQ(exit.exit_code, 255);
        EXPECT_EQ(block.block->exit_status, -1);
        EXPECT_NE(log.find("Faild to exit:-1"), std::string::npos) << log;
        EXPECT_NE(log.find(hostile.reason), std::string::npos) << log;
        EXPECT_TRUE(contents(rings.audio_mapping) == audio_before) << "the audio ring was written";
        EXPECT_TRUE(contents(rings.video_mapping) == video_before) << "the video ring was written";
        break;
    case VIDEO_ONLY:
        EXPECT_EQ(exit.exit_code, 0) << log;
        EXPECT_NE(log.find(std::string("[WARN]   ") + hostile.reason), std::string::npos) << log;
        EXPECT_FALSE(consumer.entries.empty());
        EXPECT_NE(rings.video->end_flag, 0);
        EXPECT_EQ(consumer.pcm_bytes, 0);
        EXPECT_TRUE(contents(rings.audio_mapping) == audio_before) << "the audio ring was written";
        break;
    case PLAYS:
    case NOTHING_LEFT: {
        EXPECT_EQ(exit.exit_code, 0) << log;
        EXPECT_EQ(block.block->seek_request, 0);
        EXPECT_EQ(consumer.seeks.size(), options.seeks.size());
        for (const SeekRecord &seek : consumer.seeks) EXPECT_TRUE(seek.served) << seek.target_us;
        int64_t last_entries = 0;
        for (const ReceivedEntry &entry : consumer.entries) last_entries += entry.segment == consumer.segment;
        bool plays = hostile.outcome == PLAYS;
        EXPECT_EQ(last_entries > 0, plays) << last_entries << " entries after the last seek";
        EXPECT_EQ(consumer.pcm_in_segment > 0, plays) << consumer.pcm_in_segment << " PCM bytes after the last seek";
        EXPECT_NE(rings.audio->end_flag, 0);
        EXPECT_NE(rings.video->end_flag, 0);
        break;
    }
    }
    EXPECT_EQ(consumer.protocol_errors, 0);
    release_rings(&rings);
    release_block(&block);
}

INSTANTIATE_TEST_SUITE_P(Fields, HostileBlock, testing::ValuesIn(HOSTILE),
                         [](const testing::TestParamInfo<Hostile> &info) { return std::string(info.param.name); });

// A parent that rewrites a ring header's event handle while the run plays, after the set-up has
// checked it: to a file that the host inherited, shared with the parent as one open file, so
// that a set would write into it and a wait would read from it, both moving its position. The
// host goes on with the handles it checked, so the file keeps its bytes and its position, and
// the run delivers what a run of untouched headers delivers. A seek while the handle is rewritten
// makes the supervisor set the space event and the audio side clear and announce its ring.
struct RewrittenEvent {
    const char *name;
    uint32_t *(*field)(const ParentRings &rings);
};

const RewrittenEvent REWRITTEN_EVENTS[] = {
    {"audio data event", [](const ParentRings &rings) { return &rings.audio->data_event; }},
    {"video data event", [](const ParentRings &rings) { return &rings.video->data_event; }},
    {"video space event", [](const ParentRings &rings) { return &rings.video->space_event; }},
};

constexpr int64_t REWRITE_SEEK_TARGET_US = 400000;
constexpr size_t INHERITED_FILE_BYTES = 65536;

struct RingRewriteRun {
    HostExit exit;
    PlayConsumer consumer;
    bool rewritten;
    std::string log;
};

// A play run of fixture() from a fresh probe in home, with one seek after the fifth entry; when
// `field` is set, it is rewritten to `handle` once the consumer has received anything. The
// consumer's record stays; its rings are gone.
RingRewriteRun play_rewriting(const std::string &home, uint32_t *(*field)(const ParentRings &), int32_t handle) {
    RingRewriteRun run = {};
    HostLaunch launch = host_launch(home);
    ParentBlock block;
    ParentRings rings;
    if (!probe_then_rings(&block, &rings, fixture(), home, launch, NORMAL_RINGS, PlayRequest{})) return run;
    ConsumerOptions options;
    options.keep_pcm = true;
    options.keep_pictures = true;
    options.seeks = {SeekPlan{REWRITE_SEEK_TARGET_US, SEEK_AFTER_ENTRIES, 5}};
    init_consumer(&run.consumer, block.block, &rings, options);
    run.exit = consume_run(block, launch, &run.consumer, host_run_timeout_ms(), [&] {
        if (field == nullptr || run.rewritten) return;
        if (run.consumer.pcm_bytes == 0 && run.consumer.entries.empty()) return;
        std::atomic_ref<uint32_t>(*field(rings)).store(uint32_t(handle));
        run.rewritten = true;
    });
    run.log = read_file(host_log_path(home));
    release_rings(&rings);
    release_block(&block);
    return run;
}

// What a run delivered after its last seek: the PCM, and the slot time and pixels of each entry.
struct LastSegment {
    std::vector<uint8_t> pcm;
    std::vector<int64_t> entry_times;
    std::vector<std::vector<uint8_t>> entry_pixels;
};

LastSegment last_segment(const PlayConsumer &consumer) {
    LastSegment segment;
    size_t pcm_bytes = size_t(consumer.pcm_in_segment);
    if (pcm_bytes <= consumer.pcm.size()) segment.pcm.assign(consumer.pcm.end() - pcm_bytes, consumer.pcm.end());
    for (const ReceivedEntry &entry : consumer.entries) {
        if (entry.segment != consumer.segment || entry.picture < 0) continue;
        segment.entry_times.push_back(entry.time_us);
        segment.entry_pixels.push_back(consumer.pictures[size_t(entry.picture)].bgra);
    }
    return segment;
}

TEST(RingHeader, EventHandlesRewrittenWhilePlayingAreNotUsed) {
    RingRewriteRun untouched = play_rewriting(scratch_directory("rewritten-events-untouched"), nullptr, -1);
    ASSERT_TRUE(untouched.exit.exited && untouched.exit.exit_code == 0) << untouched.log;
    ASSERT_EQ(untouched.consumer.seeks.size(), 1u);
    ASSERT_TRUE(untouched.consumer.seeks[0].served);
    const LastSegment expected = last_segment(untouched.consumer);
    ASSERT_FALSE(expected.pcm.empty());
    ASSERT_FALSE(expected.entry_times.empty());

    std::vector<uint8_t> pattern(INHERITED_FILE_BYTES);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + 1);
    for (const RewrittenEvent &rewritten : REWRITTEN_EVENTS) {
        SCOPED_TRACE(rewritten.name);
        std::string home = scratch_directory(std::string("rewritten-") + rewritten.name);
        // Without close-on-exec: the host inherits it under the same number.
        int file = open((home + "/inherited.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(file, 0);
        ASSERT_EQ(write(file, pattern.data(), pattern.size()), ssize_t(pattern.size()));
        ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);

        RingRewriteRun run = play_rewriting(home, rewritten.field, file);

        EXPECT_TRUE(run.rewritten) << "nothing was delivered before the end";
        EXPECT_EQ(lseek(file, 0, SEEK_CUR), 0) << "the host read or wrote through the rewritten handle";
        std::vector<uint8_t> after(INHERITED_FILE_BYTES + 1);
        EXPECT_EQ(pread(file, after.data(), after.size(), 0), ssize_t(INHERITED_FILE_BYTES));
        after.resize(INHERITED_FILE_BYTES);
        EXPECT_TRUE(after == pattern) << "the inherited file was written";
        close(file);

        EXPECT_FALSE(run.exit.signaled) << "signal " << run.exit.signal;
        EXPECT_EQ(run.exit.exit_code, 0) << run.log;
        ASSERT_EQ(run.consumer.seeks.size(), 1u);
        EXPECT_TRUE(run.consumer.seeks[0].served);
        EXPECT_EQ(run.consumer.protocol_errors, 0);
        EXPECT_TRUE(run.consumer.audio_end_seen);
        EXPECT_TRUE(run.consumer.video_end_seen);
        const LastSegment got = last_segment(run.consumer);
        EXPECT_TRUE(got.pcm == expected.pcm)
            << got.pcm.size() << " PCM bytes after the seek, " << expected.pcm.size() << " in the untouched run";
        EXPECT_EQ(got.entry_times, expected.entry_times);
        EXPECT_TRUE(got.entry_pixels == expected.entry_pixels) << "the pictures after the seek differ";
    }
}

// A parent that goes on writing one input of the block while the host starts its play run: the
// field flips between the value the parent filled and another, as fast as a thread can write.
// Whatever the host read, it has checked and used one reading: each run plays what one of the two
// values asks for, or is refused for the other value's reason, and none ends on a signal. The
// first run is played without the writer, as the parent filled the block.
enum Taken {
    REFUSAL,        // refused with the fatal exit, nothing delivered
    EVERYTHING,     // every picture and all the sound, as the filled block asks for
    SOUND_ONLY,     // the sound, no picture
    PICTURES_ONLY,  // every picture, no sound
    NOTHING,        // exit 0 without anything delivered
};

struct FlippedField {
    const char *name;
    size_t offset;  // in DecoderControlBlock
    size_t bytes;   // 4 or 8
    int64_t other;  // the value flipped to; the filled one is the other side
    Taken taken;    // what a run that took `other` gives
    // Part of the refusal's message, or of the warning a run that took `other` logs; null: none.
    const char *reason;
};

const char *const UNKNOWN_MODE = "Initialize the audio function pointer......\r\n[ERROR]  Faild to exit:-1";

// clang-format off
const FlippedField FLIPPED_FIELDS[] = {
    {"mode", offsetof(DecoderControlBlock, mode), 4, 113, REFUSAL, UNKNOWN_MODE},
    {"disable_video", offsetof(DecoderControlBlock, disable_video), 4, 1, SOUND_ONLY, nullptr},
    {"disable_audio", offsetof(DecoderControlBlock, disable_audio), 4, 1, PICTURES_ONLY, nullptr},
    // Past the end of the media.
    {"start_position", offsetof(DecoderControlBlock, start_position), 8, 500000, NOTHING, nullptr},
    {"out_frame_interval_num", offsetof(DecoderControlBlock, out_frame_interval_num), 4, 0, REFUSAL,
     "frame interval 0/25"},
    {"out_frame_interval_den", offsetof(DecoderControlBlock, out_frame_interval_den), 4, 0, REFUSAL,
     "frame interval 1/0"},
    {"out_width", offsetof(DecoderControlBlock, out_width), 4, 0, REFUSAL, "picture size 0*48"},
    {"out_height", offsetof(DecoderControlBlock, out_height), 4, -48, REFUSAL, "picture size 64*-48"},
    {"out_bits_per_sample", offsetof(DecoderControlBlock, out_bits_per_sample), 4, 8, REFUSAL,
     "16 bits per sample, not 8"},
    {"out_sample_rate", offsetof(DecoderControlBlock, out_sample_rate), 4, 0, REFUSAL, "not 2 and 0\n"},
    {"out_channels", offsetof(DecoderControlBlock, out_channels), 4, 0, REFUSAL, "not 0 and 48000\n"},
    {"selected_audio_track", offsetof(DecoderControlBlock, selected_audio_track), 4, 5, PICTURES_ONLY,
     "Audio track 5 is not in the file"},
    // The pictures are progressive: deinterlacing leaves them as they are.
    {"deinterlace_request", offsetof(DecoderControlBlock, deinterlace_request), 4, 1, EVERYTHING, nullptr},
    {"video_ring_mapping", offsetof(DecoderControlBlock, video_ring_mapping), 4, 9999, REFUSAL, "map the video ring"},
    {"audio_ring_mapping", offsetof(DecoderControlBlock, audio_ring_mapping), 4, 9999, REFUSAL, "map the audio ring"},
    {"video_pix_fmt", offsetof(DecoderControlBlock, video_pix_fmt), 4, -1, REFUSAL, "pictures of 96*64 in format -1"},
    {"source_width", offsetof(DecoderControlBlock, source_width), 4, 0, REFUSAL, "pictures of 0*64"},
    {"source_height", offsetof(DecoderControlBlock, source_height), 4, 0, REFUSAL, "pictures of 96*0"},
    {"probe_complete", offsetof(DecoderControlBlock, probe_complete), 4, 0, EVERYTHING, nullptr},
};
// clang-format on

constexpr int FLIPPED_RUNS = 12;
constexpr int FLIPPED_PICTURE_TOLERANCE = 3;  // levels per byte between two conversions of one picture

// Short and quick to open: the runs are many. Mono sound, so that two output channels take the
// resampler, and pictures larger than the output, so that they are scaled.
std::string flipped_fixture() {
    return media_fixture("flipped_fields.mkv", "-f lavfi -i testsrc=size=96x64:rate=25:duration=0.4 "
                                               "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.4 "
                                               "-c:v mpeg4 -c:a pcm_s16le");
}

void store_field(uint8_t *address, size_t bytes, int64_t value) {
    if (bytes == 8) __atomic_store_n(reinterpret_cast<int64_t *>(address), value, __ATOMIC_RELAXED);
    else __atomic_store_n(reinterpret_cast<int32_t *>(address), int32_t(value), __ATOMIC_RELAXED);
}

int64_t load_field(const uint8_t *address, size_t bytes) {
    if (bytes == 8) return *reinterpret_cast<const int64_t *>(address);
    return *reinterpret_cast<const int32_t *>(address);
}

const char *taken_name(Taken taken) {
    static const char *const NAMES[] = {"a refusal", "everything", "the sound only", "the pictures only", "nothing"};
    return NAMES[taken];
}

// What a run that played delivered, told by whether it has pictures and sound.
Taken delivered(const PlayConsumer &consumer) {
    bool pictures = !consumer.pictures.empty();
    bool sound = consumer.pcm_bytes > 0;
    return pictures ? (sound ? EVERYTHING : PICTURES_ONLY) : (sound ? SOUND_ONLY : NOTHING);
}

// The pictures and the sound a run delivered are those of the file from its start at the filled
// output size, rate and channels, as the linear decode gives them.
void expect_delivered_as_decoded(const PlayConsumer &consumer, const LinearDecode &reference) {
    if (!consumer.pictures.empty()) {
        ASSERT_EQ(consumer.pictures.size(), reference.pictures.size());
        for (size_t i = 0; i < consumer.pictures.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "picture " << i);
            const ReceivedPicture &got = consumer.pictures[i];
            const std::vector<uint8_t> &want = reference.pictures[i].bgra;
            EXPECT_EQ(got.time_us, reference.pictures[i].time_us + reference.start_offset_us);
            EXPECT_GE(got.entries, 1);
            ASSERT_EQ(got.bgra.size(), want.size());
            size_t differing = 0;
            for (size_t k = 0; k < want.size(); ++k)
                differing += std::abs(int(got.bgra[k]) - int(want[k])) > FLIPPED_PICTURE_TOLERANCE;
            EXPECT_EQ(differing, 0u);
        }
    }
    if (consumer.pcm_bytes > 0) {
        const uint8_t *want = reinterpret_cast<const uint8_t *>(reference.pcm.data());
        EXPECT_TRUE(consumer.pcm == std::vector<uint8_t>(want, want + reference.pcm.size() * sizeof(int16_t)))
            << consumer.pcm.size() << " PCM bytes, the decode gives " << reference.pcm.size() * sizeof(int16_t);
    }
}

void PrintTo(const FlippedField &flipped, std::ostream *out) { *out << flipped.name; }

class FlippedDuringTheStart : public testing::TestWithParam<FlippedField> {};

TEST_P(FlippedDuringTheStart, EachRunPlaysOrIsRefusedAsOneReadingAsks) {
    const FlippedField &flipped = GetParam();
    std::string media = flipped_fixture();
    ASSERT_FALSE(media.empty());
    LinearDecode reference;
    ASSERT_TRUE(decode_linearly(media, OUT_WIDTH, OUT_HEIGHT, 48000, 2, &reference));
    std::string home = scratch_directory(std::string("flipped-") + flipped.name);
    HostLaunch launch = host_launch(home);
    ParentBlock block;
    ParentRings rings;
    ASSERT_TRUE(probe_then_rings(&block, &rings, media, home, launch, NORMAL_RINGS, PlayRequest{}));
    uint8_t *field = reinterpret_cast<uint8_t *>(block.block) + flipped.offset;
    int plays = 0;
    int refusals = 0;
    int others_played = 0;  // runs that delivered what only the other value gives
    for (int run = 0; run <= FLIPPED_RUNS; ++run) {
        const bool flipping = run > 0;
        SCOPED_TRACE(flipping ? "flipped run " + std::to_string(run) : std::string("as filled"));
        if (run > 0) {
            release_rings(&rings);
            ASSERT_TRUE(create_rings(&rings, NORMAL_RINGS));
            PlayRequest request;
            request.media_path = media;
            ASSERT_TRUE(fill_play_request(block.block, request, rings));
        }
        const int64_t filled = load_field(field, flipped.bytes);
        std::atomic<bool> stop{!flipping};
        std::thread writer([&] {
            for (uint32_t turn = 0; !stop.load(std::memory_order_relaxed); ++turn)
                store_field(field, flipped.bytes, (turn & 1) ? flipped.other : filled);
        });
        ConsumerOptions options;
        options.keep_pcm = true;
        options.keep_pictures = true;
        PlayConsumer consumer;
        init_consumer(&consumer, block.block, &rings, options);
        // Once anything is delivered the set-up is over: the rest of the run needs no writer.
        HostExit exit = consume_run(block, launch, &consumer, host_run_timeout_ms(), [&] {
            if (consumer.pcm_bytes > 0 || !consumer.entries.empty()) stop = true;
        });
        stop = true;
        writer.join();
        store_field(field, flipped.bytes, filled);

        EXPECT_FALSE(exit.signaled) << "signal " << exit.signal;
        EXPECT_FALSE(exit.timed_out);
        ASSERT_TRUE(exit.exited);
        std::string log = read_file(host_log_path(home));
        EXPECT_EQ(consumer.protocol_errors, 0);
        if (exit.exit_code != 0) {
            ++refusals;
            EXPECT_TRUE(flipping) << "the block as filled was refused: " << log;
            EXPECT_EQ(flipped.taken, REFUSAL) << "refused, though " << flipped.other << " plays: " << log;
            EXPECT_EQ(exit.exit_code, 255);
            EXPECT_EQ(block.block->exit_status, -1);
            EXPECT_NE(log.find("Faild to exit:-1"), std::string::npos) << log;
            if (flipped.reason) {
                EXPECT_NE(log.find(flipped.reason), std::string::npos) << log;
            }
            EXPECT_EQ(delivered(consumer), NOTHING);
            block.block->exit_status = 0;
            continue;
        }
        ++plays;
        const Taken taken = delivered(consumer);
        EXPECT_TRUE(taken == EVERYTHING || (flipping && taken == flipped.taken))
            << "delivered " << taken_name(taken) << "; the filled value gives everything, " << flipped.other
            << " gives " << taken_name(flipped.taken);
        // A run that took the other value warns where that value asks for a warning.
        if (taken != EVERYTHING) {
            ++others_played;
            if (flipped.reason) {
                EXPECT_NE(log.find(flipped.reason), std::string::npos) << log;
            }
        }
        expect_delivered_as_decoded(consumer, reference);
    }
    RecordProperty("plays", plays);
    RecordProperty("refusals", refusals);
    RecordProperty("others_played", others_played);
    release_rings(&rings);
    release_block(&block);
}

INSTANTIATE_TEST_SUITE_P(Fields, FlippedDuringTheStart, testing::ValuesIn(FLIPPED_FIELDS),
                         [](const testing::TestParamInfo<FlippedField> &info) { return std::string(info.param.name); });

}  // namespace
