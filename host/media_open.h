// Opening the media file twice, one demuxer per side, on the main thread.
#pragma once

// Opens both inputs and the decoders, calls the stream-opened handlers, counts and numbers the
// audio tracks, decides the seek mode and the start offset. Returns 0; fatal errors do not return.
int open_media(const char *path);
