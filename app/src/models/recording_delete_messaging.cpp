/*
 * Chooses the wording for removing a recording's local audio. It switches between two texts on
 * whether the manifest has a non-empty chapterId, and the action and confirm buttons share one
 * label.
 */
#include "models/recording_delete_messaging.h"

namespace quillmark {

namespace {
constexpr const char *kRemoveLabel = "Remove Local Backup";
}

bool hasUploadedQuillmarkBackup(const RecordingManifest &manifest) {
    // An empty chapterId counts as not uploaded, so the user sees the warning that the recording
    // will never become a chapter.
    return manifest.chapterId && !manifest.chapterId->empty();
}

RecordingDeleteCopy buildRecordingDeleteCopy(const RecordingManifest &manifest) {
    return {
        kRemoveLabel,
        "Remove Local Backup?",
        hasUploadedQuillmarkBackup(manifest)
            ? "This only removes the audio backup stored on this device. Your uploaded audio is already in "
              "Quillmark and remains safe there."
            : "This removes the only local copy of this recording from this device. It has not been uploaded to "
              "Quillmark yet, so removing it will prevent this recording from ever becoming a chapter.",
        kRemoveLabel,
    };
}

std::string buildRecordingDeleteSuccessMessage(const RecordingManifest &manifest) {
    return hasUploadedQuillmarkBackup(manifest)
               ? "Removed the local audio backup from this device. Your uploaded audio remains safe in Quillmark."
               : "Removed the local recording from this device. It will no longer upload to Quillmark.";
}

} // namespace quillmark
