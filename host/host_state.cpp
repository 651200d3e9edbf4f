#include "host/host_state.h"

DecoderControlBlock *block = nullptr;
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

void ignore_event(AVFrame *) {}
void ignore_event() {}
void ignore_event(int64_t, int64_t) {}

int never_room() { return 0; }
int always_room() { return 1; }

void mark_video_done() { video_done = 1; }
