#pragma once

#include <cstdint>

namespace quillmark::capture {

// Signed 16-bit PCM, channels interleaved. A frame is one sample of every channel.
struct AudioFormat {
    std::uint32_t sampleRate = 48000;
    std::uint16_t channels = 2;

    std::uint32_t bytesPerFrame() const noexcept { return channels * 2u; }
    friend bool operator==(const AudioFormat &, const AudioFormat &) = default;
};

// What the file writer encodes to: AAC-LC at `bitRate` bits per second, with the sample rate
// and channel count of the PCM it is fed.
struct EncodingSettings {
    AudioFormat format;
    std::uint32_t bitRate = 192000;
};

// The mixed microphone + app recording: 48 kHz stereo, 192 kbit/s.
inline constexpr EncodingSettings kMicAppEncoding{{48000, 2}, 192000};

} // namespace quillmark::capture
