// Damaged and impossible inputs through the real executable, in both modes: every run ends by
// itself within its time-out, with the exit code that its input gives and a log file, never with
// a signal; a fatal end leaves exit_status -1; a play run writes nothing outside its rings.
//
// The damaged files are derived at test time from small generated fixtures with fixed seeds, so
// every run sees the same bytes, and the host decodes with one thread per decoder: each input has
// one outcome, which its case states.
#include "tools/parent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "tests/support/consume_run.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t OUT_WIDTH = 64;
constexpr int32_t OUT_HEIGHT = 48;
constexpr int32_t SLOT_COUNT = 2;

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), std::streamsize(bytes.size()));
}

// The two base files: an MP4 with its index in front (so a cut file still opens) and a
// transport stream, whose damage the demuxer resynchronises over.
std::string base_fixture(const std::string &container) {
    if (container == "mp4") {
        return media_fixture("damaged_base.mp4",
                             "-f lavfi -i testsrc=size=96x64:rate=25:duration=1 "
                             "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 "
                             "-c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p -c:a aac -b:a 64k "
                             "-movflags +faststart");
    }
    return media_fixture("damaged_base.ts", "-f lavfi -i testsrc=size=96x64:rate=25:duration=1 "
                                            "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 "
                                            "-c:v mpeg2video -g 5 -c:a mp2 -b:a 64k");
}

// How a case's media path comes about. Each maker returns the path to put into the block;
// kind UNTERMINATED fills all 260 bytes of the field instead.
enum PathKind { FILE_PATH, UNTERMINATED };

// The probe starts half a second in, where the base files have pictures and sound.
constexpr int64_t PROBE_POSITION_US = 500000;

struct Damage {
    const char *name;
    const char *base;  // "mp4", "ts", or nullptr when no base file is needed
    std::string (*make)(const std::string &base, const std::string &dir);
    PathKind kind;
    int32_t probe_exit;      // 0 or 255
    int32_t seek_succeeded;  // what the probe leaves in the block
    int32_t play_exit;
    bool sound;  // a play run that ends with 0 has a sound track and delivers sound, else pictures alone
};

std::string truncated(const std::string &base, const std::string &dir, size_t bytes, const char *name) {
    std::string data = read_file(base);
    std::string path = dir + "/" + name + fs::path(base).extension().string();
    write_file(path, data.substr(0, bytes < data.size() ? bytes : data.size()));
    return path;
}

std::string cut_in_header(const std::string &base, const std::string &dir) {
    return truncated(base, dir, 40, "cut_header");
}

// Past the container header, inside the first packets.
std::string cut_in_first_packet(const std::string &base, const std::string &dir) {
    return truncated(base, dir, read_file(base).size() / 10, "cut_first_packet");
}

std::string cut_in_middle(const std::string &base, const std::string &dir) {
    return truncated(base, dir, read_file(base).size() / 2, "cut_middle");
}

std::string cut_before_end(const std::string &base, const std::string &dir) {
    return truncated(base, dir, read_file(base).size() - 7, "cut_before_end");
}

// Raw mt19937 output, which the standard fixes exactly, picks the offsets and the new values.
std::string flipped(const std::string &base, const std::string &dir, uint32_t seed, int flips, const char *name) {
    std::string data = read_file(base);
    std::mt19937 random(seed);
    for (int i = 0; i < flips && !data.empty(); ++i) {
        size_t offset = random() % data.size();
        data[offset] = char(uint8_t(data[offset]) ^ uint8_t(1 + random() % 255));
    }
    std::string path = dir + "/" + name + fs::path(base).extension().string();
    write_file(path, data);
    return path;
}

std::string flip_few(const std::string &base, const std::string &dir) { return flipped(base, dir, 7, 8, "flip_few"); }

std::string flip_many(const std::string &base, const std::string &dir) {
    return flipped(base, dir, 11, 400, "flip_many");
}

std::string zero_length(const std::string &, const std::string &dir) {
    std::string path = dir + "/empty.mp4";
    write_file(path, "");
    return path;
}

std::string random_bytes(const std::string &, const std::string &dir) {
    std::mt19937 random(1234);
    std::string data(8192, '\0');
    for (char &byte : data) byte = char(random() & 0xFF);
    std::string path = dir + "/random.ts";
    write_file(path, data);
    return path;
}

std::string a_directory(const std::string &, const std::string &dir) {
    std::string path = dir + "/folder.mp4";
    fs::create_directories(path);
    return path;
}

std::string missing_path(const std::string &, const std::string &dir) { return dir + "/no-such-file.mp4"; }

