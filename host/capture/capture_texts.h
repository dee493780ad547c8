#pragma once

// The user-visible texts of the capture engine. Texts that name the operating system take it
// from kPlatformName, the one place that decides it.

#include <string>
#include <string_view>

#include "host/capture/capture_status.h"

namespace quillmark::capture {

#if defined(_WIN32)
inline constexpr std::string_view kPlatformName = "Windows";
#else
inline constexpr std::string_view kPlatformName = "Linux";
#endif

inline constexpr const char *kMissingSourceMessage = "Missing desktop app audio source.";
inline constexpr const char *kMissingOutputPathMessage = "Missing outputPath.";
inline constexpr const char *kPickSourceReason =
    "Pick a desktop app audio source before recording.";
inline constexpr const char *kSourceGoneReason =
    "The selected desktop app is no longer available to capture.";

inline std::string alreadyRecordingMessage() {
    return std::string(kPlatformName) + " mic + app audio capture is already recording.";
}
inline std::string startFailedMessage() {
    return "Failed to start " + std::string(kPlatformName) + " mic + app audio capture.";
}
inline std::string preflightFailedPrefix() {
    return std::string(kPlatformName) + " recorder preflight failed: ";
}
inline std::string noAacEncoderReason() {
    return std::string(kPlatformName) + " does not report support for AAC recording.";
}

// Why a capture ended by itself; what was recorded until then is in the file.
inline std::string captureEndedReason(StatusCode status) {
    if (status == kErrorMicrophoneLost) {
        return "Recording stopped because no sound comes from the microphone (it may have been "
               "unplugged). The audio recorded until then is kept; check the microphone and press "
               "Done.";
    }
    if (isDiskFull(status)) {
        return "Recording stopped because the disk is full. The audio recorded until then is "
               "kept; free some space and press Done.";
    }
    return "Recording stopped because the recording file could not be written (" +
           formatStatus(status) + "). The audio recorded until then is kept; press Done.";
}
inline constexpr const char *kCaptureFailedCode = "capture_failed";

} // namespace quillmark::capture
