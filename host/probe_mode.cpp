#include "host/probe_mode.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "host/decode.h"
#include "host/host_state.h"
#include "host/media_open.h"
#include "host/seek_sync.h"
#include "host/snapshot.h"
#include "host/stream_time.h"

// How far before the end a start position at or past it is put.
constexpr int64_t END_MARGIN_US = 1000000;

int64_t get_media_duration() {
    av_log(nullptr, AV_LOG_INFO, "Get file length......\r\n");
    return media_duration_us();
}

// The audio half of a step; returns -1 when the read said "try again" or ended, else 0.
static int32_t audio_step() {
    if (!audio_eof) {
        int rc = av_read_frame(audio_input, sync_packet);
        // "Try again" ends the step without a packet: the caller's loop steps again.
        if (rc == AVERROR(EAGAIN)) return -1;
        if (rc < 0) {
            audio_eof = 1;
            return -1;
        }
        if (sync_packet->stream_index == audio_stream_index) decode_audio_packet(sync_packet, sync_frame);
        av_packet_unref(sync_packet);
        return 0;
    }
    int got = 0;
    if (drain_audio_frame(audio_decoder, sync_frame, &got) == 0 && got) audio_callbacks.on_audio_frame(sync_frame);
    else audio_callbacks.on_audio_end();
    return 0;
}

static int32_t video_step() {
    int got = 0;
    if (!video_eof) {
        int rc = av_read_frame(video_input, sync_packet);
        // As for the audio half: the probe's loop steps again until its picture is saved.
        if (rc == AVERROR(EAGAIN)) return -1;
        if (rc < 0) {
            video_eof = 1;
            // The probe is the only mode that steps this way; its end of video is final.
            if (block_inputs.mode == MODE_PROBE) {
                no_video = 1;
                block->video_available = 0;
            }
            return -1;
        }
        if (sync_packet->stream_index == video_stream_index) {
            decode_video_packet(video_decoder, sync_frame, &got, sync_packet);
            if (got) video_callbacks.on_video_frame(sync_frame);
        }
        av_packet_unref(sync_packet);
        return 0;
    }
    if (decode_video_packet(video_decoder, sync_frame, &got, nullptr) == 0 && got)
        video_callbacks.on_video_frame(sync_frame);
    else video_callbacks.on_video_end();
    return 0;
}

int32_t decode_step() {
    int32_t result = 1;
    if (!audio_done && audio_callbacks.audio_has_room()) {
        result = audio_step();
        if (result < 0) return result;
    }
    if (video_done || !video_callbacks.video_has_room()) return result;
    return video_step();
}

// Video is read only when this run's video decoder opened: a video_available of 1 left in the
// block by an earlier run must not lead to reading a video input that is not there.
static bool video_readable() { return no_video == 0 && block->video_available == 1; }

// 1 when the seek succeeded and, with video to read, gave a picture that can be shown.
static int32_t seek_to(int64_t position) {
    bool wants_picture = video_readable();
    int64_t saved_before = pictures_saved;
    int32_t r = seek_and_sync(position, position);
    return r == 0 && (!wants_picture || pictures_saved > saved_before) ? 1 : 0;
}

static void decode_next_picture() {
    audio_done = 1;
    video_done = 0;
    while (!video_done) decode_step();
}

void run_probe_mode() {
    int64_t duration = get_media_duration();
    block->media_duration = duration;

    int64_t position = block_inputs.start_position;
    block->seek_succeeded = 1;
    if (position >= duration) position = saturating_add(duration, -END_MARGIN_US);

    if (video_readable()) {
        av_log(nullptr, AV_LOG_INFO, "Get the first picture.\r\n");
        decode_next_picture();
    }

    // Until the seek's outcome is known, the 1 written above stands.
    block->seek_succeeded = position > 0 ? seek_to(position) : 0;

    // Video still readable here means that the first picture was saved: a first decode that
    // saved none ended the video and cleared video_available.
    if (video_readable()) {
        decode_next_picture();
        // The video ended in this loop after a failed or skipped seek: the audio input alone is
        // moved to the position once more. That seek saves no picture, so the sound alone never
        // makes it a success: only where the picture at the position was saved before it, the
        // first picture, for a position at or before the start.
        if (block->video_available == 0 && block->seek_succeeded == 0) {
            int32_t sound_sought = seek_to(position);
            block->seek_succeeded = sound_sought == 1 && position <= 0 ? 1 : 0;
        }
    }

    block->probe_complete = 1;
    block->exit_status = 0;
}