// A sound file whose path takes all 259 bytes that the field holds before its NUL; empty when dir
// leaves no room for a name of one byte.
std::string path_of_259_bytes(const std::string &base, const std::string &dir) {
    constexpr size_t PATH_BYTES = 259;
    const std::string extension = fs::path(base).extension().string();
    if (dir.size() + 2 + extension.size() > PATH_BYTES) return std::string();
    std::string folder = dir;
    // Folders of 100 bytes until at most 200 bytes are left for the name, which may hold 255.
    while (PATH_BYTES - folder.size() - 1 > 200) {
        folder += "/" + std::string(100, 'd');
    }
    size_t name_bytes = PATH_BYTES - folder.size() - 1 - extension.size();
    fs::create_directories(folder);
    std::string path = folder + "/" + std::string(name_bytes, 'n') + extension;
    fs::copy_file(base, path, fs::copy_options::overwrite_existing);
    return path;
}

std::string unterminated_path(const std::string &base, const std::string &) { return base; }

// clang-format off
const Damage DAMAGES[] = {
    // No stream's decoder opens on what the header leaves.
    {"mp4_cut_in_header", "mp4", cut_in_header, FILE_PATH, 255, 0, 255, false},
    // The index is whole but the first packets are cut: no picture decodes, so the probe leaves no
    // pixel format, which the play's picture set-up refuses; no sound packet is read either, not
    // even from the start, so the probe's seek finds nothing.
    {"mp4_cut_in_first_packet", "mp4", cut_in_first_packet, FILE_PATH, 0, 0, 255, false},
    // Reading ends at the cut, after pictures and sound before it; decode errors there are no end.
    {"mp4_cut_in_middle", "mp4", cut_in_middle, FILE_PATH, 0, 1, 0, true},
    {"mp4_cut_before_end", "mp4", cut_before_end, FILE_PATH, 0, 1, 0, true},
    // The flips fall into sound packets, which fail to decode and are given up one by one.
    {"mp4_flip_few", "mp4", flip_few, FILE_PATH, 0, 1, 0, true},
    // The index contradicts itself: the file does not open.
    {"mp4_flip_many", "mp4", flip_many, FILE_PATH, 255, 0, 255, false},
    // No stream is found in the first bytes: the file does not open.
    {"ts_cut_in_header", "ts", cut_in_header, FILE_PATH, 255, 0, 255, false},
    // Pictures of 80 ms and no sound track: the probe's position moves before the start, and the
    // seek that follows the video's end finds the start.
    {"ts_cut_in_first_packet", "ts", cut_in_first_packet, FILE_PATH, 0, 1, 0, false},
    // 490 ms: the position moves before the start and nothing is sought.
    {"ts_cut_in_middle", "ts", cut_in_middle, FILE_PATH, 0, 0, 0, true},
    // Damaged pictures and sound frames decode with errors that the play goes on after.
    {"ts_flip_few", "ts", flip_few, FILE_PATH, 0, 1, 0, true},
    {"ts_flip_many", "ts", flip_many, FILE_PATH, 0, 1, 0, true},
    {"zero_length", nullptr, zero_length, FILE_PATH, 255, 0, 255, false},
    {"random_bytes", nullptr, random_bytes, FILE_PATH, 255, 0, 255, false},
    {"directory", nullptr, a_directory, FILE_PATH, 255, 0, 255, false},
    {"missing_path", nullptr, missing_path, FILE_PATH, 255, 0, 255, false},
    {"path_of_259_bytes", "mp4", path_of_259_bytes, FILE_PATH, 0, 1, 0, true},
    {"unterminated_path", "mp4", unterminated_path, UNTERMINATED, 255, 0, 255, false},
};
// clang-format on

void PrintTo(const Damage &damage, std::ostream *out) { *out << damage.name; }

// Writes the case's path into the block's media_path after the request was filled.
void put_path(DecoderControlBlock *block, const std::string &path, PathKind kind) {
    if (kind == UNTERMINATED) {
        std::memset(block->media_path, 'x', BLOCK_PATH_BYTES);
        std::memcpy(block->media_path, path.data(), path.size() < BLOCK_PATH_BYTES ? path.size() : BLOCK_PATH_BYTES);
    } else {
        EXPECT_TRUE(set_block_text(block->media_path, path));
    }
}

// What every run must show: an end of its own with the input's exit code, a log line, and the
// fatal exit's marks when it ended with -1.
void expect_orderly_end(const HostExit &exit, const DecoderControlBlock *block, const std::string &home,
                        int32_t expected_exit) {
    EXPECT_FALSE(exit.timed_out);
    EXPECT_FALSE(exit.signaled) << "signal " << exit.signal;
    ASSERT_TRUE(exit.exited);
    std::string log = read_file(host_log_path(home));
    EXPECT_EQ(exit.exit_code, expected_exit) << log;
    EXPECT_NE(log.find("[INFO]   "), std::string::npos) << log;
    if (exit.exit_code == 255) {
        EXPECT_EQ(block->exit_status, -1);
        EXPECT_NE(log.find("Faild to exit:-1"), std::string::npos) << log;
    }
}

