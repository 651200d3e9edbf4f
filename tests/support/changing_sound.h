// Media whose sound changes its sample rate or channel count midway, and the frequency of a tone
// in 16-bit PCM, to tell the parts of such sound apart by their pitch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ChangingSound {
    const char *name;
    std::string path;             // empty (and a test failure) when the tool could not make it
    int64_t change_us;            // where the second part begins, from the start of the sound
    int32_t first_hz, second_hz;  // the tone of each part
};

// Two parts of CHANGING_PART_SECONDS each, a tone of 440 Hz then one of 660 Hz, in each way a
// stream's form is met changing: MP3 at 44.1 then 48 kHz (also remuxed into Matroska), MP2 at
// 44.1 then 48 kHz in MPEG-TS, AAC at 44.1 then 48 kHz in ADTS, AC-3 stereo then 5.1 in MPEG-TS,
// MP3 mono then stereo.
constexpr int32_t CHANGING_PART_SECONDS = 5;
std::vector<ChangingSound> changing_sound_fixtures();

// The tone's frequency in the first channel of frames sample frames of interleaved PCM: whole
// periods between the first and the last upward crossing, each counted once the signal has
// passed a quarter of its peak on both sides, so that a codec's quiet start and its noise count
// for nothing. 0 when fewer than two crossings are found.
double tone_frequency(const int16_t *pcm, size_t frames, int32_t channels, int32_t rate);
