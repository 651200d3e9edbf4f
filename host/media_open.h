// Opening the media file twice, one demuxer per side, on the main thread.
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

// Seam for tests: a non-null hook replaces the library call for the whole process.
struct MediaOpenHooks {
    // Sets an option of an input's opening, as av_dict_set does.
    int (*dict_set)(AVDictionary **options, const char *key, const char *value, int flags);
};
extern MediaOpenHooks media_open_hooks;

// Opens both inputs and the decoders, calls the stream-opened handlers, counts and numbers the
// audio tracks, decides the seek mode and the start offset. path is the copy of the block's
// media_path that both inputs open, and is read within its 260 bytes. Returns 0; fatal errors do not return.
int open_media(const char *path);
// The later of the inputs' start times in µs, an unknown start time counting as 0; a null input
// takes no part, and with neither input the offset is 0.
int64_t media_start_offset(const AVFormatContext *video, const AVFormatContext *audio);
// The longer of the inputs' durations in µs, an unknown duration and a missing input counting as 0.
int64_t media_duration_us();
