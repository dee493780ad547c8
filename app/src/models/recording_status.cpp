/*
 * Maps each RecordingStatus to and from the upper-case text stored in the database, and answers
 * two membership questions about a status. Reading text back scans kAllRecordingStatuses and
 * compares against the same writer function, so the two directions cannot drift apart. A new
 * status needs a case in the switch and an entry in that array, or it can be written but never
 * read back.
 */
#include "models/recording_status.h"

#include <algorithm>

namespace quillmark {

std::string_view recordingStatusToDatabase(RecordingStatus status) {
    switch (status) {
    case RecordingStatus::ready:
        return "READY";
    case RecordingStatus::recording:
        return "RECORDING";
    case RecordingStatus::paused:
        return "PAUSED";
    case RecordingStatus::interrupted:
        return "INTERRUPTED";
    case RecordingStatus::stopped:
        return "STOPPED";
    case RecordingStatus::waitingForNetwork:
        return "WAITING_FOR_NETWORK";
    case RecordingStatus::preparingUpload:
        return "PREPARING_UPLOAD";
    case RecordingStatus::uploadQueued:
        return "UPLOAD_QUEUED";
    case RecordingStatus::uploading:
        return "UPLOADING";
    case RecordingStatus::processing:
        return "PROCESSING";
    case RecordingStatus::complete:
        return "COMPLETE";
    case RecordingStatus::failedRecoverable:
        return "FAILED_RECOVERABLE";
    case RecordingStatus::failedFatal:
        return "FAILED_FATAL";
    }
    // Only reachable through a cast of an out-of-range integer.
    return "READY";
}

// A linear scan over the thirteen entries. Text that matches none, such as "ready" in lower case,
// falls through to ready.
RecordingStatus recordingStatusFromDatabase(std::string_view text) {
    for (const RecordingStatus status : kAllRecordingStatuses) {
        if (recordingStatusToDatabase(status) == text) return status;
    }
    return RecordingStatus::ready;
}

bool isStillBeingCaptured(RecordingStatus status) {
    return status == RecordingStatus::recording || status == RecordingStatus::paused ||
           status == RecordingStatus::interrupted;
}

// Linear search of the four-entry array.
bool isUploadEligible(RecordingStatus status) {
    return std::find(kUploadEligibleStatuses.begin(), kUploadEligibleStatuses.end(), status) !=
           kUploadEligibleStatuses.end();
}

} // namespace quillmark
