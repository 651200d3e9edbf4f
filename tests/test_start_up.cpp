// The start-up, the main method and the fatal exit, run as real processes of korrinet_dec started
// by the stand-in parent with a block it created; each run has HOME at a fresh directory so that
// its log file can be read afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_state.h"
#include "host/stream_description.h"
#include "host/video_output.h"
#include "tests/support/consume_run.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"
#include "tests/support/seek_runs.h"
#include "tools/parent.h"

namespace fs = std::filesystem;

namespace {

// The log without its header, whose time is the clock's.
std::string log_entries(const std::string &log) {
    const std::string rule = "============================================\n";
    size_t second_rule = log.find(rule, rule.size());
    if (log.compare(0, rule.size(), rule) != 0 || second_rule == std::string::npos) return "no header:" + log;
    return log.substr(second_rule + rule.size() + 1);
}

struct HostRun {
    HostExit exit;
    bool log_exists;
    std::string entries;  // the log file's entries
    std::string output;   // standard output and error of the host
    std::string home;
};

HostRun run_host_with(const std::string &name, const std::vector<std::string> &arguments,
                      const std::vector<std::string> &environment = {}) {
    HostRun run;
    run.home = scratch_directory(name);
    HostLaunch launch = host_launch(run.home);
    launch.arguments = arguments;
    launch.environment.insert(launch.environment.end(), environment.begin(), environment.end());
    run.exit = run_host(launch, host_run_timeout_ms());
    std::string log_path = host_log_path(run.home);
    run.log_exists = fs::exists(log_path);
    run.entries = log_entries(read_file(log_path));
    run.output = read_file(launch.output_path);
    return run;
}

std::string media_file() {
    return media_fixture("start_up.mkv", "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -f lavfi -i "
                                         "sine=sample_rate=8000:duration=1 -map 0 -map 1 -c:v mpeg4 -c:a pcm_s16le");
}

const std::string MAP_VIEW_PREFIX = "[INFO]   Map view of file, handle = ";
const std::string MAIN_METHOD = "[INFO]   Main method......\r\n";
const std::string TABLES = "[INFO]   Initialize the video function pointer......\r\n"
                           "[INFO]   Initialize the audio function pointer......\r\n";
const std::string FATAL_EXIT = "[ERROR]  Faild to exit:-1\n";

bool same_bytes(const DecoderControlBlock &a, const DecoderControlBlock &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(StartUp, AWrongArgumentCountEndsAtOnceWithoutLog) {
    ParentBlock parent;
    ASSERT_TRUE(create_block(&parent));
    ASSERT_TRUE(set_block_text(parent.block->media_path, media_file()));
    parent.block->mode = MODE_PROBE;
    const DecoderControlBlock before = *parent.block;
    const struct {
        const char *name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"no argument", {}},
        {"two arguments", {block_argument(parent), block_argument(parent)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostRun run = run_host_with("argument-count", c.arguments);
        EXPECT_TRUE(run.exit.exited);
        EXPECT_EQ(run.exit.exit_code, 255);
        EXPECT_FALSE(run.log_exists);
        EXPECT_FALSE(fs::exists(run.home + "/Documents"));
        EXPECT_EQ(run.output, "");
        EXPECT_TRUE(same_bytes(*parent.block, before));
    }
    release_block(&parent);
}

TEST(StartUp, AnArgumentThatNamesNoMappingIsAFatalError) {
    // Handle 0 is the null handle, even though the host's standard input, inherited from here, is
    // descriptor 0: give it a whole block of its own that a host taking descriptor 0 would probe.
    ParentBlock on_input;
    ASSERT_TRUE(create_block(&on_input));
    ASSERT_TRUE(set_block_text(on_input.block->media_path, media_file()));
    on_input.block->mode = MODE_PROBE;
    ASSERT_EQ(dup2(on_input.mapping.fd, 0), 0);
    const DecoderControlBlock input_before = *on_input.block;
    ParentBlock parent;
    ASSERT_TRUE(create_block(&parent));
    ASSERT_TRUE(set_block_text(parent.block->media_path, media_file()));
    parent.block->mode = MODE_PROBE;
    const DecoderControlBlock before = *parent.block;
    const struct {
        const char *argument;
        const char *handle;
        const char *error_code;
    } cases[] = {
        {"letters", "0", "9"},  // the null handle: EBADF
        {"0", "0", "9"},
        {"999", "999", "9"},  // no such descriptor: EBADF
        {"  42xyz", "42", "9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argument);
        HostRun run = run_host_with("no-mapping", {c.argument});
        EXPECT_EQ(run.exit.exit_code, 255);
        const std::string head = MAP_VIEW_PREFIX + c.handle + ".\r\n" + MAIN_METHOD +
                                 "[ERROR]  Failed to get the file information when MapViewOfFile. Error Code: ";
        ASSERT_EQ(run.entries.compare(0, head.size(), head), 0) << run.entries;
        std::string rest = run.entries.substr(head.size());
        size_t code_end = rest.find("\r\n");
        ASSERT_NE(code_end, std::string::npos) << rest;
        std::string code = rest.substr(0, code_end);
        EXPECT_EQ(code, c.error_code);
        EXPECT_EQ(rest.substr(code_end), "\r\n" + FATAL_EXIT);
        // The first message reached standard error too, before the file existed.
        EXPECT_EQ(run.output.rfind(std::string("Map view of file, handle = ") + c.handle + ".\r\n", 0), 0u)
            << run.output;
        EXPECT_TRUE(same_bytes(*parent.block, before));
        EXPECT_TRUE(same_bytes(*on_input.block, input_before));
    }
    release_block(&parent);
    release_block(&on_input);
}

TEST(StartUp, AMappingShorterThanTheBlockCountsAsNotMapped) {
    // The view of a short object ends inside the record: from the next page on, every field
    // would fault, and exit_status lies there. So nothing of it is read or written.
    for (size_t mapping_bytes : {size_t{4}, size_t{4096}, size_t{DECODER_CONTROL_BLOCK_SIZE - 1}}) {
        SCOPED_TRACE(mapping_bytes);
        ParentBlock parent;
        ASSERT_TRUE(create_block(&parent, mapping_bytes));
        if (mapping_bytes > BLOCK_PATH_BYTES + 4) {
            ASSERT_TRUE(set_block_text(parent.block->media_path, media_file()));
        }
        const std::vector<uint8_t> before(parent.mapping.address, parent.mapping.address + mapping_bytes);
        HostRun run = run_host_with("short-mapping", {block_argument(parent)});
        EXPECT_TRUE(run.exit.exited);
        EXPECT_EQ(run.exit.exit_code, 255);
        EXPECT_EQ(run.entries, MAP_VIEW_PREFIX + block_argument(parent) + ".\r\n" + MAIN_METHOD +
                                   "[ERROR]  Failed to get the file information when MapViewOfFile. Error Code: " +
                                   std::to_string(EINVAL) + "\r\n" + FATAL_EXIT);
        EXPECT_EQ(std::vector<uint8_t>(parent.mapping.address, parent.mapping.address + mapping_bytes), before);
        release_block(&parent);
    }
}

TEST(StartUp, ABlockOfAnotherSizeIsRefused) {
    for (int32_t block_size : {6227, 6229, 0}) {
        SCOPED_TRACE(block_size);
        ParentBlock parent;
        ASSERT_TRUE(create_block(&parent, DECODER_CONTROL_BLOCK_SIZE, block_size));
        ASSERT_TRUE(set_block_text(parent.block->media_path, media_file()));
        parent.block->mode = MODE_PROBE;
        HostRun run = run_host_with("block-size", {block_argument(parent)});
        EXPECT_EQ(run.exit.exit_code, 255);
        EXPECT_EQ(run.entries, MAP_VIEW_PREFIX + block_argument(parent) + ".\r\n" + MAIN_METHOD +
                                   "[ERROR]  The wrong version of the codec. Size of Decoder = " +
                                   std::to_string(block_size) + ", size of dll = 6228.\r\n" + FATAL_EXIT);
        EXPECT_EQ(parent.block->exit_status, -1);
        release_block(&parent);
    }
}

TEST(StartUp, AnUnknownModeIsFatalBeforeTheMediaIsOpened) {
    for (int32_t mode : {113, 0, 110}) {
        SCOPED_TRACE(mode);
        ParentBlock parent;
        ASSERT_TRUE(create_block(&parent));
        ASSERT_TRUE(set_block_text(parent.block->media_path, media_file()));
        parent.block->mode = mode;
        HostRun run = run_host_with("mode", {block_argument(parent)});
        EXPECT_EQ(run.exit.exit_code, 255);
        EXPECT_EQ(run.entries, MAP_VIEW_PREFIX + block_argument(parent) + ".\r\n" + MAIN_METHOD + TABLES + FATAL_EXIT);
        EXPECT_EQ(parent.block->exit_status, -1);
        EXPECT_EQ(parent.block->audio_track_count, 0);
        release_block(&parent);
    }
}

TEST(StartUp, AProbeRunOpensTheMediaAndEndsWithZero) {
    const struct {
        const char *name;
        int32_t disable_video;
        std::vector<std::string> environment;
        int32_t video_available;
    } cases[] = {
        {"video enabled", 0, {}, 1},
        {"disable_video 1", 1, {}, 0},
        // Any non-zero value disables.
        {"disable_video 7", 7, {}, 0},
        // A locale that does not exist leaves the locale as it was; the run goes on.
        {"unknown locale", 0, {"LC_ALL=xx_NOWHERE.NONE"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ParentBlock parent;
        ASSERT_TRUE(create_block(&parent));
        ProbeRequest request;
        request.media_path = media_file();
        request.picture_path = scratch_directory("probe-picture") + "/picture.bmp";
        request.disable_video = c.disable_video;
        std::string home = scratch_directory("probe");
        HostLaunch launch = host_launch(home);
        launch.environment.insert(launch.environment.end(), c.environment.begin(), c.environment.end());
        HostExit exit = run_probe(&parent, request, launch, host_run_timeout_ms());
        EXPECT_TRUE(exit.exited);
        EXPECT_EQ(exit.exit_code, 0);
        std::string entries = log_entries(read_file(host_log_path(home)));
        // The probe flow's own messages follow the opening's.
        std::string opening = MAP_VIEW_PREFIX + block_argument(parent) + ".\r\n" + MAIN_METHOD + TABLES +
                              "[INFO]   Open the file......\r\n[INFO]   Open the file successfully.\r\n";
        EXPECT_EQ(entries.substr(0, opening.size()), opening);
        EXPECT_EQ(parent.block->video_available, c.video_available);
        EXPECT_EQ(parent.block->display_width, c.video_available ? 64 : 0);
        EXPECT_EQ(parent.block->audio_track_count, 1);
        EXPECT_STREQ(parent.block->audio_tracks[0].label, "pcm [x1]");
        EXPECT_EQ(parent.block->audio_tracks[0].stream_index, 1);
        EXPECT_EQ(parent.block->exit_status, 0);
        release_block(&parent);
    }
}

// A listening socket on the loopback that nothing ever accepts from: a connection that the host
// made would wait in its backlog, where poll sees it.
struct Listener {
    int fd;
    int port;
};

Listener listen_on_loopback() {
    Listener listener = {socket(AF_INET, SOCK_STREAM, 0), 0};
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener.fd < 0 || bind(listener.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener.fd, 4) != 0 || getsockname(listener.fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ADD_FAILURE() << "no listening socket: " << std::strerror(errno);
        return listener;
    }
    listener.port = ntohs(address.sin_port);
    return listener;
}

bool connection_waiting(const Listener &listener) {
    pollfd watched = {listener.fd, POLLIN, 0};
    return poll(&watched, 1, 0) == 1;
}

// A media path is a local file. Standard input holds a whole media file here and the listeners
// would take a connection, so a host that took the paths as URLs would probe, or connect and then
// wait for an answer that never comes.
TEST(StartUp, AMediaPathThatIsNoLocalFileIsRefusedWithoutAConnection) {
    int media = open(media_file().c_str(), O_RDONLY);
    ASSERT_GE(media, 0);
    ASSERT_EQ(dup2(media, 0), 0);
    if (media != 0) close(media);
    Listener tcp = listen_on_loopback();
    Listener http = listen_on_loopback();
    ASSERT_GT(tcp.port, 0);
    ASSERT_GT(http.port, 0);
    const std::string urls[] = {
        "pipe:0",
        "tcp://127.0.0.1:" + std::to_string(tcp.port),
        "http://127.0.0.1:" + std::to_string(http.port) + "/start_up.mkv",
    };
    for (const std::string &url : urls) {
        SCOPED_TRACE(url);
        ParentBlock parent;
        ASSERT_TRUE(create_block(&parent));
        ProbeRequest request;
        request.media_path = url;
        std::string home = scratch_directory("url-path");
        request.picture_path = home + "/picture.bmp";
        HostExit exit = run_probe(&parent, request, host_launch(home), host_run_timeout_ms());
        EXPECT_FALSE(exit.timed_out);
        EXPECT_EQ(exit.exit_code, 255);
        EXPECT_EQ(parent.block->exit_status, -1);
        EXPECT_EQ(parent.block->probe_complete, 0);
        std::string entries = log_entries(read_file(host_log_path(home)));
        std::string refusal = "[ERROR]  Can't open video input:" + url + ", error=" + std::to_string(AVERROR(EINVAL)) +
                              "\n" + FATAL_EXIT;
        ASSERT_GE(entries.size(), refusal.size()) << entries;
        EXPECT_EQ(entries.substr(entries.size() - refusal.size()), refusal) << entries;
        EXPECT_FALSE(connection_waiting(tcp));
        EXPECT_FALSE(connection_waiting(http));
        release_block(&parent);
    }
    close(tcp.fd);
    close(http.fd);
}

// A parent that goes on writing the block while the host starts: the mode flips between a known
// and an unknown one and the media path between a file with only pictures and one with only
// sound, as fast as a thread can write. Whatever the host read, it must have acted on one
// reading of each: a probe describes one whole file, with the bitmap of its second picture
// exactly when that file has pictures, and a refusal is the unknown mode's, before the media is opened.
// The first attempt runs without the writer, on the block as filled: the pictures file.
TEST(StartUp, ABlockRewrittenDuringTheStartIsReadOnce) {
    std::string pictures = media_fixture("flip_v.mkv", "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v mpeg4");
    std::string sound = media_fixture("flip_a.mkv", "-f lavfi -i sine=sample_rate=8000:duration=1 -c:a pcm_s16le");
    ASSERT_EQ(pictures.size(), sound.size());
    const size_t differing = pictures.size() - std::string("v.mkv").size();
    ASSERT_EQ(pictures.substr(0, differing), sound.substr(0, differing));
    // A probe from the start leaves the second picture.
    const std::string second_picture = linear_picture_bgra(pictures, 1, 64, 48);
    ASSERT_EQ(second_picture.size(), 64u * 48 * 4);
    std::string home = scratch_directory("rewritten-block");
    const std::string bitmap_path = home + "/picture.bmp";
    int probes = 0;
    int sound_probes = 0;  // of the probes, those of the file with sound
    int refusals = 0;
    for (int attempt = 0; attempt < 24; ++attempt) {
        const bool flipping = attempt > 0;
        SCOPED_TRACE(attempt);
        ParentBlock parent;
        ASSERT_TRUE(create_block(&parent));
        ProbeRequest request;
        request.media_path = pictures;
        request.picture_path = bitmap_path;
        ASSERT_TRUE(fill_probe_request(parent.block, request));
        fs::remove(bitmap_path);
        HostLaunch launch = host_launch(home);
        launch.arguments = {block_argument(parent)};
        std::atomic<bool> stop{!flipping};
        int32_t *mode = &parent.block->mode;
        char *path_byte = &parent.block->media_path[differing];
        std::thread writer([&] {
            for (uint32_t turn = 0; !stop.load(std::memory_order_relaxed); ++turn) {
                __atomic_store_n(mode, (turn & 1) ? MODE_PROBE : 113, __ATOMIC_RELAXED);
                __atomic_store_n(path_byte, (turn & 2) ? 'v' : 'a', __ATOMIC_RELAXED);
            }
        });
        HostExit exit = run_host(launch, host_run_timeout_ms());
        stop = true;
        writer.join();
        const DecoderControlBlock &result = *parent.block;
        const std::string entries = log_entries(read_file(host_log_path(home)));
        ASSERT_TRUE(exit.exited) << "signal " << exit.signal;
        if (exit.exit_code == 0) {
            ++probes;
            EXPECT_EQ(result.probe_complete, 1);
            EXPECT_EQ(result.exit_status, 0);
            const std::string bitmap = read_file(bitmap_path);
            if (result.video_available == 1) {
                // The file with pictures, which has no sound.
                EXPECT_EQ(result.audio_track_count, 0);
                EXPECT_EQ(result.display_width, 64);
                EXPECT_EQ(result.display_height, 48);
                EXPECT_EQ(result.frame_rate_num, 10);
                ASSERT_EQ(bitmap.size(), 54 + second_picture.size());
                EXPECT_EQ(differing_bytes(bitmap.substr(54), second_picture, 3), 0u);
            } else {
                // The file with sound, which has no pictures: no bitmap.
                ++sound_probes;
                EXPECT_TRUE(flipping) << "the block as filled names the file with pictures";
                EXPECT_EQ(result.audio_track_count, 1);
                EXPECT_EQ(result.audio_tracks[0].valid, 1);
                EXPECT_EQ(result.audio_tracks[0].sample_rate, 8000);
                EXPECT_STREQ(result.audio_tracks[0].label, "pcm [x1]");
                EXPECT_EQ(result.display_width, 0);
                EXPECT_FALSE(fs::exists(bitmap_path));
            }
        } else {
            ++refusals;
            EXPECT_TRUE(flipping) << "the block as filled was refused: " << entries;
            // The unknown mode ends the start before the media is opened.
            EXPECT_EQ(exit.exit_code, 255);
            EXPECT_EQ(entries, MAP_VIEW_PREFIX + block_argument(parent) + ".\r\n" + MAIN_METHOD + TABLES + FATAL_EXIT);
            EXPECT_EQ(result.exit_status, -1);
            EXPECT_EQ(result.probe_complete, 0);
            EXPECT_EQ(result.video_available, 0);
            EXPECT_EQ(result.audio_track_count, 0);
            EXPECT_FALSE(fs::exists(bitmap_path));
        }
        release_block(&parent);
    }
    RecordProperty("probes", probes);
    RecordProperty("sound_probes", sound_probes);
    RecordProperty("refusals", refusals);
}

// A play run long enough to be under way whenever its parent goes.
std::string long_media() {
    return media_fixture("parent_gone.mkv", "-f lavfi -i testsrc=size=64x48:rate=25:duration=60 -f lavfi -i "
                                            "sine=sample_rate=48000:duration=60 -c:v mpeg4 -c:a pcm_s16le");
}

const RingOptions SMALL_RINGS = {64, 48, 2, 0, 0};

std::vector<uint8_t> bytes_of(const SharedMapping &mapping) {
    return std::vector<uint8_t>(mapping.address, mapping.address + mapping.bytes);
}

// Both rings full, and their counters unchanged over a few of the workers' idle cycles: the host
// waits for room and writes nothing until the parent takes something.
bool wait_until_rings_are_full(const ParentRings &rings, int32_t timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int32_t last_bytes = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int32_t bytes = load_shared(rings.audio->filled_bytes);
        bool full = load_shared(rings.video->filled_slots) == rings.slot_count && bytes >= AUDIO_RING_ROOM_LIMIT;
        if (full && bytes == last_bytes) return true;
        last_bytes = bytes;
    }
    return false;
}

// The block and rings of a play run of long_media() with a scratch home of its own, probed, and
// the launch of its host on the block.
struct LongPlay {
    std::string home;
    HostLaunch launch;
    ParentBlock block;
    ParentRings rings;
};

bool prepare_long_play(LongPlay *play, const std::string &name) {
    const std::string media = long_media();
    if (media.empty()) return false;
    play->home = scratch_directory(name);
    play->launch = host_launch(play->home);
    if (!probe_then_rings(&play->block, &play->rings, media, play->home, play->launch, SMALL_RINGS, PlayRequest{}))
        return false;
    play->launch.arguments = {block_argument(play->block)};
    return true;
}

// A stand-in parent, killed in the middle of a play run that it has stopped taking from, leaves
// its host to this process, which takes over orphans here: the host ends at once by itself, with
// the fatal exit's code, and writes nothing more into the rings or the block. Also where the
// parent started it with the signal it is told by blocked, a mask the host inherits.
TEST(StartUp, AHostEndsWithItsParentAndWritesNothingMore) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
    for (bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "the parent blocks SIGUSR1" : "the parent blocks no signal");
        LongPlay play;
        ASSERT_TRUE(prepare_long_play(&play, blocking ? "parent-killed-blocking" : "parent-killed"));
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t parent = fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            // The parent: starts the host, tells its process id, takes ten entries and then nothing.
            close(report[0]);
            sigset_t signals;
            sigemptyset(&signals);
            sigaddset(&signals, SIGUSR1);
            if (blocking) sigprocmask(SIG_BLOCK, &signals, nullptr);
            HostChild child;
            if (!start_host(play.launch, &child)) _exit(1);
            if (write(report[1], &child.pid, sizeof child.pid) != ssize_t(sizeof child.pid)) _exit(1);
            ConsumerOptions options;
            options.stall_after_entries = 10;
            options.stall_ms = 3600000;
            PlayConsumer consumer;
            init_consumer(&consumer, play.block.block, &play.rings, options);
            for (;;) consume_pass(&consumer);
        }
        close(report[1]);
        int32_t host = 0;
        const bool reported = read(report[0], &host, sizeof host) == ssize_t(sizeof host);
        close(report[0]);
        const bool full = reported && wait_until_rings_are_full(play.rings, host_run_timeout_ms());
        const std::vector<uint8_t> audio_before = bytes_of(play.rings.audio_mapping);
        const std::vector<uint8_t> video_before = bytes_of(play.rings.video_mapping);
        const DecoderControlBlock block_before = *play.block.block;
        kill(parent, SIGKILL);
        ASSERT_EQ(waitpid(parent, nullptr, 0), parent);
        ASSERT_TRUE(reported) << "the parent started no host";
        const auto killed = std::chrono::steady_clock::now();

        HostChild orphan = {host};
        HostExit exit = wait_host(&orphan, host_run_timeout_ms());
        const auto ended = std::chrono::steady_clock::now();
        RecordProperty(blocking ? "ended_after_ms_blocking" : "ended_after_ms",
                       int(std::chrono::duration_cast<std::chrono::milliseconds>(ended - killed).count()));
        EXPECT_TRUE(full) << "the host did not fill the rings while the parent took nothing";
        EXPECT_FALSE(exit.timed_out) << "the host lived on without its parent";
        EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
        EXPECT_EQ(exit.exit_code, 255);
        EXPECT_TRUE(bytes_of(play.rings.audio_mapping) == audio_before) << "the audio ring was written";
        EXPECT_TRUE(bytes_of(play.rings.video_mapping) == video_before) << "the video ring was written";
        EXPECT_TRUE(same_bytes(*play.block.block, block_before)) << "the block was written";
        EXPECT_EQ(play.rings.video->end_flag, 0);
        release_rings(&play.rings);
        release_block(&play.block);
    }
}

// The system tells a host when the thread that started it ends; the parent process goes on with
// its other threads, and so does the play run, to its end. The thread ends once the run delivers.
TEST(StartUp, AHostOutlivesTheParentThreadThatStartedIt) {
    LongPlay play;
    ASSERT_TRUE(prepare_long_play(&play, "starting-thread-ended"));
    HostChild child = {};
    std::atomic<int> started{0};  // 1 started, -1 not
    std::atomic<bool> delivering{false};
    std::atomic<bool> thread_ended{false};
    std::thread starter([&] {
        started = start_host(play.launch, &child) ? 1 : -1;
        while (!delivering) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        thread_ended = true;
    });
    while (started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (started < 0) delivering = true;
    ASSERT_EQ(started, 1);
    PlayConsumer consumer;
    init_consumer(&consumer, play.block.block, &play.rings, ConsumerOptions{});
    size_t entries_at_thread_end = 0;
    HostExit exit = consume_child(&child, &consumer, host_run_timeout_ms(), [&] {
        if (!consumer.entries.empty()) delivering = true;
        if (thread_ended && entries_at_thread_end == 0) entries_at_thread_end = consumer.entries.size();
    });
    delivering = true;
    starter.join();
    EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
    EXPECT_EQ(exit.exit_code, 0) << read_file(host_log_path(play.home));
    EXPECT_GT(entries_at_thread_end, 0u) << "the thread did not end while the host ran";
    EXPECT_GT(consumer.entries.size(), entries_at_thread_end) << "nothing was delivered after the thread ended";
    EXPECT_TRUE(consumer.audio_end_seen);
    EXPECT_TRUE(consumer.video_end_seen);
    EXPECT_EQ(consumer.pictures.size(), 1500u) << "every picture of the 60 s at 25 a second";
    release_rings(&play.rings);
    release_block(&play.block);
}

// The tables that the main method fills before the opening, in this process. The probe mode's:
// the opened streams are described into the block, a picture is written as the bitmap and ends
// the video side, a seek's sync base is kept, audio is never given room and its frames, end and
// sync base change nothing, and neither side has a reset.
TEST(HandlerTables, ProbeModeDescribesSavesAPictureAndNeverDecodesAudio) {
    const std::string picture = scratch_directory("ProbeModeTables") + "/picture.bmp";
    DecoderControlBlock probe = {};
    probe.mode = MODE_PROBE;
    ASSERT_LT(picture.size(), sizeof probe.picture_path);
    std::memcpy(probe.picture_path, picture.c_str(), picture.size() + 1);
    block = &probe;
    read_block_inputs();
    video_callbacks = {};
    audio_callbacks = {};
    deinterlace_enabled = 0;
    init_video_callbacks();
    init_audio_callbacks();
    EXPECT_EQ(deinterlace_enabled, 1);
    EXPECT_EQ(video_callbacks.on_video_reset, nullptr);
    EXPECT_EQ(audio_callbacks.on_audio_reset, nullptr);

    AVFormatContext *input = avformat_alloc_context();
    AVStream *stream = avformat_new_stream(input, nullptr);
    stream->r_frame_rate = {25, 1};
    AVCodecContext *video = avcodec_alloc_context3(nullptr);
    video->width = video->coded_width = 8;
    video->height = video->coded_height = 6;
    video->pix_fmt = AV_PIX_FMT_BGRA;
    video_callbacks.on_video_stream_opened(stream, video);
    EXPECT_EQ(probe.video_available, 1);
    EXPECT_EQ(probe.display_width, 8);
    EXPECT_EQ(probe.display_height, 6);
    EXPECT_EQ(probe.frame_rate_num, 25);

    video_done = 0;
    EXPECT_EQ(video_callbacks.video_has_room(), 1);
    AVFrame *frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_BGRA;
    frame->width = 8;
    frame->height = 6;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    for (int y = 0; y < 6; ++y) std::memset(frame->data[0] + y * frame->linesize[0], 0x40, 8 * 4);
    video_callbacks.on_video_frame(frame);
    EXPECT_EQ(video_done, 1);
    const std::string bitmap = read_file(picture);
    ASSERT_EQ(bitmap.size(), 54u + 8 * 6 * 4);
    EXPECT_EQ(bitmap.substr(0, 2), "BM");
    EXPECT_EQ(bitmap.find_first_not_of('\x40', 54), std::string::npos);
    video_done = 0;
    video_callbacks.on_video_end();
    EXPECT_EQ(video_done, 1);
    video_output_state.clock.sync_base = 0;
    video_callbacks.on_video_sync_base(5000000, 5040000);
    EXPECT_EQ(video_output_state.clock.sync_base, 5000000);
    video_output_state.clock.sync_base = 0;

    const AVCodec *pcm = avcodec_find_decoder(AV_CODEC_ID_PCM_S16LE);
    AVCodecContext *sound = avcodec_alloc_context3(pcm);
    sound->sample_rate = 44100;
    av_channel_layout_default(&sound->ch_layout, 2);
    ASSERT_EQ(avcodec_open2(sound, pcm, nullptr), 0);
    audio_callbacks.on_audio_stream_opened(nullptr, sound, 1);
    const AudioTrackRecord &track = probe.audio_tracks[1];
    EXPECT_EQ(track.valid, 1);
    EXPECT_EQ(track.sample_rate, 44100);
    EXPECT_EQ(track.channels, 2);
    EXPECT_EQ(track.bits_per_sample, 16);
    EXPECT_STREQ(track.label, "pcm [x2]");

    EXPECT_EQ(audio_callbacks.audio_has_room(), 0);
    const DecoderControlBlock described = probe;
    audio_done = 0;
    AVFrame *samples = av_frame_alloc();
    audio_callbacks.on_audio_frame(samples);
    audio_callbacks.on_audio_end();
    audio_callbacks.on_audio_sync_base(1000000, 1000000);
    EXPECT_EQ(std::memcmp(&described, &probe, sizeof probe), 0);
    EXPECT_EQ(audio_done, 0);

    av_frame_free(&samples);
    av_frame_free(&frame);
    avcodec_free_context(&sound);
    avcodec_free_context(&video);
    avformat_free_context(input);
    block = nullptr;
}

TEST(HandlerTables, PlayModeDeinterlacesOnlyAfterAProbeThatWasAsked) {
    const struct {
        int32_t deinterlace_request, probe_complete, enabled;
    } cases[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}, {5, -1, 1}};
    for (const auto &c : cases) {
        DecoderControlBlock play = {};
        play.mode = MODE_PLAY;
        play.deinterlace_request = c.deinterlace_request;
        play.probe_complete = c.probe_complete;
        block = &play;
        read_block_inputs();
        deinterlace_enabled = 7;
        init_video_callbacks();
        EXPECT_EQ(deinterlace_enabled, c.enabled) << c.deinterlace_request << "/" << c.probe_complete;
    }
    block = nullptr;
}

TEST(HandlerTablesDeathTest, AnotherModeChangesNothingThenEndsInTheAudioTable) {
    static void *memory = mmap(nullptr, sizeof(DecoderControlBlock), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                               -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    DecoderControlBlock *shared = static_cast<DecoderControlBlock *>(memory);
    *shared = DecoderControlBlock{};
    shared->mode = 113;
    block = shared;
    read_block_inputs();
    video_callbacks = {};
    deinterlace_enabled = 3;
    init_video_callbacks();
    EXPECT_EQ(video_callbacks.on_video_stream_opened, nullptr);
    EXPECT_EQ(deinterlace_enabled, 3);
    EXPECT_EXIT(init_audio_callbacks(), ::testing::ExitedWithCode(255),
                "Initialize the audio function pointer......\r\nFaild to exit:-1\n");
    EXPECT_EQ(shared->exit_status, -1);
    block = nullptr;
}

}  // namespace
