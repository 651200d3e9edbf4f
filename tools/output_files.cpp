// The files the parent command leaves behind: the PCM it received as a WAV file and a picture as
// a bitmap laid out as the host's snapshot.
#include "tools/parent.h"

#include <cstdio>
#include <cstring>

// Stores the low 16 bits of value little-endian, low byte first, as RIFF and BMP headers require.
static void put_u16(uint8_t *at, uint32_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

// Little-endian 32-bit store built from two 16-bit halves: 0x11223344 becomes the bytes 44 33 22
// 11.
static void put_u32(uint8_t *at, uint32_t value) {
    put_u16(at, value & 0xFFFF);
    put_u16(at + 2, value >> 16);
}

static bool write_file(const std::string &path, const uint8_t *header, size_t header_bytes, const uint8_t *body,
                       size_t body_bytes) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    // An empty body skips the second fwrite, so only the header is written.
    bool written = std::fwrite(header, 1, header_bytes, file) == header_bytes &&
                   (body_bytes == 0 || std::fwrite(body, 1, body_bytes, file) == body_bytes);
    // fclose is checked too, because buffered bytes are flushed at close and can fail there; the
    // file is closed even after a failed write.
    return std::fclose(file) == 0 && written;
}

constexpr size_t WAV_HEADER_BYTES = 44;
constexpr size_t BMP_HEADER_BYTES = 54;
// Keeps the RIFF size field, 36 plus the body, within 32 bits.
constexpr uint32_t LARGEST_RIFF_BODY = 0xFFFFFFFFu - WAV_HEADER_BYTES;

bool save_wav(const std::string &path, const uint8_t *pcm, size_t bytes, int32_t sample_rate, int32_t channels) {
    if (channels <= 0 || sample_rate <= 0 || bytes > LARGEST_RIFF_BODY) return false;
    uint8_t header[WAV_HEADER_BYTES] = {};
    // Samples are 16 bits, so one frame takes two bytes per channel.
    uint32_t block_align = uint32_t(channels) * 2;
    std::memcpy(header, "RIFF", 4);
    put_u32(header + 4, uint32_t(36 + bytes));
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put_u32(header + 16, 16);
    put_u16(header + 20, 1);  // integer PCM
    put_u16(header + 22, uint32_t(channels));
    put_u32(header + 24, uint32_t(sample_rate));
    // Byte rate: 48000 Hz stereo gives block_align 4 and 192000 bytes a second.
    put_u32(header + 28, uint32_t(sample_rate) * block_align);
    put_u16(header + 32, block_align);
    put_u16(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    put_u32(header + 40, uint32_t(bytes));
    return write_file(path, header, sizeof header, pcm, bytes);
}

bool save_bitmap(const std::string &path, const uint8_t *bgra, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return false;
    uint8_t header[BMP_HEADER_BYTES] = {};
    uint32_t image_bytes = uint32_t(output_picture_bytes(width, height));
    header[0] = 'B';
    header[1] = 'M';
    put_u32(header + 2, uint32_t(BMP_HEADER_BYTES) + image_bytes);
    // Pixels start right after the 14-byte file header and the 40-byte info header; the
    // compression field at offset 30 stays zero, meaning uncompressed.
    put_u32(header + 10, uint32_t(BMP_HEADER_BYTES));
    put_u32(header + 14, 40);
    put_u32(header + 18, uint32_t(width));
    put_u32(header + 22, uint32_t(-height));  // negative height: rows top-down
    put_u16(header + 26, 1);
    put_u16(header + 28, 32);
    put_u32(header + 34, image_bytes);
    return write_file(path, header, sizeof header, bgra, image_bytes);
}
