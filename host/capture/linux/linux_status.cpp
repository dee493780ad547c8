/*
 * Turns errno, PulseAudio and FFmpeg error numbers into capture status codes, each under its own
 * facility; FFmpeg's own errors get small encoder codes, and unmatched values become 0xFFFF.
 */
#include "host/capture/linux/linux_status.h"

extern "C" {
#include <libavutil/error.h>
}

namespace quillmark::capture::linux_audio {

StatusCode statusFromErrno(int error) {
    // A zero or negative number is not taken as an error number here, so it maps to 0xFFFF.
    return customerStatus(kFacilityErrno, static_cast<std::uint32_t>(error > 0 ? error : 0xFFFF));
}

StatusCode statusFromPulse(int error) {
    return customerStatus(kFacilitySoundServer,
                          static_cast<std::uint32_t>(error > 0 ? error : 0xFFFF));
}

StatusCode statusFromFfmpeg(int error) {
    struct Known {
        int error;
        std::uint32_t code;
    };
    static constexpr Known known[] = {
        {AVERROR_ENCODER_NOT_FOUND, 1},
        {AVERROR_MUXER_NOT_FOUND, 2},
        {AVERROR_INVALIDDATA, 3},
        {AVERROR_BUG, 4},
        {AVERROR_EOF, 5},
        {AVERROR_PROTOCOL_NOT_FOUND, 6},
        {AVERROR_OPTION_NOT_FOUND, 7},
    };
    for (const Known &entry : known) {
        if (entry.error == error) return customerStatus(kFacilityEncoder, entry.code);
    }
    // FFmpeg wraps an errno value as its negative, so -2 becomes errno status 2; only values below
    // 0x10000 are passed on.
    if (error < 0 && -error < 0x10000) return statusFromErrno(-error);
    return customerStatus(kFacilityEncoder, 0xFFFF);
}

} // namespace quillmark::capture::linux_audio
