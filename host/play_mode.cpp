#include "host/play_mode.h"

#include "host/audio_output.h"
#include "host/decode.h"
#include "host/first_frame.h"
#include "host/host_state.h"
#include "host/rings.h"
#include "host/seek_sync.h"
#include "host/video_output.h"
#include "platform/win32.h"

constexpr DWORD SUPERVISOR_CYCLE_MS = 10;  // one supervisor cycle, and one poll of a stopping worker
constexpr DWORD IDLE_WORKER_MS = 100;      // a worker whose ring is full or whose side is done

static int32_t *audio_end_flag() { return audio_output_state.ring ? &audio_output_state.ring->end_flag : nullptr; }
static int32_t *video_end_flag() { return video_output_state.ring ? &video_output_state.ring->end_flag : nullptr; }
// The parent sets it after taking display-queue entries, which frees slots as well. The set-up's
// copy, never the header, which the parent may have rewritten since.
static HANDLE video_space_event() { return static_cast<HANDLE>(video_output_state.ring_inputs.space_event); }

static void decode_audio_worker_packet() { decode_audio_packet(audio_worker_packet, audio_worker_frame); }

static void drain_audio_decoder() {
    int got_frame = 0;
    if (drain_audio_frame(audio_decoder, audio_worker_frame, &got_frame) == 0 && got_frame) {
        audio_callbacks.on_audio_frame(audio_worker_frame);
    } else {
        audio_callbacks.on_audio_end();
    }
}

static void decode_video_worker_packet() {
    int got_picture = 0;
    decode_video_packet(video_decoder, video_worker_frame, &got_picture, video_worker_packet);
    if (got_picture) video_callbacks.on_video_frame(video_worker_frame);
}

static void drain_video_decoder() {
    int got_picture = 0;
    if (decode_video_packet(video_decoder, video_worker_frame, &got_picture, nullptr) == 0 && got_picture) {
        video_callbacks.on_video_frame(video_worker_frame);
    } else {
        video_callbacks.on_video_end();
    }
}

// One side of the play run: what its worker reads, decodes and tests, and the supervisor's handle
// of the worker (0 while none is started, or after a seek closed it).
struct PlaySide {
    int32_t *(*end_flag)();  // null while the side's ring is not mapped
    std::atomic<int32_t> *running;
    std::atomic<int32_t> *done;
    std::atomic<int32_t> *eof;
    int (**has_room)();
    HANDLE (*room_event)();  // set when the parent may have freed room; null: an idle worker sleeps
    AVFormatContext **input;
    int32_t *stream_index;
    AVPacket **packet;
    void (*decode_packet)();  // a packet of the side's own stream
    void (*drain_step)();     // one frame out of the draining decoder, or the side's end
    void (*worker)();
    HANDLE thread;
};

static PlaySide audio_side = {
    .end_flag = audio_end_flag,
    .running = &audio_worker_running,
    .done = &audio_done,
    .eof = &audio_eof,
    .has_room = &audio_callbacks.audio_has_room,
    .room_event = nullptr,
    .input = &audio_input,
    .stream_index = &audio_stream_index,
    .packet = &audio_worker_packet,
    .decode_packet = decode_audio_worker_packet,
    .drain_step = drain_audio_decoder,
    .worker = audio_worker,
    .thread = 0,
};
static PlaySide video_side = {
    .end_flag = video_end_flag,
    .running = &video_worker_running,
    .done = &video_done,
    .eof = &video_eof,
    .has_room = &video_callbacks.video_has_room,
    .room_event = video_space_event,
    .input = &video_input,
    .stream_index = &video_stream_index,
    .packet = &video_worker_packet,
    .decode_packet = decode_video_worker_packet,
    .drain_step = drain_video_decoder,
    .worker = video_worker,
    .thread = 0,
};

// A worker whose ring is full waits for the parent to free room: on the side's room event where
// it has one, so that a slot freed just after the room test is filled at once. The parent may free
// room without setting the event, so the wait still ends after the idle time; a wait that fails
// sleeps instead.
static void wait_for_room(const PlaySide &side) {
    if (side.room_event && WaitForSingleObject(side.room_event(), IDLE_WORKER_MS) != WAIT_FAILED) return;
    Sleep(IDLE_WORKER_MS);
}

