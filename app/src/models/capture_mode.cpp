/*
 * Converts CaptureMode to and from its database text. Only the exact micPlusAppAudio text reads
 * back as that mode; every other text reads as micOnly.
 */
#include "models/capture_mode.h"

namespace quillmark {

namespace {
constexpr std::string_view kMicPlusAppAudio = "MIC_PLUS_APP_AUDIO";
}

std::string_view captureModeToDatabase(CaptureMode mode) {
    return mode == CaptureMode::micPlusAppAudio ? kMicPlusAppAudio : std::string_view("MIC_ONLY");
}

CaptureMode captureModeFromDatabase(std::string_view text) {
    return text == kMicPlusAppAudio ? CaptureMode::micPlusAppAudio : CaptureMode::micOnly;
}

} // namespace quillmark
