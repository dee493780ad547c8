#pragma once

#include <array>
#include <string_view>

namespace quillmark {

// Lifecycle of a recording. The order is the declaration order the rest of the program (and
// the text table below) relies on; append, never reorder.
enum class RecordingStatus {
    ready,
    recording,
    paused,
    interrupted,
    stopped,
    waitingForNetwork,
    preparingUpload,
    uploadQueued,
    uploading,
    processing,
    complete,
    failedRecoverable,
    failedFatal,
};

inline constexpr std::array kAllRecordingStatuses{
    RecordingStatus::ready,           RecordingStatus::recording,
    RecordingStatus::paused,          RecordingStatus::interrupted,
    RecordingStatus::stopped,         RecordingStatus::waitingForNetwork,
    RecordingStatus::preparingUpload, RecordingStatus::uploadQueued,
    RecordingStatus::uploading,       RecordingStatus::processing,
    RecordingStatus::complete,        RecordingStatus::failedRecoverable,
    RecordingStatus::failedFatal,
};

// The statuses the upload queue picks up, in the order the database query binds them.
inline constexpr std::array kUploadEligibleStatuses{
    RecordingStatus::waitingForNetwork,
    RecordingStatus::preparingUpload,
    RecordingStatus::uploadQueued,
    RecordingStatus::failedRecoverable,
};

// The text stored in the database and sent on the wire, e.g. "WAITING_FOR_NETWORK".
std::string_view recordingStatusToDatabase(RecordingStatus status);

// Exact, case-sensitive match against the texts above; anything else (including "") is `ready`.
RecordingStatus recordingStatusFromDatabase(std::string_view text);

// `recording`, `paused` or `interrupted`: capture has not been closed yet (start-up recovery and
// the update install guard look at this).
bool isStillBeingCaptured(RecordingStatus status);

// One of kUploadEligibleStatuses.
bool isUploadEligible(RecordingStatus status);

} // namespace quillmark
