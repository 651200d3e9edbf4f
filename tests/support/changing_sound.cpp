/*
 * Builds sound fixtures whose sample rate or channel count changes midway, and measures a tone's
 * pitch in decoded PCM. ffmpeg encodes each part separately from a sine tone, the parts are joined
 * byte for byte, and some are then copied into another container without re-encoding. Any step
 * that fails yields an empty path, and the later steps pass it on, so the fixture list keeps every
 * entry. tone_frequency reads only the first channel of the interleaved frames.
 */
#include "tests/support/changing_sound.h"

#include <algorithm>
#include <cstdlib>

#include "tests/support/fixtures.h"

namespace {

std::string tone(int32_t hz, int32_t rate, int32_t channels) {
    return "-f lavfi -i sine=frequency=" + std::to_string(hz) + ":sample_rate=" + std::to_string(rate) +
           ":duration=" + std::to_string(CHANGING_PART_SECONDS) + " -ac " + std::to_string(channels);
}

// Two pieces of one codec joined as `cat` joins them, the first at rate1 and channels1, the second
// at rate2 and channels2.
std::string joined(const std::string &name, const std::string &extension, const std::string &codec, int32_t rate1,
                   int32_t channels1, int32_t rate2, int32_t channels2) {
    std::string first = media_fixture(name + "-1." + extension,
                                      tone(440, rate1, channels1) + " -c:a " + codec + " -f " + extension);
    std::string second = media_fixture(name + "-2." + extension,
                                       tone(660, rate2, channels2) + " -c:a " + codec + " -f " + extension);
    // An empty part means its ffmpeg run failed, so nothing is joined and the empty path is passed
    // on.
    if (first.empty() || second.empty()) return std::string();
    return joined_fixture(name + "." + extension, {first, second});
}

std::string remuxed(const std::string &name, const std::string &source) {
    if (source.empty()) return std::string();
    // Stream copy changes only the container; the single quotes keep a path with spaces as one
    // argument.
    return media_fixture(name, "-i '" + source + "' -c copy");
}

}  // namespace

std::vector<ChangingSound> changing_sound_fixtures() {
    // Both parts last CHANGING_PART_SECONDS, so the second begins at 5,000,000 us.
    const int64_t change_us = int64_t{CHANGING_PART_SECONDS} * 1000000;
    // Made once and used by both the plain MP3 entry and its Matroska remux.
    std::string mp3 = joined("changing_rate", "mp3", "libmp3lame", 44100, 1, 48000, 1);
    return {
        {"MP3 at 44.1 then 48 kHz", mp3, change_us, 440, 660},
        {"MP3 at 44.1 then 48 kHz in Matroska", remuxed("changing_rate_mp3.mkv", mp3), change_us, 440, 660},
        {"MP2 at 44.1 then 48 kHz in MPEG-TS",
         remuxed("changing_rate_mp2.ts", joined("changing_rate", "mp2", "mp2", 44100, 1, 48000, 1)), change_us, 440,
         660},
        {"AAC at 44.1 then 48 kHz in ADTS", joined("changing_rate", "adts", "aac", 44100, 1, 48000, 1), change_us, 440,
         660},
        {"AC-3 stereo then 5.1 in MPEG-TS",
         remuxed("changing_channels_ac3.ts", joined("changing_channels", "ac3", "ac3", 48000, 2, 48000, 6)), change_us,
         440, 660},
        {"MP3 mono then stereo", joined("changing_channels", "mp3", "libmp3lame", 48000, 1, 48000, 2), change_us, 440,
         660},
    };
}

double tone_frequency(const int16_t *pcm, size_t frames, int32_t channels, int32_t rate) {
    int32_t peak = 0;
    for (size_t i = 0; i < frames; ++i) peak = std::max(peak, std::abs(int32_t{pcm[i * channels]}));
    // A crossing counts only once the signal passes a quarter of the peak on both sides: a peak of
    // 20000 gives ±5000.
    int32_t threshold = peak / 4;
    bool below = false;
    int64_t crossings = 0;
    size_t first = 0;
    size_t last = 0;
    for (size_t i = 0; i < frames; ++i) {
        int16_t sample = pcm[i * channels];
        if (sample < -threshold) below = true;
        if (below && sample > threshold) {
            below = false;
            if (crossings++ == 0) first = i;
            last = i;
        }
    }
    if (crossings < 2) return 0.0;
    // The crossings after the first span whole periods: 441 crossings over 44100 frames at 44100
    // Hz give 440 Hz.
    return double(crossings - 1) * rate / double(last - first);
}
