#pragma once

#include <string_view>

namespace quillmark {

enum class CaptureMode {
    micOnly,
    micPlusAppAudio,
};

// "MIC_ONLY" / "MIC_PLUS_APP_AUDIO": the database column and the diagnostics "captureMode".
std::string_view captureModeToDatabase(CaptureMode mode);

// Exactly "MIC_PLUS_APP_AUDIO" is `micPlusAppAudio`; every other text falls back to `micOnly`.
CaptureMode captureModeFromDatabase(std::string_view text);

} // namespace quillmark
