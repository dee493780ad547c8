#pragma once

// Reads back what the recorder wrote: container facts, and the decoded samples to look for
// tones in.

#include <span>
#include <string>
#include <vector>

namespace quillmark::test {

struct DecodedAudio {
    std::string codec;   // "aac"
    std::string profile; // "LC"
    int sampleRate = 0;
    int channels = 0;
    // The length the container gives (seconds): the decoded samples run on to the end of the
    // last AAC frame, up to 21 ms more.
    double duration = 0;
    // Decoded samples, channels averaged.
    std::vector<float> mono;
    // The first two channels on their own (right stays empty for mono).
    std::vector<float> left;
    std::vector<float> right;

    double seconds() const {
        return sampleRate > 0 ? static_cast<double>(mono.size()) / sampleRate : 0.0;
    }
    // The samples between two points in time.
    std::span<const float> between(double fromSeconds, double toSeconds) const;
};

// Decodes the whole file, or as much as can be read (a file cut short ends where its last
// complete part ends). Throws std::runtime_error when the file cannot be opened at all.
DecodedAudio decodeAudioFile(const std::string &path);

// The amplitude (0 to 1 of full scale) of a sine at `hz` in `samples`: a Hann-windowed
// single-bin DFT (Goertzel).
double toneAmplitude(std::span<const float> samples, int sampleRate, double hz);

// How many tenths of a second of `samples` hold the tone within 10% of `level`, and how many
// tenths there are. A break in the sine upsets only the tenth it falls in, where it lowers the
// sum over a whole take.
struct SteadyTenths {
    std::size_t atLevel = 0;
    std::size_t all = 0;
};
SteadyTenths tenthsAtLevel(std::span<const float> samples, int sampleRate, double hz, double level);

// Where the clicks in 48 kHz samples begin (seconds): the level passes 0.1 after 50 ms of
// quiet.
std::vector<double> clickOnsets(std::span<const float> samples);

} // namespace quillmark::test
