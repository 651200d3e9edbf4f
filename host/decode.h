// Decoding through the send/receive API with the behaviour of one call per packet. Each decoder
// context keeps its own queue of received frames; a decoder is used by one thread at a time.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

// Sends one packet (null, or data null with size 0: the end of the stream, sent once) and hands
// out at most one picture into frame, losing none that can be shown: at any time the pictures
// the decoder marks as corrupt, and after a flush of a decoder that marks none of its own the
// pictures before the first key picture, are dropped. Returns the packet size or a negative
// error; *got_picture is non-zero when frame holds a picture.
int decode_video_packet(AVCodecContext *decoder, AVFrame *frame, int *got_picture, const AVPacket *packet);
// Drains an audio decoder: sends the end of the stream once, then hands out one held-back frame
// per call. Returns 0 with *got_frame non-zero for a frame, 0 with *got_frame 0 when none is left,
// or a negative error.
int drain_audio_frame(AVCodecContext *decoder, AVFrame *frame, int *got_frame);
// Flushes the decoder and drops the frames queued for it, so a drained decoder decodes again;
// its next pictures wait for a key picture, or for its own recovery where it marks the pictures
// before it.
void flush_decoder(AVCodecContext *decoder);
// Best-effort timestamp of the last picture that decode_video_packet dropped since the decoder's
// last flush; AV_NOPTS_VALUE when none was, or when it had no timestamp.
int64_t withheld_picture_timestamp(AVCodecContext *decoder);
// Best-effort timestamp of the first picture, dropped or not, that came out of the decoder since
// its last flush; AV_NOPTS_VALUE when none has, or when it had no timestamp.
int64_t first_picture_timestamp(AVCodecContext *decoder);
// Sends the whole packet and receives every frame of it, handing each to deliver when given.
// Returns the first error with the bytes of the packet left undecoded by it: all of them after
// a failed send, none after a failed receive, since a successful send takes the whole packet.
int decode_whole_packet(AVCodecContext *decoder, const AVPacket *packet, AVFrame *frame, void (*deliver)(AVFrame *),
                        int *bytes_left);
// Decodes the whole packet with audio_decoder, handing every frame to the mode's on_audio_frame; a
// failure is logged with the bytes of the packet given up. The main thread or the audio worker,
// never both at once.
void decode_audio_packet(AVPacket *packet, AVFrame *frame);
