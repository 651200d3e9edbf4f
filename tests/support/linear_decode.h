// The reference that seeks on real media are checked against: a whole file decoded from its
// start to its end with the decoders the host would pick, each picture converted to BGRA and the
// sound to interleaved signed 16-bit PCM with the converter settings that the host uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVStream;

struct ReferencePicture {
    int64_t time_us;  // best-effort timestamp, relative to the file's start offset
    bool timed;       // false: the picture had no timestamp and time_us follows the one before
    bool key;
    bool key_packet;            // its packet was flagged as a key packet: where a group or a refresh starts
    char type;                  // 'I', 'P', 'B', ...
    std::vector<uint8_t> bgra;  // width × height × 4 bytes, rows top-down
};

// One packet of the audio track, in the order the demuxer gives them.
struct ReferencePacket {
    int64_t time_us;      // pts, relative to the file's start offset
    int64_t first_frame;  // index of the first sample frame its decoding produced
};

struct LinearDecode {
    int64_t start_offset_us;  // the earliest start time of the file, as the host takes it
    int64_t duration_us;      // the container's duration
    int32_t width;            // size and channel count of the converted output
    int32_t height;
    int32_t channels;
    int32_t sample_rate;
    std::vector<ReferencePicture> pictures;  // display order
    // Video packets that follow a key packet other than the first in decoding order and are shown
    // before it: the leading pictures of open groups.
    int32_t leading_pictures;
    std::vector<ReferencePacket> audio_packets;
    std::vector<int16_t> pcm;  // channels samples per frame
};

// Decodes the best video (where the file has one) and the best audio track of path. Pictures are converted bicubically
// to width × height in their own colour description, as the host converts them, sound to sample_rate and channels in
// the default channel order, each frame from its own sample format, rate and channel layout, with the resampler's tail
// at the end and before every change of them. Records a test failure and returns false when the file cannot be decoded.
bool decode_linearly(const std::string &path, int32_t width, int32_t height, int32_t sample_rate, int32_t channels,
                     LinearDecode *out);

// The stream's decoder opened from its parameters with the packets' time base and one thread, as
// the host opens it; null when there is none or it does not open.
AVCodecContext *open_reference_decoder(const AVStream *stream);

// Stream time of a timestamp by the host's rule, ((num × ts) × 1000000) ÷ den truncated toward
// zero, less the start offset; for the small timestamps of test media, where nothing wraps (no
// timestamp counts as 0).
int64_t reference_time_us(int64_t ts, int32_t num, int32_t den, int64_t start_offset_us);
