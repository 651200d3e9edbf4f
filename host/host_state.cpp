/*
 * Defines the shared host state declared in host_state.h, each at its "none" or "undecided" value
 * until start-up writes it. read_block_inputs takes the one copy of the mapped block's inputs, and
 * the two init functions then pick a constant handler table by the copied mode. The rest of the
 * host calls the handlers only through video_callbacks and audio_callbacks. So each mode's
 * behaviour is set by which table was copied, not by checks of the mode at each call.
 */
#include "host/host_state.h"

#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

#include "host/audio_output.h"
#include "host/fatal_exit.h"
#include "host/snapshot.h"
#include "host/stream_description.h"
#include "host/video_output.h"

// Null until start-up maps the block; fail_and_exit tests it before writing exit_status, so a
// fatal exit before mapping is possible.
DecoderControlBlock *block = nullptr;
BlockInputs block_inputs = {};
int32_t no_video = 0;
int32_t no_audio = 0;

std::atomic<int32_t> video_done{0};
std::atomic<int32_t> audio_done{0};
std::atomic<int32_t> video_eof{0};
std::atomic<int32_t> audio_eof{0};
std::atomic<int32_t> run_flag{0};
std::atomic<int32_t> video_worker_running{0};
std::atomic<int32_t> audio_worker_running{0};
std::atomic<int32_t> deinterlace_enabled{0};

int32_t seek_by_bytes = -1;
int32_t video_stream_index = -1;
int32_t audio_stream_index = -1;
int64_t start_offset = 0;
int64_t audio_first_packet_position = AUDIO_POSITION_NOT_FOUND;

AVFormatContext *video_input = nullptr;
AVFormatContext *audio_input = nullptr;
AVStream *video_stream = nullptr;
AVStream *audio_stream = nullptr;
AVCodecContext *video_decoder = nullptr;
AVCodecContext *audio_decoder = nullptr;

AVPacket *audio_worker_packet = nullptr;
AVFrame *audio_worker_frame = nullptr;
AVPacket *video_worker_packet = nullptr;
AVFrame *video_worker_frame = nullptr;
AVPacket *sync_packet = nullptr;
AVFrame *sync_frame = nullptr;

VideoCallbacks video_callbacks = {};
AudioCallbacks audio_callbacks = {};

void read_block_inputs() {
    // Precondition: block is mapped. Each field is read exactly once, so a parent still writing
    // cannot make a check and a use see different values.
    const DecoderControlBlock &from = *block;
    block_inputs.mode = from.mode;
    block_inputs.disable_video = from.disable_video;
    block_inputs.disable_audio = from.disable_audio;
    block_inputs.start_position = from.start_position;
    // Copies the whole field even without a terminator; open_input later refuses a path with no
    // NUL inside BLOCK_PATH_BYTES.
    std::memcpy(block_inputs.media_path, from.media_path, BLOCK_PATH_BYTES);
    block_inputs.out_frame_interval_num = from.out_frame_interval_num;
    block_inputs.out_frame_interval_den = from.out_frame_interval_den;
    block_inputs.out_width = from.out_width;
    block_inputs.out_height = from.out_height;
    block_inputs.out_bits_per_sample = from.out_bits_per_sample;
    block_inputs.out_sample_rate = from.out_sample_rate;
    block_inputs.out_channels = from.out_channels;
    block_inputs.selected_audio_track = from.selected_audio_track;
    block_inputs.deinterlace_request = from.deinterlace_request;
    block_inputs.video_ring_mapping = from.video_ring_mapping;
    block_inputs.audio_ring_mapping = from.audio_ring_mapping;
    block_inputs.video_pix_fmt = from.video_pix_fmt;
    block_inputs.source_width = from.source_width;
    block_inputs.source_height = from.source_height;
    block_inputs.probe_complete = from.probe_complete;
}

// Three overloads so that one name fills the frame, event and sync-base slots; the table
// initialiser picks the matching signature.
void ignore_event(AVFrame *) {}
void ignore_event() {}
void ignore_event(int64_t, int64_t) {}

// As PROBE's audio_has_room, this makes find_first_audio_packet's loop test fail at once, so a
// probe run reads no audio packets there.
int never_room() { return 0; }
int always_room() { return 1; }

// In MODE_PROBE the end of video only raises the flag; PLAY's finish_video_ring takes this role.
void mark_video_done() { video_done = 1; }

// The handlers of each mode, slot for slot; an empty slot has no caller in that mode.
static const VideoCallbacks PROBE_VIDEO_CALLBACKS = {
    .on_video_stream_opened = describe_video_stream,
    .on_video_frame = save_picture,
    .video_has_room = always_room,
    .on_video_end = mark_video_done,
    .on_video_sync_base = set_video_sync_base,
    .on_video_reset = nullptr,
};

static const VideoCallbacks PLAY_VIDEO_CALLBACKS = {
    .on_video_stream_opened = setup_video_output,
    .on_video_frame = queue_video_frame,
    .video_has_room = video_ring_has_room,
    .on_video_end = finish_video_ring,
    .on_video_sync_base = set_video_sync_base,
    .on_video_reset = reset_video_output,
};

static const AudioCallbacks PROBE_AUDIO_CALLBACKS = {
    .on_audio_stream_opened = describe_audio_track,
    .on_audio_frame = ignore_event,
    .audio_has_room = never_room,
    .on_audio_end = ignore_event,
    .on_audio_sync_base = ignore_event,
    .on_audio_reset = nullptr,
};

// Here a new sync base clears the audio ring, whereas PROBE ignores it.
static const AudioCallbacks PLAY_AUDIO_CALLBACKS = {
    .on_audio_stream_opened = setup_audio_output,
    .on_audio_frame = deliver_audio_frame,
    .audio_has_room = audio_ring_has_room,
    .on_audio_end = finish_audio_ring,
    .on_audio_sync_base = clear_audio_ring,
    .on_audio_reset = reset_audio_output,
};

void init_video_callbacks() {
    av_log(nullptr, AV_LOG_INFO, "Initialize the video function pointer......\r\n");
    // An unknown mode leaves video_callbacks zero-initialised, so every slot is null;
    // init_audio_callbacks is what ends such a run.
    switch (block_inputs.mode) {
    case MODE_PROBE:
        video_callbacks = PROBE_VIDEO_CALLBACKS;
        deinterlace_enabled = 1;
        break;
    case MODE_PLAY:
        video_callbacks = PLAY_VIDEO_CALLBACKS;
        // Deinterlacing in play needs both a request and a finished probe: request 1 with
        // probe_complete 0 gives 0.
        deinterlace_enabled = block_inputs.deinterlace_request != 0 && block_inputs.probe_complete != 0 ? 1 : 0;
        break;
    default:
        break;
    }
}

void init_audio_callbacks() {
    av_log(nullptr, AV_LOG_INFO, "Initialize the audio function pointer......\r\n");
    switch (block_inputs.mode) {
    case MODE_PROBE:
        audio_callbacks = PROBE_AUDIO_CALLBACKS;
        break;
    case MODE_PLAY:
        audio_callbacks = PLAY_AUDIO_CALLBACKS;
        break;
    default:
        fail_and_exit();
    }
}