// Runs one side until its ring has ended or the supervisor clears run_flag. The stop is tested
// only at the top of a cycle, so a worker finishes the step under way before it leaves.
static void run_worker(PlaySide &side) {
    int32_t *end_flag = side.end_flag();
    if (end_flag) {
        while (!load_shared(*end_flag) && run_flag) {
            if (*side.done) {
                Sleep(IDLE_WORKER_MS);
                continue;
            }
            if (!(*side.has_room)()) {
                wait_for_room(side);
                continue;
            }
            if (*side.eof) {
                side.drain_step();
                continue;
            }
            AVPacket *packet = *side.packet;
            int rc = av_read_frame(*side.input, packet);
            // Read again at once, but only after the stop and room tests: a demuxer that keeps asking
            // to be tried again never holds up a seek or the end of the run.
            if (rc == AVERROR(EAGAIN)) continue;
            if (rc < 0) {
                *side.eof = 1;
                continue;
            }
            if (packet->stream_index == *side.stream_index) side.decode_packet();
            av_packet_unref(packet);
        }
        store_shared(*end_flag, 1);
    }
    // The last write: the supervisor may reset this side's output as soon as it sees it.
    *side.running = 0;
}

void audio_worker() { run_worker(audio_side); }
void video_worker() { run_worker(video_side); }

static DWORD thread_entry(void *parameter) {
    reinterpret_cast<void (*)()>(parameter)();
    return 0;
}

// A side goes on while its ring is mapped and has not ended.
static int side_playing(const PlaySide &side) {
    int32_t *end_flag = side.end_flag();
    return end_flag && !load_shared(*end_flag);
}

static void start_worker(PlaySide &side) {
    if (*side.done || side.thread) return;
    *side.running = 1;
    // A failed start leaves the handle empty, and the next cycle tries again.
    side.thread = CreateThread(nullptr, 0, thread_entry, reinterpret_cast<void *>(side.worker), 0, nullptr);
}

// Waits for the side's worker to leave and lets its thread go.
static void stop_worker(PlaySide &side) {
    if (!side.thread) return;
    while (*side.running) Sleep(SUPERVISOR_CYCLE_MS);
    CloseHandle(side.thread);
    side.thread = 0;
}

// Stops both workers, empties the outputs, seeks both sides to the parent's target and counts
// the request as served; the workers restart in the same cycle.
static void serve_seek_request() {
    run_flag = 0;
    // The video worker waits on the space event while its ring is full or its queue is, and tests
    // run_flag or its condition again after every wake; setting the event makes it stop now
    // instead of at the end of its wait. Where no worker waits, the next wait returns at once and
    // tests again.
    if (video_side.thread && video_output_state.ring) SetEvent(video_space_event());
    stop_worker(video_side);
    stop_worker(audio_side);
    if (!no_video) video_callbacks.on_video_reset();
    if (!no_audio) audio_callbacks.on_audio_reset();
    int64_t target_us = block->seek_target;
    seek_and_sync(target_us, target_us);
    announce_held_audio();
    add_shared(block->seek_request, -1);
    run_flag = 1;
}

int32_t run_play_mode() {
    int64_t start_us = block_inputs.start_position;
    // A start position before 0 asks for the start, which the alignment finds as for 0.
    if (start_us > 0) {
        seek_and_sync(start_us, start_us);
    } else if (!no_audio && !no_video) {
        align_first_frames();
    }
    // Only the last pass of the start's synchronisation reaches the parent.
    announce_held_audio();
    run_flag = 1;
    audio_side.thread = 0;
    video_side.thread = 0;
    while (side_playing(audio_side) || side_playing(video_side)) {
        // Only a counter of exactly 1 is a request; one raised during a seek is served next cycle.
        if (load_shared(block->seek_request) == 1) serve_seek_request();
        start_worker(video_side);
        start_worker(audio_side);
        Sleep(SUPERVISOR_CYCLE_MS);
    }
    // The worker that ended last may still be signalling its ring; let it finish before the
    // process ends, and release both threads.
    stop_worker(video_side);
    stop_worker(audio_side);
    for (int32_t *end_flag : {audio_end_flag(), video_end_flag()}) {
        if (end_flag) store_shared(*end_flag, 1);
    }
    return 0;
}
