/*
 * Puts the host's global state inside the test process: a zeroed control block filled as a parent
 * fills it, every global set back to its start value, then either real media opened through the
 * host's own opening steps or a scripted input with recording handlers. open_test_media resets the
 * whole state first, while open_scripted_run does not call reset_host_state and relies on
 * open_scripted_media to close earlier inputs and clear the flags.
 */
#include "tests/support/in_process_host.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/audio_output.h"
#include "host/host_state.h"
#include "host/media_open.h"
#include "host/seek_sync.h"
#include "host/snapshot.h"
#include "host/stream_description.h"
#include "host/video_output.h"

void prepare_block(DecoderControlBlock &test_block, const std::string &media_path, int mode,
                   const std::string &picture_path) {
    // Every field not set below, including both disable flags and video_available, starts at zero.
    std::memset(&test_block, 0, sizeof test_block);
    test_block.block_size = DECODER_CONTROL_BLOCK_SIZE;
    test_block.mode = mode;
    // Strictly less, so that the terminating null copied below still fits; a failed assertion
    // returns early, leaving a zeroed block that holds only its size and mode.
    ASSERT_LT(media_path.size(), BLOCK_PATH_BYTES);
    ASSERT_LT(picture_path.size(), BLOCK_PATH_BYTES);
    // size() + 1 copies the terminating null as well.
    std::memcpy(test_block.media_path, media_path.c_str(), media_path.size() + 1);
    std::memcpy(test_block.picture_path, picture_path.c_str(), picture_path.size() + 1);
}

void reset_host_state() {
    block = nullptr;
    block_inputs = {};
    clear_host_flags();
    deinterlace_enabled = 0;
    seek_by_bytes = -1;
    video_stream_index = -1;
    audio_stream_index = -1;
    video_input = nullptr;
    audio_input = nullptr;
    video_stream = nullptr;
    audio_stream = nullptr;
    video_decoder = nullptr;
    audio_decoder = nullptr;
    audio_first_packet_position = AUDIO_POSITION_NOT_FOUND;
    video_callbacks = {};
    audio_callbacks = {};
    media_open_hooks = {};
    reset_audio_output_state();
    reset_video_output_state();
    reset_seek_state();
    pictures_saved = 0;
    in_sample_fmt = in_sample_rate = in_channels = in_channel_layout = in_bits_per_sample = in_frame_bytes = 0;
    dst_width = dst_height = src_width = src_height = picture_width = picture_height = src_pix_fmt = 0;
    video_frame_rate = video_time_base = AVRational{0, 0};
}

void open_test_media(DecoderControlBlock &test_block) {
    // The reset comes first because it clears no_video and no_audio, which the lines after it set
    // from the block.
    reset_host_state();
    // block must point at test_block before read_block_inputs copies the block's inputs.
    block = &test_block;
    read_block_inputs();
    no_video = test_block.disable_video;
    no_audio = test_block.disable_audio;
    init_video_callbacks();
    init_audio_callbacks();
    open_media(test_block.media_path);
}

void open_scripted_run(DecoderControlBlock &test_block, const std::vector<ScriptedPacket> &script, int mode) {
    prepare_block(test_block, "scripted", mode);
    // Set after prepare_block, which would otherwise zero it again.
    test_block.video_available = 1;
    block = &test_block;
    read_block_inputs();
    open_scripted_media(script);
    install_recording_handlers();
}

std::vector<int32_t> recorded_picture_indices() {
    std::vector<int32_t> indices;
    // script_index comes from a picture's first byte, so it holds the script index modulo 256.
    for (const DeliveredItem &item : handler_record.pictures) indices.push_back(item.script_index);
    return indices;
}
