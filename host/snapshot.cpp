#include "host/snapshot.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "host/deinterlace.h"
#include "host/host_state.h"
#include "host/output_picture.h"
#include "host/rings.h"
#include "host/stream_description.h"
#include "platform/win32.h"

int64_t pictures_saved = 0;

constexpr uint32_t BMP_HEADER_BYTES = 54;
constexpr uint32_t BMP_INFO_HEADER_BYTES = 40;

static void put_le16(uint8_t *at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

static void put_le32(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Converts picture_path into wide_path (MAX_PATH + 1 characters, so the message always has a
// terminated text). Returns 0, or the error code of a path that cannot name a file: one without
// its NUL inside the field, or one that does not convert in the current locale.
static int convert_picture_path(wchar_t *wide_path) {
    char path[BLOCK_PATH_BYTES + 1] = {};
    std::memcpy(path, block->picture_path, BLOCK_PATH_BYTES);
    size_t converted = std::mbstowcs(wide_path, path, MAX_PATH);
    if (!std::memchr(path, 0, BLOCK_PATH_BYTES) || converted == MAX_PATH) return ENAMETOOLONG;
    if (converted == static_cast<size_t>(-1)) return EILSEQ;
    return 0;
}

void write_bmp_file(const uint8_t *picture) {
    auto image_bytes = static_cast<uint32_t>(output_picture_bytes(dst_width, dst_height));
    uint8_t header[BMP_HEADER_BYTES] = {};
    header[0] = 'B';
    header[1] = 'M';
    put_le32(header + 2, BMP_HEADER_BYTES + image_bytes);
    put_le32(header + 10, BMP_HEADER_BYTES);
    put_le32(header + 14, BMP_INFO_HEADER_BYTES);
    put_le32(header + 18, static_cast<uint32_t>(dst_width));
    // A negative height stores the rows top-down.
    put_le32(header + 22, 0u - static_cast<uint32_t>(dst_height));
    put_le16(header + 26, 1);
    put_le16(header + 28, 32);
    put_le32(header + 34, image_bytes);

    wchar_t wide_path[MAX_PATH + 1] = {};
    int refused = convert_picture_path(wide_path);
    if (refused) {
        // The system's own text, misspelling included: parents read it.
        av_log(nullptr, AV_LOG_ERROR, "Faild(%d) to create file:%ls\n", refused, wide_path);
        return;
    }
    DeleteFileW(wide_path);
    HANDLE file = CreateFileW(wide_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, 0);
    if (file == INVALID_HANDLE_VALUE) {
        av_log(nullptr, AV_LOG_ERROR, "Faild(%d) to create file:%ls\n", static_cast<int>(GetLastError()), wide_path);
        return;
    }
    // Unchecked on purpose: a bitmap that could not be written whole is short, which the parent
    // sees when it reads it, and the probe's results in the block stand without it.
    DWORD written = 0;
    WriteFile(file, header, BMP_HEADER_BYTES, &written, nullptr);
    WriteFile(file, picture, image_bytes, &written, nullptr);
    CloseHandle(file);
}

// Fills picture with the output picture of the frame; false when no converter can be made for
// the frame's format and size.
static bool make_output_picture(const AVFrame *frame, uint8_t *picture) {
    if (is_output_picture(frame->width, frame->height, frame->format)) {
        copy_output_picture(frame, picture);
        return true;
    }
    SwsContext *converter = make_output_converter(frame->width, frame->height, frame->format);
    if (!converter) return false;
    convert_output_picture(converter, frame, picture);
    sws_freeContext(converter);
    return true;
}

// Converts the picture, by its own format and size, to an output picture at the display size
// and writes the file. A buffer or converter that cannot be had ends this without a file.
static void write_picture(AVFrame *frame) {
    uint8_t *deinterlaced = nullptr;
    if (deinterlace_enabled && frame->interlaced_frame) {
        int bytes = deinterlace_buffer_size(frame);
        if (bytes > 0) deinterlaced = static_cast<uint8_t *>(av_malloc(bytes));
        if (!deinterlaced) return;
        deinterlace_frame(frame, deinterlaced);
    }

    // A display size whose picture exceeds what one buffer can hold gets no file, as a failed
    // allocation would; its byte counts would not even fit their integers.
    uint8_t *picture = nullptr;
    if (dst_width > 0 && dst_height > 0 && output_picture_bytes(dst_width, dst_height) <= INT_MAX) {
        if (is_output_picture(frame->width, frame->height, frame->format) &&
            frame->linesize[0] == dst_width * OUTPUT_BYTES_PER_PIXEL) {
            // The decoder's plane already has the file's layout.
            write_bmp_file(frame->data[0]);
        } else {
            picture = static_cast<uint8_t *>(av_malloc(output_picture_bytes(dst_width, dst_height)));
            if (picture && make_output_picture(frame, picture)) write_bmp_file(picture);
        }
    }
    av_free(deinterlaced);
    av_free(picture);
}

void save_picture(AVFrame *frame) {
    ++pictures_saved;
    if (src_pix_fmt != frame->format)
        av_log(nullptr, AV_LOG_ERROR, "Video Format Changed !!! %d-->%d\n", src_pix_fmt, frame->format);
    // A picture smaller than the coded size is no change of size; a picture size of 0 × 0 at open,
    // as some decoders report, only becomes known with the first picture.
    if (picture_width != frame->width || picture_height != frame->height) {
        if (picture_width != 0 || picture_height != 0)
            av_log(nullptr, AV_LOG_ERROR, "Video Codec Size Changed !!! %d*%d-->%d*%d\n", picture_width, picture_height,
                   frame->width, frame->height);
        picture_width = frame->width;
        picture_height = frame->height;
    }
    if (src_width != frame->width || src_height != frame->height) {
        src_width = frame->width;
        block->source_width = frame->width;
        src_height = frame->height;
        block->source_height = frame->height;
    }
    write_picture(frame);
    video_done = 1;
}
