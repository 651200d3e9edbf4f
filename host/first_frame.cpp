#include "host/first_frame.h"

extern "C" {
#include <libavutil/log.h>
}

#include "host/decode.h"
#include "host/host_state.h"
#include "host/seek_sync.h"
#include "host/stream_time.h"

// What a side's search for its first item came to.
enum SearchResult { ITEM_FOUND, SEARCH_STOPPED, ALIGNMENT_ENDED };

// a − b with two's-complement wrapping, so that timestamps of any value compare without overflow.
static int64_t wrapping_difference(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

int32_t first_frame_seek_position(int64_t audio_time_us, int64_t video_time_us, int64_t *position_us) {
    if (wrapping_difference(video_time_us, audio_time_us) > ALIGN_LIMIT_US) {
        *position_us = audio_time_us > 0 ? audio_time_us : 0;
        return 1;
    }
    if (wrapping_difference(audio_time_us, video_time_us) > ALIGN_LIMIT_US) {
        *position_us = video_time_us > 0 ? video_time_us : 0;
        return 1;
    }
    return 0;
}

// Reads up to the first packet of the audio stream and keeps it in packet.
static SearchResult find_first_audio_packet(AVPacket *packet, int64_t *time_us) {
    while (!audio_done && audio_callbacks.audio_has_room()) {
        int rc = av_read_frame(audio_input, packet);
        // "Try again" ends the alignment, not the input: the alignment is only a first adjustment,
        // and the workers read on from where the inputs stand.
        if (rc == AVERROR(EAGAIN)) return ALIGNMENT_ENDED;
        if (rc < 0) {
            audio_eof = 1;
            return ALIGNMENT_ENDED;
        }
        if (packet->stream_index == audio_stream_index) {
            *time_us = stream_time_us(packet->pts, audio_stream->time_base, start_offset);
            return ITEM_FOUND;
        }
        av_packet_unref(packet);
    }
    return SEARCH_STOPPED;
}

// Decodes up to the first picture of the video stream and keeps it in picture.
static SearchResult find_first_picture(AVPacket *packet, AVFrame *picture, int64_t *time_us) {
    while (!video_done && video_callbacks.video_has_room()) {
        int rc = av_read_frame(video_input, packet);
        // As for the audio packet.
        if (rc == AVERROR(EAGAIN)) return ALIGNMENT_ENDED;
        if (rc < 0) {
            video_eof = 1;
            return ALIGNMENT_ENDED;
        }
        int got_picture = 0;
        if (packet->stream_index == video_stream_index) {
            decode_video_packet(video_decoder, picture, &got_picture, packet);
        }
        av_packet_unref(packet);
        if (got_picture) {
            *time_us = stream_time_us(picture->best_effort_timestamp, video_stream->time_base, start_offset);
            return ITEM_FOUND;
        }
    }
    return SEARCH_STOPPED;
}

// Runs the two searches and delivers or seeks; the caller releases the items.
static void align_with(AVPacket *audio_packet, AVPacket *video_packet, AVFrame *picture) {
    int64_t audio_time_us = AV_NOPTS_VALUE;
    int64_t video_time_us = AV_NOPTS_VALUE;
    // A search that stops without its item leaves no time to compare. Nothing read is dropped
    // then: a missing audio packet skips the picture search, and a missing picture still lets
    // the audio packet start the audio side; the workers go on from where the inputs stand.
    if (find_first_audio_packet(audio_packet, &audio_time_us) != ITEM_FOUND) return;
    SearchResult video = find_first_picture(video_packet, picture, &video_time_us);
    if (video == ALIGNMENT_ENDED) return;
    if (video == ITEM_FOUND) {
        int64_t position_us = 0;
        if (first_frame_seek_position(audio_time_us, video_time_us, &position_us)) {
            av_packet_unref(audio_packet);
            seek_and_sync(position_us, position_us);
            return;
        }
    }
    if (!audio_done) decode_audio_packet(audio_packet, sync_frame);
    if (video == ITEM_FOUND) video_callbacks.on_video_frame(picture);
}

int32_t align_first_frames() {
    av_log(nullptr, AV_LOG_INFO, "Settings first frame.\r\n");
    AVPacket *audio_packet = av_packet_alloc();
    AVPacket *video_packet = av_packet_alloc();
    AVFrame *picture = av_frame_alloc();
    if (audio_packet && video_packet && picture) align_with(audio_packet, video_packet, picture);
    av_packet_free(&audio_packet);
    av_packet_free(&video_packet);
    av_frame_free(&picture);
    return 0;
}
