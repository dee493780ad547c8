#pragma once

// What the test sound server's microphone plays, and how a test finds it in captured PCM.

#include <algorithm>
#include <cstdint>
#include <span>

inline constexpr double kMicToneHz = 440.0;

struct Tone {
    double frequency = 0; // from the upward zero crossings
    int peak = 0;
};

// What follows the silence a take begins with: it counts from when it was asked for, and a
// device (wine's driver takes about half a second) delivers its first audio later.
inline std::span<const std::int16_t> afterLeadingSilence(std::span<const std::int16_t> samples,
                                                         unsigned channels) {
    std::size_t frame = 0;
    const std::size_t frames = samples.size() / channels;
    while (frame < frames &&
           std::all_of(samples.begin() + frame * channels, samples.begin() + (frame + 1) * channels,
                       [](std::int16_t sample) { return sample == 0; }))
        ++frame;
    return samples.subspan(frame * channels);
}

// The tone in channel `channel` of interleaved samples.
inline Tone findTone(std::span<const std::int16_t> samples, unsigned channels, unsigned channel,
                     unsigned sampleRate) {
    Tone tone;
    const std::size_t frames = samples.size() / channels;
    std::size_t crossings = 0;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const int sample = samples[frame * channels + channel];
        tone.peak = std::max(tone.peak, sample < 0 ? -sample : sample);
        if (frame > 0 && samples[(frame - 1) * channels + channel] < 0 && sample >= 0) ++crossings;
    }
    if (frames > 0) tone.frequency = crossings * double(sampleRate) / double(frames);
    return tone;
}
