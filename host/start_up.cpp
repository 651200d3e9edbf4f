#include "host/start_up.h"

#include <cerrno>
#include <clocale>

extern "C" {
#include <libavutil/log.h>
}

#include "host/fatal_exit.h"
#include "host/host_state.h"
#include "host/log_file.h"
#include "host/media_open.h"
#include "host/play_mode.h"
#include "host/probe_mode.h"
#include "platform/win32.h"

// The error that a failed mapping of the block left, kept for the main method's message.
static DWORD mapping_error = 0;

// Maps the whole object behind handle as the block. An object shorter than the record counts as
// one that cannot be mapped: a view of it ends before the block's later fields, and touching
// them would fault. Null, with mapping_error kept, when there is no usable block.
static DecoderControlBlock *map_block(HANDLE handle) {
    void *view = MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (!view) {
        mapping_error = GetLastError();
        return nullptr;
    }
    size_t bytes = platform_mapping_size(handle);
    if (bytes == 0) {
        mapping_error = GetLastError();
        return nullptr;
    }
    if (bytes < sizeof(DecoderControlBlock)) {
        mapping_error = EINVAL;
        return nullptr;
    }
    return static_cast<DecoderControlBlock *>(view);
}

int wWinMain(HINSTANCE, HINSTANCE, wchar_t *, int) {
    if (platform_argc != 2) return -1;
    av_log_set_callback(log_callback);

    HANDLE handle = _wtoi(platform_wargv[1]);
    av_log(nullptr, AV_LOG_INFO, "Map view of file, handle = %d.\r\n", handle);
    block = map_block(handle);

    // The environment's locale is this system's ANSI code page; when it is refused, the locale
    // stays as it was.
    setlocale(LC_ALL, "");
    return run_decoder_host();
}

int run_decoder_host() {
    av_log(nullptr, AV_LOG_INFO, "Main method......\r\n");
    if (!block) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to get the file information when MapViewOfFile. Error Code: %d\r\n",
               static_cast<int>(mapping_error));
        fail_and_exit();
    }
    int32_t block_size = block->block_size;
    if (block_size != DECODER_CONTROL_BLOCK_SIZE) {
        av_log(nullptr, AV_LOG_ERROR, "The wrong version of the codec. Size of Decoder = %d, size of dll = %d.\r\n",
               block_size, DECODER_CONTROL_BLOCK_SIZE);
        fail_and_exit();
    }
    read_block_inputs();
    no_video = block_inputs.disable_video;
    no_audio = block_inputs.disable_audio;

    init_video_callbacks();
    init_audio_callbacks();

    open_media(block_inputs.media_path);
    av_log(nullptr, AV_LOG_INFO, "Open the file successfully.\r\n");

    // The mode's flow, on this thread; the tables have refused every other mode already.
    if (block_inputs.mode == MODE_PROBE) run_probe_mode();
    if (block_inputs.mode == MODE_PLAY) return run_play_mode();
    return 0;
}