class DamagedMedia : public testing::TestWithParam<Damage> {
protected:
    void SetUp() override {
        const Damage &damage = GetParam();
        home = scratch_directory(std::string("damaged-") + damage.name);
        std::string base;
        if (damage.base != nullptr) {
            base = base_fixture(damage.base);
            ASSERT_FALSE(base.empty());
        }
        media_path = damage.make(base, home);
        if (media_path.empty())
            GTEST_SKIP() << "the scratch folder " << home << " (" << home.size()
                         << " bytes) is too deep for the case's media path";
        launch = host_launch(home);
        ASSERT_TRUE(create_block(&block));
    }
    void TearDown() override { release_block(&block); }

    HostExit probe() {
        ProbeRequest request;
        request.media_path = "placeholder";
        request.picture_path = home + "/picture.bmp";
        request.start_position_us = PROBE_POSITION_US;
        EXPECT_TRUE(fill_probe_request(block.block, request));
        put_path(block.block, media_path, GetParam().kind);
        launch.arguments = {block_argument(block)};
        return run_host(launch, host_run_timeout_ms());
    }

    std::string home;
    std::string media_path;
    HostLaunch launch;
    ParentBlock block;
};

TEST_P(DamagedMedia, ProbeEndsInOrder) {
    HostExit exit = probe();
    expect_orderly_end(exit, block.block, home, GetParam().probe_exit);
    EXPECT_EQ(block.block->seek_succeeded, GetParam().seek_succeeded);
    if (exit.exit_code == 0) {
        EXPECT_EQ(block.block->exit_status, 0);
    }
}

// The play run follows a probe of the same block, as the parent does, whatever the probe found.
TEST_P(DamagedMedia, PlayEndsInOrderInsideItsRings) {
    probe();
    ParentRings rings;
    ASSERT_TRUE(create_rings(&rings, RingOptions{OUT_WIDTH, OUT_HEIGHT, SLOT_COUNT, 0, 0}));
    PlayRequest request;
    request.media_path = "placeholder";
    ASSERT_TRUE(fill_play_request(block.block, request, rings));
    block.block->exit_status = 0;
    put_path(block.block, media_path, GetParam().kind);

    PlayConsumer consumer;
    init_consumer(&consumer, block.block, &rings, ConsumerOptions{});
    HostExit exit = consume_run(block, launch, &consumer, host_run_timeout_ms());

    expect_orderly_end(exit, block.block, home, GetParam().play_exit);
    if (GetParam().play_exit == 255) {
        EXPECT_EQ(consumer.pcm_bytes, 0);
        EXPECT_TRUE(consumer.entries.empty());
    } else {
        // Without a sound track the audio ring is not used at all.
        EXPECT_EQ(consumer.pcm_bytes > 0, GetParam().sound) << consumer.pcm_bytes;
        EXPECT_EQ(rings.audio->end_flag != 0, GetParam().sound);
        EXPECT_FALSE(consumer.entries.empty());
        EXPECT_NE(rings.video->end_flag, 0);
    }
    EXPECT_EQ(consumer.protocol_errors, 0);
    // Nothing beyond the pictures: the slot trailers and the headers' reserved bytes stay zero.
    for (int32_t slot = 0; slot < SLOT_COUNT; ++slot) {
        const uint8_t *trailer = video_slot(rings, slot) + size_t(OUT_WIDTH) * OUT_HEIGHT * 4;
        for (size_t i = 0; i < VIDEO_SLOT_TRAILER_BYTES; ++i) EXPECT_EQ(trailer[i], 0) << "slot " << slot;
    }
    for (uint8_t byte : rings.video->reserved_12) EXPECT_EQ(byte, 0);
    for (uint8_t byte : rings.video->reserved_36) EXPECT_EQ(byte, 0);
    for (uint8_t byte : rings.audio->reserved_8) EXPECT_EQ(byte, 0);
    for (uint8_t byte : rings.audio->reserved_28) EXPECT_EQ(byte, 0);
    release_rings(&rings);
}

INSTANTIATE_TEST_SUITE_P(Inputs, DamagedMedia, testing::ValuesIn(DAMAGES),
                         [](const testing::TestParamInfo<Damage> &info) { return std::string(info.param.name); });

}  // namespace
