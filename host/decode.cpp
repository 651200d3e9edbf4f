#include "host/decode.h"

extern "C" {
#include <libavutil/fifo.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "host/host_state.h"

// What one decoder context keeps between calls. It hangs off the context's opaque pointer, so
// two decoders used from two threads share nothing; it is made on first use and lives as long as
// the process, like the contexts themselves.
struct DecoderQueue {
    AVFifo *queued;  // AVFrame pointers received but not yet handed out, oldest first
    AVFifo *spare;   // blank AVFrames kept for reuse
    int32_t draining;
    // The decoder was opened with AV_CODEC_FLAG_OUTPUT_CORRUPT: it marks every picture before its
    // recovery point itself, whether that point is a key picture or not (intra refresh, open
    // groups without a recovery message), and its key flag, never set on such points, says nothing.
    int32_t marks_unrecovered;
    // Set by every flush of a decoder that marks none of its pictures: the pictures that come out
    // before one starting from a key picture are built on references the decoder no longer
    // holds, and are dropped.
    int32_t awaiting_key;
    int64_t withheld_timestamp;  // best-effort timestamp of the last dropped picture since the flush
    int32_t any_since_flush;     // a picture, dropped or not, came out since the flush
    int64_t first_timestamp;     // and the best-effort timestamp of the first
};

static DecoderQueue *decoder_queue(AVCodecContext *decoder) {
    if (decoder->opaque) return static_cast<DecoderQueue *>(decoder->opaque);
    auto *queue = static_cast<DecoderQueue *>(av_mallocz(sizeof(DecoderQueue)));
    if (!queue) return nullptr;
    queue->queued = av_fifo_alloc2(4, sizeof(AVFrame *), AV_FIFO_FLAG_AUTO_GROW);
    queue->spare = av_fifo_alloc2(4, sizeof(AVFrame *), AV_FIFO_FLAG_AUTO_GROW);
    if (!queue->queued || !queue->spare) {
        av_fifo_freep2(&queue->queued);
        av_fifo_freep2(&queue->spare);
        av_free(queue);
        return nullptr;
    }
    queue->marks_unrecovered = (decoder->flags & AV_CODEC_FLAG_OUTPUT_CORRUPT) ? 1 : 0;
    queue->withheld_timestamp = AV_NOPTS_VALUE;
    queue->first_timestamp = AV_NOPTS_VALUE;
    decoder->opaque = queue;
    return queue;
}

// After a flush some decoders hand out pictures made from references they do not have, without
// marking them: the first pictures after a seek into a group of HEVC or Theora pictures
// come out grey or smeared. For them only the key flag of the picture tells where a decodable run
// starts. Pictures the decoder itself marks as corrupt are dropped at any time.
static bool is_decodable(DecoderQueue *queue, const AVFrame *frame) {
    if (!queue->any_since_flush) {
        queue->any_since_flush = 1;
        queue->first_timestamp = frame->best_effort_timestamp;
    }
    bool corrupt = (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0;
    if (queue->awaiting_key && frame->key_frame && !corrupt) queue->awaiting_key = 0;
    if (!queue->awaiting_key && !corrupt) return true;
    queue->withheld_timestamp = frame->best_effort_timestamp;
    return false;
}

// Receives the next decodable picture into target, dropping the others.
static int receive_decodable(AVCodecContext *decoder, DecoderQueue *queue, AVFrame *target) {
    for (;;) {
        int r = avcodec_receive_frame(decoder, target);
        if (r != 0 || is_decodable(queue, target)) return r;
        av_frame_unref(target);
    }
}

// The state after a flush, which also ends a drain.
static void start_after_flush(AVCodecContext *decoder, DecoderQueue *queue) {
    queue->draining = 0;
    if (queue->marks_unrecovered) decoder->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    queue->awaiting_key = queue->marks_unrecovered ? 0 : 1;
    queue->withheld_timestamp = AV_NOPTS_VALUE;
    queue->any_since_flush = 0;
    queue->first_timestamp = AV_NOPTS_VALUE;
}

// Sends the end of the stream. A decoder that marks its unrecovered pictures hands out the ones it
// still holds back at the end unmarked, so it drains as it does unasked: withholding them; it
// reads its flags at every picture.
static int start_drain(AVCodecContext *decoder, DecoderQueue *queue) {
    queue->draining = 1;
    if (queue->marks_unrecovered) decoder->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
    int r = avcodec_send_packet(decoder, nullptr);
    return r == AVERROR_EOF ? 0 : r;
}

static AVFrame *take_spare(DecoderQueue *queue) {
    AVFrame *held = nullptr;
    if (av_fifo_read(queue->spare, &held, 1) < 0) held = av_frame_alloc();
    return held;
}

static void give_spare(DecoderQueue *queue, AVFrame *held) {
    av_frame_unref(held);
    if (av_fifo_write(queue->spare, &held, 1) < 0) av_frame_free(&held);
}

// Hands the oldest queued frame to frame; returns 0 when the queue is empty.
static int queue_pop(DecoderQueue *queue, AVFrame *frame) {
    AVFrame *held = nullptr;
    if (av_fifo_read(queue->queued, &held, 1) < 0) return 0;
    av_frame_unref(frame);
    av_frame_move_ref(frame, held);
    give_spare(queue, held);
    return 1;
}

// Receives every frame the decoder has ready. The first goes straight into frame when frame is
// free (*filled 0) and nothing is queued before it, the rest into the queue, so the common
// one-picture packet costs no copy. Returns 0, or a receive error other than "try again" and
// "end of stream"; *filled tells whether frame holds a picture.
static int receive_ready_frames(AVCodecContext *decoder, DecoderQueue *queue, AVFrame *frame, int *filled) {
    for (;;) {
        int direct = !*filled && av_fifo_can_read(queue->queued) == 0;
        AVFrame *target = direct ? frame : take_spare(queue);
        if (!target) return AVERROR(ENOMEM);
        int r = receive_decodable(decoder, queue, target);
        if (!direct) {
            if (r == 0 && av_fifo_write(queue->queued, &target, 1) < 0) r = AVERROR(ENOMEM);
            if (r != 0) give_spare(queue, target);
        }
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
        if (r < 0) return r;
        if (direct) *filled = 1;
    }
}

static int is_end_of_stream(const AVPacket *packet) { return !packet || (!packet->data && packet->size == 0); }

int decode_video_packet(AVCodecContext *decoder, AVFrame *frame, int *got_picture, const AVPacket *packet) {
    *got_picture = 0;
    DecoderQueue *queue = decoder_queue(decoder);
    if (!queue) return AVERROR(ENOMEM);

    if (is_end_of_stream(packet)) {
        if (!queue->draining) {
            int r = start_drain(decoder, queue);
            if (r < 0) return r;
        }
        if (queue_pop(queue, frame)) {
            *got_picture = 1;
            return 0;
        }
        // While draining, one receive per call is enough: nothing can flush the held frames
        // away before the next call except a seek, which drops the queue anyway.
        int r = receive_decodable(decoder, queue, frame);
        if (r == 0) *got_picture = 1;
        return r == AVERROR_EOF ? 0 : r;
    }

    // A drained decoder answers "end of stream" to every packet until it is flushed.
    if (queue->draining) {
        avcodec_flush_buffers(decoder);
        start_after_flush(decoder, queue);
    }
    int filled = 0;
    int r = avcodec_send_packet(decoder, packet);
    if (r == AVERROR(EAGAIN)) {
        // Output was left unread: take it first, then the decoder accepts the packet.
        int received = receive_ready_frames(decoder, queue, frame, &filled);
        *got_picture = filled;
        if (received < 0) return received;
        r = avcodec_send_packet(decoder, packet);
    }
    if (r < 0) return filled ? packet->size : r;
    int received = receive_ready_frames(decoder, queue, frame, &filled);
    if (!filled) filled = queue_pop(queue, frame);
    *got_picture = filled;
    return received < 0 && !filled ? received : packet->size;
}

int drain_audio_frame(AVCodecContext *decoder, AVFrame *frame, int *got_frame) {
    *got_frame = 0;
    DecoderQueue *queue = decoder_queue(decoder);
    if (!queue) return AVERROR(ENOMEM);
    if (!queue->draining) {
        int r = start_drain(decoder, queue);
        if (r < 0) return r;
    }
    int r = avcodec_receive_frame(decoder, frame);
    if (r == 0) *got_frame = 1;
    return r == AVERROR_EOF ? 0 : r;
}

void flush_decoder(AVCodecContext *decoder) {
    avcodec_flush_buffers(decoder);
    DecoderQueue *queue = decoder_queue(decoder);
    if (!queue) return;
    AVFrame *held = nullptr;
    while (av_fifo_read(queue->queued, &held, 1) >= 0) give_spare(queue, held);
    start_after_flush(decoder, queue);
}

int64_t withheld_picture_timestamp(AVCodecContext *decoder) {
    auto *queue = static_cast<DecoderQueue *>(decoder->opaque);
    return queue ? queue->withheld_timestamp : AV_NOPTS_VALUE;
}

int64_t first_picture_timestamp(AVCodecContext *decoder) {
    auto *queue = static_cast<DecoderQueue *>(decoder->opaque);
    return queue && queue->any_since_flush ? queue->first_timestamp : AV_NOPTS_VALUE;
}

int decode_whole_packet(AVCodecContext *decoder, const AVPacket *packet, AVFrame *frame, void (*deliver)(AVFrame *),
                        int *bytes_left) {
    *bytes_left = 0;
    if (packet->size <= 0) return 0;
    int r = avcodec_send_packet(decoder, packet);
    if (r < 0) {
        *bytes_left = packet->size;
        return r;
    }
    for (;;) {
        r = avcodec_receive_frame(decoder, frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
        if (r < 0) return r;
        if (deliver) deliver(frame);
    }
}

void decode_audio_packet(AVPacket *packet, AVFrame *frame) {
    int bytes_left = 0;
    int r = decode_whole_packet(audio_decoder, packet, frame, audio_callbacks.on_audio_frame, &bytes_left);
    if (r < 0) av_log(nullptr, AV_LOG_ERROR, "Faild to decode audio: %d(%d) \n", r, bytes_left);
}
