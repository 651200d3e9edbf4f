// The play supervisor and its workers: first over scripted inputs with recording handlers
// in-process, then whole runs of the real executable driven by the stand-in parent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host/audio_output.h"
#include "host/host_state.h"
#include "host/play_mode.h"
#include "host/video_output.h"
#include "tests/support/changing_sound.h"
#include "tests/support/consume_run.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"
#include "tests/support/linear_decode.h"
#include "tests/support/scripted_media.h"
#include "tests/support/seek_runs.h"
#include "tests/support/tool_pcm.h"
#include "platform/win32.h"
#include "tools/parent.h"

namespace {

// ---- In-process runs over scripted inputs ----

AudioRing scripted_audio_ring;
VideoRing scripted_video_ring;
DecoderControlBlock scripted_block;

void (*recording_audio_end)() = nullptr;
void (*recording_video_end)() = nullptr;
void (*recording_audio_reset)() = nullptr;
void (*recording_video_reset)() = nullptr;

int32_t video_ends_completed = 0;

// Items delivered when each reset ran; resets run on the supervisor while no worker runs.
std::vector<std::pair<size_t, size_t>> delivered_at_reset;

void end_scripted_audio() {
    recording_audio_end();
    std::atomic_ref<int32_t>(scripted_audio_ring.end_flag).store(1);
}
// Like the play handler, it still has work after the end flag (there: setting the data event),
// which the end of the run must not cut off.
void end_scripted_video() {
    recording_video_end();
    std::atomic_ref<int32_t>(scripted_video_ring.end_flag).store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ++video_ends_completed;
}
// When set, the first reset raises a second request with a new target, as a parent may while
// the host serves its first.
int64_t target_raised_during_reset = -1;

void reset_scripted_audio() {
    recording_audio_reset();
    if (target_raised_during_reset >= 0 && handler_record.audio_resets == 1) {
        scripted_block.seek_target = target_raised_during_reset;
        std::atomic_ref<int32_t>(scripted_block.seek_request).fetch_add(1);
    }
    std::atomic_ref<int32_t>(scripted_audio_ring.end_flag).store(0);
    delivered_at_reset.emplace_back(handler_record.audio_frames.size(), handler_record.pictures.size());
}
void reset_scripted_video() {
    recording_video_reset();
    std::atomic_ref<int32_t>(scripted_video_ring.end_flag).store(0);
}

// Sets up a run over the script whose end handlers end the rings as the play handlers do. An
// unmapped side is disabled, as the opening leaves a disabled side.
void prepare_scripted_play(const std::vector<ScriptedPacket> &script, bool audio_mapped, bool video_mapped) {
    open_scripted_media(script);
    install_recording_handlers();
    recording_audio_end = audio_callbacks.on_audio_end;
    recording_video_end = video_callbacks.on_video_end;
    recording_audio_reset = audio_callbacks.on_audio_reset;
    recording_video_reset = video_callbacks.on_video_reset;
    audio_callbacks.on_audio_end = end_scripted_audio;
    video_callbacks.on_video_end = end_scripted_video;
    audio_callbacks.on_audio_reset = reset_scripted_audio;
    video_callbacks.on_video_reset = reset_scripted_video;
    delivered_at_reset.clear();
    video_ends_completed = 0;
    target_raised_during_reset = -1;
    scripted_block = DecoderControlBlock{};
    block = &scripted_block;
    scripted_audio_ring.end_flag = 0;
    scripted_video_ring.end_flag = 0;
    // No event unless a test gives the ring one (the copy the set-up would take): every wait on
    // it fails.
    video_output_state.ring_inputs.space_event = uint32_t(INVALID_HANDLE_VALUE);
    audio_output_state.ring = audio_mapped ? &scripted_audio_ring : nullptr;
    video_output_state.ring = video_mapped ? &scripted_video_ring : nullptr;
    if (!audio_mapped) no_audio = audio_done = 1;
    if (!video_mapped) no_video = video_done = 1;
    start_log_record();
}

// Script indices of the stream's packets from the first at or after from_us.
std::vector<int32_t> indices_of(const std::vector<ScriptedPacket> &script, int32_t stream, int64_t from_us) {
    std::vector<int32_t> indices;
    for (size_t i = 0; i < script.size(); ++i) {
        if (script[i].stream == stream && !script[i].read_error && script[i].pts_us >= from_us) {
            indices.push_back(static_cast<int32_t>(i));
        }
    }
    return indices;
}

std::vector<int32_t> delivered_indices(const std::vector<DeliveredItem> &items, size_t from) {
    std::vector<int32_t> indices;
    for (size_t i = from; i < items.size(); ++i) indices.push_back(items[i].script_index);
    return indices;
}

// One second of audio, two of video, and a read that asks to be repeated in the middle.
std::vector<ScriptedPacket> uneven_script() {
    std::vector<ScriptedPacket> script = merge_by_time(scripted_run(SCRIPTED_AUDIO, 0, 20000, 50),
                                                       scripted_run(SCRIPTED_VIDEO, 0, 40000, 50));
    script.insert(script.begin() + 40, {SCRIPTED_AUDIO, 0, AVERROR(EAGAIN)});
    return script;
}

class ScriptedPlay : public testing::Test {
protected:
    void TearDown() override {
        stop_log_record();
        audio_output_state.ring = nullptr;
        video_output_state.ring = nullptr;
    }
    // The run is over and both workers have left.
    static void expect_finished() {
        EXPECT_EQ(audio_worker_running, 0);
        EXPECT_EQ(video_worker_running, 0);
    }
};

TEST_F(ScriptedPlay, DeliversEveryPacketOnceAndEndsBothRings) {
    std::vector<ScriptedPacket> script = uneven_script();
    prepare_scripted_play(script, true, true);

    EXPECT_EQ(run_play_mode(), 0);

    expect_finished();
    EXPECT_EQ(logged_lines("Settings first frame.").size(), 1u);
    EXPECT_TRUE(logged_seek_amounts().empty());
    EXPECT_EQ(delivered_indices(handler_record.audio_frames, 0), indices_of(script, SCRIPTED_AUDIO, 0));
    EXPECT_EQ(delivered_indices(handler_record.pictures, 0), indices_of(script, SCRIPTED_VIDEO, 0));
    // The audio side ended a second before the video side and was not started again.
    EXPECT_EQ(handler_record.audio_ends, 1);
    EXPECT_EQ(handler_record.video_ends, 1);
    EXPECT_EQ(video_ends_completed, 1);  // the run waited for the end handler's last step
    EXPECT_EQ(scripted_audio_ring.end_flag, 1);
    EXPECT_EQ(scripted_video_ring.end_flag, 1);
    EXPECT_EQ(handler_record.audio_resets + handler_record.video_resets, 0);
}

// The first thread starts fail as on a system out of threads; each side's worker is started
// again in a later cycle and the run delivers as if nothing had failed.
std::atomic<int32_t> thread_starts_to_refuse{0};
std::atomic<int32_t> thread_starts_tried{0};

TEST_F(ScriptedPlay, AWorkerThatCannotBeStartedIsStartedInALaterCycle) {
    std::vector<ScriptedPacket> script = uneven_script();
    prepare_scripted_play(script, true, true);
    thread_starts_to_refuse = 5;
    thread_starts_tried = 0;
    platform_hooks.refuse_thread_start = [] {
        ++thread_starts_tried;
        return thread_starts_to_refuse.fetch_sub(1) > 0;
    };

    int32_t result = run_play_mode();
    platform_hooks.refuse_thread_start = nullptr;

    EXPECT_EQ(result, 0);
    expect_finished();
    EXPECT_GE(thread_starts_tried, 7);  // five refused, then one start for each side
    EXPECT_EQ(delivered_indices(handler_record.audio_frames, 0), indices_of(script, SCRIPTED_AUDIO, 0));
    EXPECT_EQ(delivered_indices(handler_record.pictures, 0), indices_of(script, SCRIPTED_VIDEO, 0));
    EXPECT_EQ(scripted_audio_ring.end_flag, 1);
    EXPECT_EQ(scripted_video_ring.end_flag, 1);
}

TEST_F(ScriptedPlay, ARequestRaisedBeforeTheStartIsServedBeforeAnyWorker) {
    std::vector<ScriptedPacket> script = uneven_script();
    prepare_scripted_play(script, true, true);
    scripted_block.seek_target = 600000;
    scripted_block.seek_request = 1;

    EXPECT_EQ(run_play_mode(), 0);

    expect_finished();
    EXPECT_EQ(scripted_block.seek_request, 0);
    EXPECT_EQ(logged_seek_amounts(), std::vector<int64_t>{600000});
    EXPECT_EQ(handler_record.audio_resets, 1);
    EXPECT_EQ(handler_record.video_resets, 1);
    // Only the alignment had delivered when the outputs were reset.
    ASSERT_EQ(delivered_at_reset.size(), 1u);
    EXPECT_EQ(delivered_at_reset[0], (std::pair<size_t, size_t>{1, 1}));
    EXPECT_EQ(delivered_indices(handler_record.audio_frames, 1), indices_of(script, SCRIPTED_AUDIO, 600000));
    EXPECT_EQ(delivered_indices(handler_record.pictures, 1), indices_of(script, SCRIPTED_VIDEO, 600000));
    EXPECT_EQ(scripted_audio_ring.end_flag, 1);
    EXPECT_EQ(scripted_video_ring.end_flag, 1);
}

// The counter reads 2 while the first request is served; after its decrement the second is
// served in the next cycle. Each seek takes the target as it stands after the workers stopped.
TEST_F(ScriptedPlay, ARequestRaisedDuringASeekIsServedNext) {
    std::vector<ScriptedPacket> script = uneven_script();
    prepare_scripted_play(script, true, true);
    scripted_block.seek_target = 600000;
    scripted_block.seek_request = 1;
    target_raised_during_reset = 300000;
    // The workers wait while a request is pending, so the run cannot end before the second one
    // is served.
    audio_callbacks.audio_has_room = video_callbacks.video_has_room = [] {
        return std::atomic_ref<int32_t>(scripted_block.seek_request).load() == 0 ? 1 : 0;
    };

    EXPECT_EQ(run_play_mode(), 0);

    expect_finished();
    EXPECT_EQ(scripted_block.seek_request, 0);
    EXPECT_EQ(logged_seek_amounts(), (std::vector<int64_t>{300000, 300000}));
    EXPECT_EQ(handler_record.audio_resets, 2);
    EXPECT_EQ(handler_record.video_resets, 2);
    ASSERT_EQ(delivered_at_reset.size(), 2u);
    EXPECT_EQ(delivered_indices(handler_record.pictures, delivered_at_reset[1].second),
              indices_of(script, SCRIPTED_VIDEO, 300000));
}

TEST_F(ScriptedPlay, OnlyACounterOfOneIsARequest) {
    for (int32_t counter : {2, -1}) {
        SCOPED_TRACE(counter);
        std::vector<ScriptedPacket> script = uneven_script();
        prepare_scripted_play(script, true, true);
        scripted_block.seek_target = 600000;
        scripted_block.seek_request = counter;

        EXPECT_EQ(run_play_mode(), 0);

        expect_finished();
        EXPECT_EQ(scripted_block.seek_request, counter);
        EXPECT_TRUE(logged_seek_amounts().empty());
        EXPECT_EQ(handler_record.audio_resets + handler_record.video_resets, 0);
        EXPECT_EQ(delivered_indices(handler_record.pictures, 0), indices_of(script, SCRIPTED_VIDEO, 0));
    }
}

// A start position after 0 is sought; one before it asks for the start, which is aligned as
// for 0.
TEST_F(ScriptedPlay, StartPositionSeeksInsteadOfAligning) {
    for (int64_t start_us : {int64_t{1000000}, int64_t{-500000}, INT64_MIN}) {
        SCOPED_TRACE(start_us);
        std::vector<ScriptedPacket> script = uneven_script();
        prepare_scripted_play(script, true, true);
        scripted_block.start_position = start_us;
        read_block_inputs();

        EXPECT_EQ(run_play_mode(), 0);

        expect_finished();
        bool sought = start_us > 0;
        EXPECT_EQ(logged_lines("Settings first frame.").empty(), sought);
        std::vector<int64_t> amounts = logged_seek_amounts();
        if (sought) {
            ASSERT_FALSE(amounts.empty());
            EXPECT_EQ(amounts[0], start_us);
        } else {
            EXPECT_TRUE(amounts.empty()) << "the sides begin together: nothing is sought";
        }
        // Play goes on from the start position to the end without a gap.
        ASSERT_FALSE(handler_record.pictures.empty());
        int64_t first_us = handler_record.pictures[0].time_us;
        EXPECT_GE(first_us, std::max<int64_t>(start_us, 0));
        EXPECT_EQ(delivered_indices(handler_record.pictures, 0), indices_of(script, SCRIPTED_VIDEO, first_us));
        if (!sought) {
            EXPECT_EQ(first_us, 0);
        }
        EXPECT_EQ(handler_record.video_ends, 1);
    }
}

TEST_F(ScriptedPlay, OneMappedRingPlaysAloneWithoutAlignment) {
    struct OneSide {
        const char *name;
        bool audio;
        bool video;
    };
    static const OneSide cases[] = {
        {"audio only", true, false}, {"video only", false, true}, {"neither", false, false}};
    for (const OneSide &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ScriptedPacket> script = uneven_script();
        prepare_scripted_play(script, c.audio, c.video);

        EXPECT_EQ(run_play_mode(), 0);

        expect_finished();
        EXPECT_TRUE(logged_lines("Settings first frame.").empty());
        EXPECT_TRUE(logged_seek_amounts().empty());
        std::vector<int32_t> no_items;
        EXPECT_EQ(delivered_indices(handler_record.audio_frames, 0),
                  c.audio ? indices_of(script, SCRIPTED_AUDIO, 0) : no_items);
        EXPECT_EQ(delivered_indices(handler_record.pictures, 0),
                  c.video ? indices_of(script, SCRIPTED_VIDEO, 0) : no_items);
        EXPECT_EQ(handler_record.audio_ends, c.audio ? 1 : 0);
        EXPECT_EQ(handler_record.video_ends, c.video ? 1 : 0);
    }
}

TEST_F(ScriptedPlay, AnEnabledSideWithoutItsRingIsNotPlayedByItsWorker) {
    std::vector<ScriptedPacket> script = uneven_script();
    prepare_scripted_play(script, false, true);
    no_audio = audio_done = 0;  // enabled, as a side whose ring failed to map

    EXPECT_EQ(run_play_mode(), 0);

    expect_finished();
    // The alignment delivered the first audio packet; the worker read and ended nothing, and
    // the run ended with the one mapped ring.
    std::vector<int32_t> audio = indices_of(script, SCRIPTED_AUDIO, 0);
    EXPECT_EQ(delivered_indices(handler_record.audio_frames, 0),
              std::vector<int32_t>(audio.begin(), audio.begin() + 1));
    EXPECT_EQ(handler_record.audio_ends, 0);
    EXPECT_EQ(delivered_indices(handler_record.pictures, 0), indices_of(script, SCRIPTED_VIDEO, 0));
    EXPECT_EQ(handler_record.video_ends, 1);
    EXPECT_EQ(scripted_video_ring.end_flag, 1);
}

// ---- The video worker without room, and the space event ----

constexpr DWORD IDLE_WAIT_MS = 100;  // how long an idle worker waits at most

// How the video worker's waits on the space event with the idle time-out ended, and its idle
// sleeps; the supervisor's and the queue's waits and sleeps have other times.
std::atomic<int32_t> idle_waits_by_event{0};
std::atomic<int32_t> idle_waits_timed_out{0};
std::atomic<int32_t> idle_waits_failed{0};
std::atomic<int32_t> idle_sleeps{0};

void count_idle_wait(HANDLE event, DWORD milliseconds, DWORD result) {
    if (event != HANDLE(video_output_state.ring_inputs.space_event) || milliseconds != IDLE_WAIT_MS) return;
    ++(result == WAIT_OBJECT_0  ? idle_waits_by_event
       : result == WAIT_TIMEOUT ? idle_waits_timed_out
                                : idle_waits_failed);
}
void count_idle_sleep(DWORD milliseconds) {
    if (milliseconds == IDLE_WAIT_MS) ++idle_sleeps;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Room for pictures that the stand-in parent frees and the worker's pictures take, and how often
// the worker found none.
std::atomic<int32_t> room_freed{0};
std::atomic<int32_t> room_refusals{0};
void (*recording_video_frame)(AVFrame *) = nullptr;

int room_while_freed() {
    if (room_freed.load() > 0) return 1;
    ++room_refusals;
    return 0;
}
void picture_takes_room(AVFrame *frame) {
    recording_video_frame(frame);
    --room_freed;
}

// A video-only run over scripted pictures whose space event is `space_event`, with the idle
// waits and sleeps counted.
std::vector<ScriptedPacket> prepare_idle_counting(int32_t pictures, int32_t space_event) {
    std::vector<ScriptedPacket> script = scripted_run(SCRIPTED_VIDEO, 0, 40000, pictures);
    prepare_scripted_play(script, false, true);
    video_output_state.ring_inputs.space_event = uint32_t(space_event);
    idle_waits_by_event = idle_waits_timed_out = idle_waits_failed = idle_sleeps = 0;
    platform_hooks.wait_ended = count_idle_wait;
    platform_hooks.sleep = count_idle_sleep;
    return script;
}

class IdleVideoWorker : public ScriptedPlay {
protected:
    void TearDown() override {
        platform_hooks.wait_ended = nullptr;
        platform_hooks.sleep = nullptr;
        ScriptedPlay::TearDown();
    }
};

// The parent frees room for one picture each time the worker has found none, and sets the space
// event then, as after taking entries. With an event the worker waits on it, so each set ends a
// wait at once; with one that cannot be waited on, each failed wait is followed by the idle sleep.
TEST_F(IdleVideoWorker, WaitsForTheSpaceEventAndSleepsWhereItCannot) {
    for (bool usable : {true, false}) {
        SCOPED_TRACE(usable ? "an event" : "no event");
        int32_t event = usable ? create_event() : -1;
        std::vector<ScriptedPacket> script = prepare_idle_counting(10, event);
        recording_video_frame = video_callbacks.on_video_frame;
        video_callbacks.on_video_frame = picture_takes_room;
        video_callbacks.video_has_room = room_while_freed;
        room_freed = 1;
        room_refusals = 0;
        std::atomic<bool> run_over{false};
        int32_t sets = 0;
        std::thread parent([&] {
            int32_t answered = 0;
            while (!run_over) {
                int32_t refusals = room_refusals.load();
                if (refusals == answered) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                answered = refusals;
                room_freed = 1;
                set_event(event);
                ++sets;
            }
        });

        EXPECT_EQ(run_play_mode(), 0);
        run_over = true;
        parent.join();
        close_event(event);

        expect_finished();
        EXPECT_EQ(delivered_indices(handler_record.pictures, 0), indices_of(script, SCRIPTED_VIDEO, 0));
        std::printf("%d refusals, %d sets; idle waits: %d by the event, %d timed out, %d failed; %d idle sleeps\n",
                    room_refusals.load(), sets, idle_waits_by_event.load(), idle_waits_timed_out.load(),
                    idle_waits_failed.load(), idle_sleeps.load());
        EXPECT_GT(sets, 0);
        if (usable) {
            EXPECT_EQ(idle_waits_by_event, sets);
            EXPECT_EQ(idle_waits_failed, 0);
            EXPECT_EQ(idle_sleeps, 0);
        } else {
            EXPECT_EQ(idle_waits_failed, room_refusals);
            EXPECT_EQ(idle_sleeps, idle_waits_failed);
        }
    }
}

// A seek request that finds the video worker waiting for room: the supervisor sets the space event
// itself, so the wait ends at once instead of at its time-out. Nothing else sets it here.
TEST_F(IdleVideoWorker, ASeekEndsTheWaitOfAWorkerWithoutRoom) {
    int32_t event = create_event();
    std::vector<ScriptedPacket> script = prepare_idle_counting(50, event);
    // Room for five pictures, then none until the seek raised on the first refusal is served.
    video_callbacks.video_has_room = [] {
        if (handler_record.pictures.size() < 5) return 1;
        std::atomic_ref<int32_t> request(scripted_block.seek_request);
        if (handler_record.video_resets == 0 && request.load() == 0) {
            scripted_block.seek_target = 1000000;
            request.fetch_add(1);
        }
        return request.load() == 0 ? 1 : 0;
    };

    EXPECT_EQ(run_play_mode(), 0);
    close_event(event);

    expect_finished();
    EXPECT_EQ(scripted_block.seek_request, 0);
    EXPECT_EQ(logged_seek_amounts(), std::vector<int64_t>{1000000});
    std::vector<int32_t> after_seek = delivered_indices(handler_record.pictures, 5);
    EXPECT_EQ(after_seek, indices_of(script, SCRIPTED_VIDEO, 1000000));
    EXPECT_GE(idle_waits_by_event, 1) << idle_waits_timed_out << " idle waits timed out";
    EXPECT_EQ(idle_sleeps, 0);
}

// ---- Whole runs of the executable, started by the stand-in parent ----

constexpr int32_t OUT_WIDTH = 64;
constexpr int32_t OUT_HEIGHT = 48;
constexpr int64_t MEDIA_SECONDS = 2;
constexpr int64_t FRAME_US = 40000;  // the fixtures' 25 pictures per second
constexpr int32_t TONE_HZ = 440;
constexpr int32_t SOURCE_RATE = 44100;
constexpr int32_t DECODER_FRAME_SAMPLES = 1152;  // one frame of the fixtures' audio codec

const std::string VIDEO_SOURCE = "-f lavfi -i testsrc=size=64x48:rate=25:duration=";
const std::string TONE_SOURCE = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=";

std::string both_sides_file() {
    return media_fixture("play_both.mkv", VIDEO_SOURCE + "2 " + TONE_SOURCE + "2 -c:v mpeg4 -c:a mp2");
}

// Stream time of the file's first video packet (µs); the fixtures' video has no reordering.
int64_t first_video_time_us(const std::string &media) {
    AVFormatContext *input = nullptr;
    int64_t time_us = -1;
    if (avformat_open_input(&input, media.c_str(), nullptr, nullptr) < 0) return time_us;
    AVPacket *packet = av_packet_alloc();
    while (time_us < 0 && av_read_frame(input, packet) >= 0) {
        AVStream *stream = input->streams[packet->stream_index];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            time_us = av_rescale_q(packet->pts, stream->time_base, AVRational{1, 1000000});
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&input);
    return time_us;
}

struct PlayResult {
    HostExit exit;
    PlayConsumer consumer;
    int32_t seek_request_after;
    int32_t most_queued;  // the largest queue_count and filled_bytes seen while playing
    int32_t most_pcm_filled;
    bool held_to_the_limits;  // with Hold::UNTIL_BOTH_RINGS_FULL: the host reached both limits
    std::string host_output;  // what the host printed, shown when it did not end cleanly
};

// Where the consumer of play_through_parent takes nothing until the host reports a ring's limit;
// the watchdog bounds the wait.
enum class Hold {
    NONE,
    // The pass that raises the first request (due after its count of entries) waits until the
    // display queue is full, so that the video worker is waiting for space when the host takes
    // the request up.
    FIRST_SEEK_UNTIL_QUEUE_FULL,
    // Once HOLD_AFTER_ENTRIES entries are taken, until the display queue is full and the PCM
    // ring at its room limit.
    UNTIL_BOTH_RINGS_FULL,
};
constexpr int64_t HOLD_AFTER_ENTRIES = 10;

// Probes the file and plays it on the same block, as the parent does, consuming on this thread.
PlayResult play_through_parent(const std::string &name, const std::string &media, PlayRequest request,
                               const ConsumerOptions &options, Hold hold = Hold::NONE, int32_t slot_count = 2) {
    PlayResult result = {};
    std::string home = scratch_directory(name);
    HostLaunch launch = host_launch(home);
    ParentBlock block;
    EXPECT_TRUE(create_block(&block));
    ProbeRequest probe;
    probe.media_path = media;
    probe.picture_path = home + "/probe.bmp";
    HostExit probed = run_probe(&block, probe, launch, host_run_timeout_ms());
    EXPECT_TRUE(probed.exited && probed.exit_code == 0) << "probe exit " << probed.exit_code;

    ParentRings rings;
    RingOptions ring_options;
    ring_options.width = OUT_WIDTH;
    ring_options.height = OUT_HEIGHT;
    ring_options.slot_count = slot_count;
    EXPECT_TRUE(create_rings(&rings, ring_options));
    request.media_path = media;
    init_consumer(&result.consumer, block.block, &rings, options);
    EXPECT_TRUE(fill_play_request(block.block, request, rings));
    launch.arguments = {block_argument(block)};
    HostChild child;
    EXPECT_TRUE(start_host(launch, &child));
    std::atomic_ref<int32_t> queued(rings.video->queue_count);
    std::atomic_ref<int32_t> pcm_filled(rings.audio->filled_bytes);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(host_run_timeout_ms());
    while (!poll_host(&child, &result.exit)) {
        if (std::chrono::steady_clock::now() > deadline) {
            result.exit = wait_host(&child, 0);
            break;
        }
        result.most_queued = std::max(result.most_queued, queued.load());
        result.most_pcm_filled = std::max(result.most_pcm_filled, pcm_filled.load());
        const int64_t taken = int64_t(result.consumer.entries.size());
        if (hold == Hold::FIRST_SEEK_UNTIL_QUEUE_FULL && result.consumer.next_seek == 0 &&
            queued.load() < VIDEO_QUEUE_ENTRIES && taken >= options.seeks[0].amount) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (hold == Hold::UNTIL_BOTH_RINGS_FULL && !result.held_to_the_limits && taken >= HOLD_AFTER_ENTRIES) {
            result.held_to_the_limits = queued.load() == VIDEO_QUEUE_ENTRIES &&
                                        pcm_filled.load() >= AUDIO_RING_ROOM_LIMIT;
            if (!result.held_to_the_limits) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
        }
        consume_pass(&result.consumer);
    }
    drain_consumer(&result.consumer);
    result.seek_request_after = block.block->seek_request;
    result.consumer.rings = nullptr;
    result.host_output = read_file(host_output_path(home));
    release_rings(&rings);
    release_block(&block);
    return result;
}

void expect_clean_exit(const PlayResult &run) {
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(run.exit.exit_code, 0) << run.host_output;
    EXPECT_FALSE(run.exit.timed_out);
    EXPECT_EQ(run.consumer.protocol_errors, 0);
}

// PCM bytes of the given time at the requested form, and of one source decoder frame there.
int64_t pcm_bytes_of_us(int64_t duration_us, const PlayRequest &request) {
    return duration_us * request.sample_rate / 1000000 * request.channels * 2;
}
int64_t decoder_frame_bytes(const PlayRequest &request) {
    int64_t samples = (int64_t{DECODER_FRAME_SAMPLES} * request.sample_rate + SOURCE_RATE - 1) / SOURCE_RATE;
    return samples * request.channels * 2;
}

double measured_frequency(const std::vector<uint8_t> &pcm, int32_t channels, int32_t rate) {
    std::vector<int16_t> samples(pcm.size() / 2);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    return tone_frequency(samples.data(), samples.size() / channels, channels, rate);
}

void expect_times_never_backwards(const PlayConsumer &consumer) {
    for (size_t i = 1; i < consumer.pictures.size(); ++i) {
        if (consumer.pictures[i].segment != consumer.pictures[i - 1].segment) continue;
        EXPECT_GE(consumer.pictures[i].time_us, consumer.pictures[i - 1].time_us) << "picture " << i;
    }
}

int64_t entries_of_segment(const PlayConsumer &consumer, int32_t segment) {
    int64_t count = 0;
    for (const ReceivedEntry &entry : consumer.entries) count += entry.segment == segment;
    return count;
}

const ReceivedPicture *first_picture_of_segment(const PlayConsumer &consumer, int32_t segment) {
    for (const ReceivedPicture &picture : consumer.pictures) {
        if (picture.segment == segment) return &picture;
    }
    return nullptr;
}

TEST(PlayRun, WholeFileFromTheStart) {
    PlayRequest request;
    ConsumerOptions options;
    options.keep_pcm = true;
    PlayResult run = play_through_parent("play_whole", both_sides_file(), request, options);

    expect_clean_exit(run);
    const PlayConsumer &c = run.consumer;
    EXPECT_TRUE(c.audio_end_seen);
    EXPECT_TRUE(c.video_end_seen);
    EXPECT_NEAR(c.pcm_bytes, pcm_bytes_of_us(MEDIA_SECONDS * 1000000, request), decoder_frame_bytes(request));
    EXPECT_NEAR(measured_frequency(c.pcm, request.channels, request.sample_rate), TONE_HZ, 3.0);
    EXPECT_NEAR(double(c.entries.size()), double(MEDIA_SECONDS * 1000000 / FRAME_US), 1.0);
    EXPECT_EQ(c.pictures.size(), size_t(MEDIA_SECONDS * 1000000 / FRAME_US));
    expect_times_never_backwards(c);
}

// A prompt consumer that copies every picture out and frees its slot at its first entry. With two
// slots the video worker has no room after every picture; with four at least while the consumer
// is held up once. The worker then waits on the space event, and a wait reads it, so the host has
// read sets of the event; a worker that slept out its idle time instead would never read one.
TEST(PlayRun, AVideoWorkerWithoutRoomWaitsForTheParentsSpaceEvent) {
    for (int32_t slot_count : {2, 4}) {
        SCOPED_TRACE(testing::Message() << slot_count << " slots");
        ConsumerOptions options;
        options.copy_pictures = true;
        options.stall_after_entries = 10;
        options.stall_ms = 300;
        PlayResult run = play_through_parent("play_idle_wait", both_sides_file(), PlayRequest{}, options, Hold::NONE,
                                             slot_count);

        expect_clean_exit(run);
        const PlayConsumer &c = run.consumer;
        EXPECT_TRUE(c.video_end_seen);
        EXPECT_EQ(c.pictures.size(), size_t(MEDIA_SECONDS * 1000000 / FRAME_US));
        std::printf("%d slots: space event set %" PRId64 " times, %" PRId64 " read by the host before the next set\n",
                    slot_count, c.space_sets, c.space_sets_taken);
        EXPECT_GT(c.space_sets_taken, 0);
    }
}

TEST(PlayRun, OutputIntervalRepeatsOrDropsPictures) {
    struct Rate {
        const char *name;
        int32_t num;
        int32_t den;
        int64_t entries_per_picture;  // for the pictures after the first three, but the last
        int64_t time_step_us;         // between the slot times of those pictures
    };
    static const Rate rates[] = {{"1/50 repeats", 1, 50, 2, FRAME_US}, {"2/25 drops", 2, 25, 1, 2 * FRAME_US}};
    for (const Rate &rate : rates) {
        SCOPED_TRACE(rate.name);
        PlayRequest request;
        request.interval_num = rate.num;
        request.interval_den = rate.den;
        PlayResult run = play_through_parent("play_rate", both_sides_file(), request, ConsumerOptions{});

        expect_clean_exit(run);
        const std::vector<ReceivedPicture> &pictures = run.consumer.pictures;
        ASSERT_GT(pictures.size(), 4u);
        for (size_t i = 3; i + 1 < pictures.size(); ++i) {
            EXPECT_EQ(pictures[i].entries, rate.entries_per_picture) << "picture " << i;
            EXPECT_EQ(pictures[i].time_us - pictures[i - 1].time_us, rate.time_step_us) << "picture " << i;
        }
        int64_t interval_us = int64_t{rate.num} * 1000000 / rate.den;
        EXPECT_NEAR(double(run.consumer.entries.size()), double(MEDIA_SECONDS * 1000000 / interval_us), 1.0);
    }
}

TEST(PlayRun, StartPositionSeeksFirst) {
    struct Start {
        int64_t position_us;
        int64_t played_us;  // the part of the file that is played
    };
    static const Start starts[] = {{1000000, 1000000}, {-500000, 2000000}};
    for (const Start &start : starts) {
        SCOPED_TRACE(start.position_us);
        PlayRequest request;
        request.start_position_us = start.position_us;
        PlayResult run = play_through_parent("play_start", both_sides_file(), request, ConsumerOptions{});

        expect_clean_exit(run);
        const PlayConsumer &c = run.consumer;
        ASSERT_FALSE(c.pictures.empty());
        // Slot times count from the target that the synchronisation reached.
        EXPECT_GE(c.pictures[0].time_us, 0);
        EXPECT_LT(c.pictures[0].time_us, 2 * FRAME_US);
        EXPECT_NEAR(c.pcm_bytes, pcm_bytes_of_us(start.played_us, request), decoder_frame_bytes(request));
        EXPECT_NEAR(double(c.entries.size()), double(start.played_us / FRAME_US), 2.0);
        expect_times_never_backwards(c);
    }
}

// An output interval at which one picture of the fixtures fills more than the whole display
// queue, so that a consumer that stops taking entries holds the video worker in its wait.
constexpr int32_t FINE_INTERVAL_DEN = 28000;
constexpr int64_t FINE_ENTRIES_PER_PICTURE = FRAME_US * FINE_INTERVAL_DEN / 1000000;

TEST(PlayRun, SeeksWhilePlaying) {
    PlayRequest request;
    request.interval_den = FINE_INTERVAL_DEN;
    ConsumerOptions options;
    // The first request is raised with a full queue, so the video worker is waiting for space
    // when the host takes it up.
    options.seeks = {
        {1500000, SEEK_AFTER_ENTRIES, 3 * FINE_ENTRIES_PER_PICTURE},
        {500000, SEEK_AFTER_ENTRIES, 1000},
        {1000000, SEEK_AFTER_ENTRIES, FINE_INTERVAL_DEN},  // a second of entries: only after 0.5 s
        {10000000, SEEK_AFTER_ENTRIES, 1000},              // beyond the end: both sides end there
    };
    PlayResult run = play_through_parent("play_seeks", both_sides_file(), request, options,
                                         Hold::FIRST_SEEK_UNTIL_QUEUE_FULL);

    expect_clean_exit(run);
    const PlayConsumer &c = run.consumer;
    ASSERT_EQ(c.seeks.size(), 4u);
    for (const SeekRecord &seek : c.seeks) {
        EXPECT_TRUE(seek.served) << seek.target_us;
        EXPECT_EQ(seek.counter_after_raise, 1) << seek.target_us;
        std::printf("seek to %" PRId64 " us served in %" PRId64 " us\n", seek.target_us, seek.duration_us);
    }
    EXPECT_EQ(run.seek_request_after, 0);
    // Segment 2 plays from 0.5 s, long enough for the third request's second of entries, which
    // a start at 1.5 s would not give.
    EXPECT_GE(entries_of_segment(c, 2), FINE_INTERVAL_DEN);
    for (int32_t segment : {1, 2, 3}) {
        SCOPED_TRACE(segment);
        const ReceivedPicture *first = first_picture_of_segment(c, segment);
        ASSERT_NE(first, nullptr);
        EXPECT_GE(first->time_us, 0);
        EXPECT_LT(first->time_us, FRAME_US);
    }
    EXPECT_EQ(entries_of_segment(c, 4), 0);
    EXPECT_EQ(c.pcm_in_segment, 0);
    EXPECT_TRUE(c.audio_end_seen);
    EXPECT_TRUE(c.video_end_seen);
    expect_times_never_backwards(c);
}

TEST(PlayRun, OneSideAlone) {
    struct OneSide {
        const char *name;
        std::string media;
        int32_t disable_video;
        int32_t disable_audio;
        bool audio;
        bool video;
    };
    const OneSide cases[] = {
        {"video disabled", both_sides_file(), 1, 0, true, false},
        {"audio disabled", both_sides_file(), 0, 1, false, true},
        {"file without audio", media_fixture("play_video_only.mkv", VIDEO_SOURCE + "2 -c:v mpeg4"), 0, 0, false, true},
        {"file without video", media_fixture("play_audio_only.mkv", TONE_SOURCE + "2 -c:a mp2"), 0, 0, true, false},
    };
    for (const OneSide &side : cases) {
        SCOPED_TRACE(side.name);
        PlayRequest request;
        request.disable_video = side.disable_video;
        request.disable_audio = side.disable_audio;
        PlayResult run = play_through_parent("play_one_side", side.media, request, ConsumerOptions{});

        expect_clean_exit(run);
        const PlayConsumer &c = run.consumer;
        EXPECT_EQ(c.audio_end_seen, side.audio);
        EXPECT_EQ(c.video_end_seen, side.video);
        EXPECT_NEAR(c.pcm_bytes, side.audio ? pcm_bytes_of_us(MEDIA_SECONDS * 1000000, request) : 0,
                    decoder_frame_bytes(request));
        EXPECT_NEAR(double(c.entries.size()), side.video ? double(MEDIA_SECONDS * 1000000 / FRAME_US) : 0.0, 1.0);
        // Without the alignment and without a seek the first picture is the file's first.
        if (side.video) {
            ASSERT_FALSE(c.pictures.empty());
            EXPECT_EQ(c.pictures[0].time_us, first_video_time_us(side.media));
        }
    }
}

// Pictures without timestamps follow the previous one by their duration: a raw stream plays at
// its rate, and the last picture that an AVI decoder gives out when drained is shown too.
TEST(PlayRun, PicturesWithoutTimestampsPlayAtTheirRate) {
    struct Stream {
        const char *name;
        std::string media;
    };
    const Stream streams[] = {
        {"raw H.264", media_fixture("play_raw.h264", VIDEO_SOURCE + "2 -c:v libx264 -f h264")},
        {"MPEG-1 elementary stream", media_fixture("play_raw.m1v", VIDEO_SOURCE + "2 -c:v mpeg1video -f mpeg1video")},
        {"MPEG-4 with B-pictures in AVI", media_fixture("play_b_pictures.avi", VIDEO_SOURCE + "2 -c:v mpeg4 -bf 2")},
    };
    for (const Stream &stream : streams) {
        SCOPED_TRACE(stream.name);
        PlayResult run = play_through_parent("play_no_timestamps", stream.media, PlayRequest{}, ConsumerOptions{});

        expect_clean_exit(run);
        const PlayConsumer &c = run.consumer;
        EXPECT_TRUE(c.video_end_seen);
        EXPECT_EQ(c.pictures.size(), size_t(MEDIA_SECONDS * 1000000 / FRAME_US));
        // The streams' few timestamps, or the decoder's delay, may start the pictures an instant late.
        EXPECT_NEAR(double(c.entries.size()), double(MEDIA_SECONDS * 1000000 / FRAME_US), 2.0);
        expect_times_never_backwards(c);
    }
}

// A file made of the fixture's bytes twice, as two recordings joined end to end: the timestamps
// of the second half start again from those of the first.
std::string joined_twice(const std::string &part, const std::string &name) {
    if (part.empty()) return part;
    std::string path = part.substr(0, part.rfind('/') + 1) + name;
    if (std::ifstream(path).good()) return path;
    std::string bytes = read_file(part);
    // Written under a name of its own and renamed, so that a parallel test never reads half a file.
    std::string partial = path + "." + std::to_string(getpid());
    {
        std::ofstream out(partial, std::ios::binary);
        out << bytes << bytes;
    }
    std::rename(partial.c_str(), path.c_str());
    return path;
}

// The file's start time (µs), which the host subtracts as its start offset.
int64_t file_start_us(const std::string &media) {
    AVFormatContext *input = nullptr;
    int64_t start = 0;
    if (avformat_open_input(&input, media.c_str(), nullptr, nullptr) < 0) return start;
    if (avformat_find_stream_info(input, nullptr) >= 0 && input->start_time != AV_NOPTS_VALUE)
        start = input->start_time;
    avformat_close_input(&input);
    return start;
}

// The timestamps of the second half run back to the start of the first: its pictures go on
// beside its sound instead of being dropped as late.
TEST(PlayRun, TimestampsThatRunBackKeepThePicturesGoing) {
    constexpr int64_t HALF_US = 3000000;
    std::string half = media_fixture("play_half.ts", VIDEO_SOURCE + "3 " + TONE_SOURCE + "3 -c:v mpeg2video -c:a mp2");
    std::string joined = joined_twice(half, "play_joined.ts");
    PlayRequest request;
    PlayResult run = play_through_parent("play_joined", joined, request, ConsumerOptions{});

    expect_clean_exit(run);
    const PlayConsumer &c = run.consumer;
    EXPECT_NEAR(c.pcm_bytes, pcm_bytes_of_us(2 * HALF_US, request), 2 * decoder_frame_bytes(request));
    EXPECT_NEAR(double(c.pictures.size()), double(2 * HALF_US / FRAME_US), 2.0);
    EXPECT_NEAR(double(c.entries.size()), double(2 * HALF_US / FRAME_US), 3.0);
    expect_times_never_backwards(c);
}

// Matroska keeps milliseconds, so most pictures lie a fraction of a millisecond before their
// output instant; played at the file's own rate, every one is shown once.
TEST(PlayRun, MillisecondTimestampsKeepEveryPictureAtTheFilesRate) {
    struct Rate {
        const char *name;
        const char *rate;
        int32_t num;
        int32_t den;
        int64_t pictures;
    };
    static const Rate rates[] = {{"15 fps", "15", 1, 15, 60}, {"30000/1001 fps", "30000/1001", 1001, 30000, 120}};
    for (const Rate &rate : rates) {
        SCOPED_TRACE(rate.name);
        std::string media = media_fixture(
            "play_ms_" + std::to_string(rate.num) + "_" + std::to_string(rate.den) + ".mkv",
            std::string("-f lavfi -i testsrc=size=64x48:rate=") + rate.rate + ":duration=4 -c:v mpeg4");
        PlayRequest request;
        request.interval_num = rate.num;
        request.interval_den = rate.den;
        PlayResult run = play_through_parent("play_ms_rate", media, request, ConsumerOptions{});

        expect_clean_exit(run);
        const std::vector<ReceivedPicture> &pictures = run.consumer.pictures;
        ASSERT_EQ(int64_t(pictures.size()), rate.pictures);
        // The first fills the instant before the second's; each later one is shown once.
        for (size_t i = 1; i < pictures.size(); ++i) EXPECT_EQ(pictures[i].entries, 1) << "picture " << i;
    }
}

// Matroska keeps whole milliseconds, up to half a millisecond off the pictures' exact times.
// Played at the file's own rate from targets 0.25 ms apart across one frame interval, a start
// position and then a seek to each, every picture from the first at or after each target is
// shown once and in the order of the linear decode, whatever the target's phase.
TEST(PlayRun, MillisecondTimestampsKeepEveryPictureFromEveryTarget) {
    constexpr int64_t STEP_US = 250;
    constexpr int64_t ENTRIES_PER_TARGET = 8;
    struct Rate {
        const char *name;
        const char *rate;
        int32_t num;
        int32_t den;
    };
    static const Rate rates[] = {{"30 fps", "30", 1, 30}, {"24000/1001 fps", "24000/1001", 1001, 24000}};
    for (const Rate &rate : rates) {
        SCOPED_TRACE(rate.name);
        std::string media = media_fixture(
            "play_ms_phases_" + std::to_string(rate.num) + "_" + std::to_string(rate.den) + ".mkv",
            std::string("-f lavfi -i testsrc=size=32x24:rate=") + rate.rate + ":duration=4 -c:v mpeg4 -g 15");
        std::vector<int64_t> linear = linear_picture_times_us(media);
        ASSERT_GT(linear.size(), size_t(60));
        // The exact time of picture 30, from which the targets lie 0 to one interval before.
        const int64_t exact_us = int64_t{30} * rate.num * 1000000 / rate.den;
        const int64_t interval_us = int64_t{rate.num} * 1000000 / rate.den;
        std::vector<int64_t> targets;
        for (int64_t offset = 0; offset < interval_us; offset += STEP_US) targets.push_back(exact_us - offset);
        PlayRequest request;
        request.interval_num = rate.num;
        request.interval_den = rate.den;
        request.start_position_us = targets[0];
        ConsumerOptions options;
        for (size_t k = 1; k < targets.size(); ++k)
            options.seeks.push_back({targets[k], SEEK_AFTER_ENTRIES, ENTRIES_PER_TARGET});
        PlayResult run = play_through_parent("play_ms_phases", media, request, options);

        expect_clean_exit(run);
        const PlayConsumer &c = run.consumer;
        ASSERT_EQ(c.seeks.size(), targets.size() - 1);
        for (size_t k = 0; k < targets.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "target " << targets[k] << " us");
            int64_t first = first_picture_at_or_after(linear, targets[k]);
            ASSERT_GE(first, 0);
            std::vector<const ReceivedPicture *> shown;
            for (const ReceivedPicture &picture : c.pictures)
                if (picture.segment == int32_t(k)) shown.push_back(&picture);
            ASSERT_GE(shown.size(), size_t(ENTRIES_PER_TARGET / 2)) << "too few pictures to tell";
            // Slot times count from the target; the file starts at 0.
            std::vector<int64_t> times, expected;
            for (size_t i = 0; i < shown.size(); ++i) {
                times.push_back(shown[i]->time_us + targets[k]);
                expected.push_back(linear[first + i]);
            }
            EXPECT_EQ(times, expected);
            // A seek may cut the last picture's entries short.
            for (size_t i = 1; i + 1 < shown.size(); ++i) EXPECT_EQ(shown[i]->entries, 1) << "picture " << i;
        }
    }
}

// After a seek the first picture may lie up to a picture after the target; the instants count
// from the target, so that the picture fills the gap, with and without a start offset.
TEST(PlayRun, FirstPictureAfterASeekIsTimedFromTheTarget) {
    const std::string content = "-f lavfi -i testsrc=size=64x48:rate=5:duration=3 " + TONE_SOURCE +
                                "3 -c:v mpeg4 -c:a mp2";
    constexpr int64_t TARGET_US = 1050000;  // 150 ms before a picture of the 5 fps video
    for (const char *name : {"play_five.mkv", "play_five.ts"}) {
        SCOPED_TRACE(name);
        std::string media = media_fixture(name, content);
        ConsumerOptions options;
        options.seeks = {{TARGET_US, SEEK_AFTER_ENTRIES, 5}};
        PlayResult run = play_through_parent("play_seek_offset", media, PlayRequest{}, options);

        expect_clean_exit(run);
        const PlayConsumer &c = run.consumer;
        ASSERT_EQ(c.seeks.size(), 1u);
        ASSERT_TRUE(c.seeks[0].served);
        const ReceivedPicture *first = first_picture_of_segment(c, 1);
        ASSERT_NE(first, nullptr);
        ASSERT_LT(size_t(first - c.pictures.data()) + 1, c.pictures.size());
        const ReceivedPicture &second = first[1];
        // The target lies at the start offset on the slot times' scale.
        int64_t second_after_target_us = second.time_us - file_start_us(media);
        std::printf("first picture %" PRId64 " us after the target, %" PRId64 " entries; second at %" PRId64 " us\n",
                    first->time_us - file_start_us(media), first->entries, second_after_target_us);
        EXPECT_GT(first->time_us - file_start_us(media), FRAME_US);
        EXPECT_NEAR(double(first->entries * FRAME_US), double(second_after_target_us), 1.5 * FRAME_US);
    }
}

enum EventField { VIDEO_SPACE, VIDEO_DATA, AUDIO_DATA };
enum EventValue { AS_MADE, MINUS_ONE, A_MAPPING, NO_DESCRIPTOR, A_TIMER };
struct EventCase {
    const char *name;
    EventField field;
    EventValue value;
    const char *ring_and_event;  // named by the refusal; null: the run plays
};

// A play run of both_sides_file, probe included, started through launch, after the parent has
// put the case's value into the ring event: refused at set-up, naming the event, or played
// through.
void expect_ring_event_outcome(const EventCase &c, const std::string &home, const HostLaunch &launch) {
    ParentBlock block;
    ParentRings rings;
    ASSERT_TRUE(probe_then_rings(&block, &rings, both_sides_file(), home, launch,
                                 RingOptions{OUT_WIDTH, OUT_HEIGHT, 2, 0, 0}, PlayRequest{}));
    // A timer descriptor is an anonymous object like an eventfd, but no event.
    int timer = timerfd_create(CLOCK_MONOTONIC, 0);
    ASSERT_GE(timer, 0);
    uint32_t *field = c.field == VIDEO_SPACE  ? &rings.video->space_event
                      : c.field == VIDEO_DATA ? &rings.video->data_event
                                              : &rings.audio->data_event;
    const int32_t values[] = {int32_t(*field), -1, rings.audio_mapping.fd, 999, timer};
    int32_t handle = values[c.value];
    *field = uint32_t(handle);
    PlayConsumer consumer;
    init_consumer(&consumer, block.block, &rings, ConsumerOptions{});
    HostExit exit = consume_run(block, launch, &consumer, host_run_timeout_ms());
    close(timer);

    EXPECT_TRUE(exit.exited);
    std::string log = read_file(host_log_path(home));
    if (c.ring_and_event == nullptr) {
        EXPECT_EQ(exit.exit_code, 0) << log;
        EXPECT_FALSE(consumer.entries.empty());
        EXPECT_GT(consumer.pcm_bytes, 0);
        EXPECT_NE(rings.video->end_flag, 0);
        EXPECT_NE(rings.audio->end_flag, 0);
    } else {
        EXPECT_EQ(exit.exit_code, 255);
        EXPECT_EQ(block.block->exit_status, -1);
        std::string message = std::string("The ") + c.ring_and_event + " event " + std::to_string(handle) +
                              " is not an event that can be waited on";
        EXPECT_NE(log.find(message), std::string::npos) << log;
        EXPECT_NE(log.find("Faild to exit:-1"), std::string::npos) << log;
        EXPECT_TRUE(consumer.entries.empty());
        EXPECT_EQ(consumer.pcm_bytes, 0);
    }
    release_rings(&rings);
    release_block(&block);
}

// A ring whose event handle is no event is refused at set-up: waiting on it would fail at once
// and spin. The handle is -1, a mapping the host inherited, or no descriptor at all.
TEST(PlayRun, RingEventsThatAreNoEventsAreRefused) {
    static const EventCase cases[] = {
        {"video space event -1", VIDEO_SPACE, MINUS_ONE, "video ring's space"},
        {"video space event naming a mapping", VIDEO_SPACE, A_MAPPING, "video ring's space"},
        {"video data event naming no descriptor", VIDEO_DATA, NO_DESCRIPTOR, "video ring's data"},
        {"audio data event -1", AUDIO_DATA, MINUS_ONE, "audio ring's data"},
        {"audio data event naming a mapping", AUDIO_DATA, A_MAPPING, "audio ring's data"},
    };
    for (const EventCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string home = scratch_directory("play_refused_event");
        expect_ring_event_outcome(c, home, host_launch(home));
    }
}

// The prefixes of a command that runs it in a private mount namespace with an empty folder over
// /proc, tried in order: as the superuser, then in a user namespace of its own.
const char *const PROC_HIDING_COMMANDS[] = {
    "unshare --mount --propagation private",
    "unshare --user --map-root-user --mount --propagation private",
};

std::string shell_quoted(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Some containers and sandboxes run the host without /proc; a private mount namespace of the
// host's own gives it one whose /proc is an empty folder, while the machine's stays mounted.
// The host is started through a script in home that hides /proc and then runs it with the
// handle: the probe and the play run of a parent there. Every event is told from its
// descriptor: the rings' own are taken and what is no event is still refused.
TEST(PlayRun, RingEventsAreToldWithoutProc) {
    std::string home = scratch_directory("play_without_proc");
    const std::string hide_then_run =
        " -- sh -c 'mount -t tmpfs none /proc && ! test -e /proc/self && exec \"$0\" \"$@\"'";
    const char *prefix = nullptr;
    for (const char *command : PROC_HIDING_COMMANDS) {
        if (std::system((std::string(command) + hide_then_run + " true >/dev/null 2>&1").c_str()) == 0) {
            prefix = command;
            break;
        }
    }
    if (prefix == nullptr)
        GTEST_SKIP() << "this machine gives no private mount namespace in which /proc can be hidden (unshare -m "
                        "needs the superuser or user namespaces)";
    HostLaunch launch = host_launch(home);
    std::string script = home + "/host_without_proc.sh";
    std::ofstream(script) << "#!/bin/sh\nexec " << prefix << hide_then_run << " " << shell_quoted(launch.executable)
                          << " \"$@\"\n";
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    launch.executable = script;
    // Without its argument the host ends at once with -1; a sanitizer's runtime that reads its
    // settings from /proc ends it otherwise.
    HostLaunch bare = launch;
    bare.arguments = {};
    HostExit bare_exit = run_host(bare, host_run_timeout_ms());
    if (!bare_exit.exited || bare_exit.exit_code != 255)
        GTEST_SKIP() << "the host of this build does not run without /proc (exit " << bare_exit.exit_code
                     << "), as under AddressSanitizer, whose runtime needs it";

    static const EventCase cases[] = {
        {"the rings' own events", VIDEO_DATA, AS_MADE, nullptr},
        {"video space event naming a timer", VIDEO_SPACE, A_TIMER, "video ring's space"},
        {"video data event naming no descriptor", VIDEO_DATA, NO_DESCRIPTOR, "video ring's data"},
        {"audio data event naming a mapping", AUDIO_DATA, A_MAPPING, "audio ring's data"},
    };
    for (const EventCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string case_home = scratch_directory("play_without_proc");
        HostLaunch case_launch = host_launch(case_home);
        case_launch.executable = script;
        expect_ring_event_outcome(c, case_home, case_launch);
    }
}

// A play run that ends normally writes no exit status: the block keeps what it held before the
// run, which after the parent's probe is the probe's 0.
TEST(PlayRun, NormalEndLeavesTheExitStatusAsItWas) {
    constexpr int32_t LEFT_BY_THE_PARENT = 0x5a5a;
    for (int32_t before : {0, LEFT_BY_THE_PARENT}) {
        SCOPED_TRACE(before);
        std::string home = scratch_directory("play_exit_status");
        HostLaunch launch = host_launch(home);
        ParentBlock block;
        ParentRings rings;
        ASSERT_TRUE(probe_then_rings(&block, &rings, both_sides_file(), home, launch,
                                     RingOptions{OUT_WIDTH, OUT_HEIGHT, 2, 0, 0}, PlayRequest{}));
        ASSERT_EQ(block.block->exit_status, 0);
        block.block->exit_status = before;
        PlayConsumer consumer;
        init_consumer(&consumer, block.block, &rings, ConsumerOptions{});
        HostExit exit = consume_run(block, launch, &consumer, host_run_timeout_ms());

        EXPECT_TRUE(exit.exited);
        EXPECT_EQ(exit.exit_code, 0) << read_file(host_output_path(home));
        EXPECT_FALSE(consumer.entries.empty());
        EXPECT_GT(consumer.pcm_bytes, 0);
        EXPECT_EQ(block.block->exit_status, before);
        release_rings(&rings);
        release_block(&block);
    }
}

// The whole sound of a resampled run, the resampler's tail at the end of the stream included, as
// long as the tool's conversion of the same file.
TEST(PlayRun, ResampledSoundIsAsLongAsTheToolsConversion) {
    struct Sound {
        const char *name;
        std::string media;
        int32_t rate;
        int32_t channels;
    };
    const Sound sounds[] = {
        {"MP2 at 44100 to 48000 stereo", media_fixture("play_audio_only.mkv", TONE_SOURCE + "2 -c:a mp2"), 48000, 2},
        {"8 kHz PCM up to 48000 stereo",
         media_fixture("play_tone_8000.wav", "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=2"), 48000, 2},
        {"8 kHz PCM up to 44100 mono",
         media_fixture("play_tone_8000.wav", "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=2"), 44100, 1},
    };
    for (const Sound &sound : sounds) {
        SCOPED_TRACE(sound.name);
        PlayRequest request;
        request.sample_rate = sound.rate;
        request.channels = sound.channels;
        PlayResult run = play_through_parent("play_resampled", sound.media, request, ConsumerOptions{});

        expect_clean_exit(run);
        EXPECT_TRUE(run.consumer.audio_end_seen);
        std::vector<int16_t> tool = tool_pcm(sound.media, sound.rate, sound.channels);
        ASSERT_FALSE(tool.empty());
        int64_t frame_bytes = int64_t{sound.channels} * 2;
        EXPECT_NEAR(double(run.consumer.pcm_bytes / frame_bytes), double(tool.size() / sound.channels), 1.0);
    }
}

// Sound whose rate or channel count changes midway, played from a start position in its second
// part and sought into it while playing: the seek's sound is the linear decode's from the packet
// at the target to the end, at the second part's pitch.
TEST(PlayRun, SoundWhoseFormChangesIsWholeAfterASeekIntoItsSecondPart) {
    constexpr int64_t INTO_SECOND_PART_US = 500000;
    constexpr int64_t COMPARED_US = 300000;
    constexpr int32_t TOLERANCE = 2;  // the seek's decoder, fed from before the target, rounds apart at most
    for (const ChangingSound &sound : changing_sound_fixtures()) {
        ASSERT_FALSE(sound.path.empty()) << sound.name;
        const PlayRequest request;
        // The longest frame of the fixtures' codecs, 1152 samples at 44.1 kHz, at the requested rate.
        const double decoder_frame = 1152.0 * request.sample_rate / 44100;
        LinearDecode reference;
        ASSERT_TRUE(
            decode_linearly(sound.path, OUT_WIDTH, OUT_HEIGHT, request.sample_rate, request.channels, &reference));
        int64_t target_us = sound.change_us + INTO_SECOND_PART_US;
        size_t packet = 0;
        while (packet < reference.audio_packets.size() && reference.audio_packets[packet].time_us < target_us) ++packet;
        ASSERT_LT(packet, reference.audio_packets.size()) << sound.name;
        int64_t first = reference.audio_packets[packet].first_frame;
        int64_t left = int64_t(reference.pcm.size()) / request.channels - first;
        for (bool while_playing : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << sound.name << (while_playing ? ", sought while playing" : ", started there"));
            ConsumerOptions options;
            options.keep_pcm = true;
            PlayRequest play = request;
            // The consumer takes at most what the ring holds before it raises the seek, and nothing
            // while it is pending; more than twice that is left, so the host waits for room and
            // serves the seek before it could end.
            if (while_playing) options.seeks.push_back(SeekPlan{target_us, SEEK_AFTER_PCM_BYTES, 96000});
            else play.start_position_us = target_us;
            PlayResult run = play_through_parent("play_changing_sound", sound.path, play, options);
            expect_clean_exit(run);
            int64_t from_byte = 0;
            if (while_playing) {
                ASSERT_EQ(run.consumer.seeks.size(), 1u);
                ASSERT_TRUE(run.consumer.seeks[0].served);
                from_byte = run.consumer.seeks[0].pcm_bytes_before;
            }
            std::vector<int16_t> got((run.consumer.pcm.size() - size_t(from_byte)) / 2);
            std::memcpy(got.data(), run.consumer.pcm.data() + from_byte, got.size() * 2);
            int64_t got_frames = int64_t(got.size()) / request.channels;
            EXPECT_NEAR(double(got_frames), double(left), decoder_frame);
            int64_t compared = std::min(COMPARED_US * request.sample_rate / 1000000, left);
            ASSERT_GE(got_frames, compared);
            int32_t largest = 0;
            for (int64_t i = 0; i < compared * request.channels; ++i)
                largest = std::max(largest, std::abs(int32_t(got[size_t(i)]) -
                                                     int32_t(reference.pcm[size_t(first * request.channels + i)])));
            EXPECT_LE(largest, TOLERANCE) << "the seek's sound is not the linear decode's from packet " << packet;
            EXPECT_NEAR(tone_frequency(got.data(), size_t(got_frames), request.channels, request.sample_rate),
                        sound.second_hz, 1.0);
        }
    }
}

TEST(PlayRun, FirstFramesOfFilesThatDoNotStartTogether) {
    // Audio a second after video: the start moves to the first audio packet, and the picture
    // times count from there.
    PlayRequest request;
    std::string late_audio = media_fixture("play_late_audio.mkv",
                                           VIDEO_SOURCE + "3 -itsoffset 1 " + TONE_SOURCE + "2 -c:v mpeg4 -c:a mp2");
    PlayResult late = play_through_parent("play_late_audio", late_audio, request, ConsumerOptions{});
    expect_clean_exit(late);
    ASSERT_FALSE(late.consumer.pictures.empty());
    EXPECT_GE(late.consumer.pictures[0].time_us, 0);
    EXPECT_LT(late.consumer.pictures[0].time_us, FRAME_US);
    EXPECT_NEAR(late.consumer.pcm_bytes, pcm_bytes_of_us(2000000, request), decoder_frame_bytes(request));
    EXPECT_NEAR(double(late.consumer.entries.size()), 2000000.0 / FRAME_US, 2.0);

    // A start offset as in transport streams: both sides start together after it, and the output
    // instants count from the first picture's time rather than from 0.
    std::string offset = media_fixture("play_offset.ts",
                                       VIDEO_SOURCE + "2 " + TONE_SOURCE + "2 -c:v mpeg2video -c:a mp2");
    PlayResult ts = play_through_parent("play_offset", offset, request, ConsumerOptions{});
    expect_clean_exit(ts);
    ASSERT_FALSE(ts.consumer.pictures.empty());
    EXPECT_GE(ts.consumer.pictures[0].time_us, 1400000);
    EXPECT_NEAR(ts.consumer.pcm_bytes, pcm_bytes_of_us(2000000, request), decoder_frame_bytes(request));
    EXPECT_NEAR(double(ts.consumer.entries.size()), 2000000.0 / FRAME_US, 1.0);
    expect_times_never_backwards(ts.consumer);
}

// Still video: one picture every 10 s gives 250 entries per picture at 1/25, so with many slots
// the host is far enough ahead to fill the display queue and wait for space. The parent raises
// its seek then, and takes nothing until it is served.
TEST(PlayRun, SeekWithAFullQueueIsServedForAParentThatWaits) {
    std::string still = media_fixture("play_still.mkv",
                                      "-f lavfi -i testsrc=size=64x48:rate=1/10:duration=150 -c:v mpeg4");
    constexpr int64_t LAST_PICTURE_US = 140000000;
    constexpr int64_t TARGET_US = 100000000;
    for (int32_t slot_count : {8, 16}) {
        SCOPED_TRACE(slot_count);
        PlayRequest request;
        ConsumerOptions options;
        options.seeks = {{TARGET_US, SEEK_AFTER_ENTRIES, 1100}};
        PlayResult run = play_through_parent("play_still_seek", still, request, options,
                                             Hold::FIRST_SEEK_UNTIL_QUEUE_FULL, slot_count);

        expect_clean_exit(run);
        EXPECT_EQ(run.most_queued, VIDEO_QUEUE_ENTRIES);
        ASSERT_EQ(run.consumer.seeks.size(), 1u);
        EXPECT_TRUE(run.consumer.seeks[0].served);
        EXPECT_EQ(run.seek_request_after, 0);
        EXPECT_TRUE(run.consumer.video_end_seen);
        // From the target to the last picture, at 140 s, at the output rate; the last picture
        // gets its one entry at the end.
        EXPECT_NEAR(double(entries_of_segment(run.consumer, 1)), double((LAST_PICTURE_US - TARGET_US) / FRAME_US + 1),
                    2.0);
    }
}

TEST(PlayRun, SlowConsumerLosesNothingAndGetsItsSeek) {
    // A fine output interval and a wide sample format fill the 1024-entry queue and the PCM ring
    // within the stall.
    PlayRequest request;
    request.interval_den = FINE_INTERVAL_DEN;
    request.sample_rate = 96000;
    request.channels = 6;
    ConsumerOptions prompt;
    prompt.keep_pcm = true;
    PlayResult reference = play_through_parent("play_prompt", both_sides_file(), request, prompt);
    expect_clean_exit(reference);

    // Nothing is taken from the tenth entry on until the host has filled both rings to their limits.
    PlayResult stalled = play_through_parent("play_stalled", both_sides_file(), request, prompt,
                                             Hold::UNTIL_BOTH_RINGS_FULL);
    expect_clean_exit(stalled);
    EXPECT_TRUE(stalled.held_to_the_limits);
    EXPECT_TRUE(stalled.consumer.pcm == reference.consumer.pcm);
    ASSERT_EQ(stalled.consumer.entries.size(), reference.consumer.entries.size());
    for (size_t i = 0; i < reference.consumer.entries.size(); ++i) {
        ASSERT_EQ(stalled.consumer.entries[i].time_us, reference.consumer.entries[i].time_us) << "entry " << i;
    }

    // A seek raised with a full queue as the stall begins is served although nothing is taken
    // until it is: the waiting video worker gives way to the stop.
    ConsumerOptions seeking;
    seeking.stall_after_entries = 3 * FINE_ENTRIES_PER_PICTURE;
    seeking.stall_ms = 2000;
    seeking.seeks = {{1000000, SEEK_AFTER_ENTRIES, seeking.stall_after_entries}};
    PlayResult sought = play_through_parent("play_stalled_seek", both_sides_file(), request, seeking,
                                            Hold::FIRST_SEEK_UNTIL_QUEUE_FULL);
    expect_clean_exit(sought);
    ASSERT_EQ(sought.consumer.seeks.size(), 1u);
    const SeekRecord &seek = sought.consumer.seeks[0];
    EXPECT_TRUE(seek.served);
    std::printf("seek raised during the stall served in %" PRId64 " us\n", seek.duration_us);
    EXPECT_EQ(sought.seek_request_after, 0);
    EXPECT_NEAR(double(entries_of_segment(sought.consumer, 1)), double(FINE_INTERVAL_DEN),
                2.0 * FINE_ENTRIES_PER_PICTURE);
    EXPECT_NEAR(sought.consumer.pcm_in_segment, pcm_bytes_of_us(1000000, request), decoder_frame_bytes(request));
}

}  // namespace
