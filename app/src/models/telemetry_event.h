#pragma once

#include <string_view>

namespace quillmark {

enum class TelemetryEvent {
    recordingStarted,
    permissionDenied,
    segmentSealed,
    interruptionEntered,
    sourceLost,
    recoveryRestored,
    uploadCompleted,
    uploadRetried,
    uploadFailedTerminal,
    updateCheckStarted,
    updateChannelChanged,
    updateAvailable,
    updateDownloaded,
    updateInstallDeferred,
    updateInstalled,
    updateFailed,
};

// The event's name in the diagnostics log, e.g. "recording_started".
std::string_view wireName(TelemetryEvent event);

} // namespace quillmark
