#pragma once
// What the recording list says when the user removes a recording's local audio.

#include <string>

#include "models/recording_manifest.h"

namespace quillmark {

struct RecordingDeleteCopy {
    std::string actionLabel;
    std::string title;
    std::string body;
    std::string confirmLabel;
    bool operator==(const RecordingDeleteCopy &) const = default;
};

// The recording became a chapter: its audio is safe on the service.
bool hasUploadedQuillmarkBackup(const RecordingManifest &manifest);
RecordingDeleteCopy buildRecordingDeleteCopy(const RecordingManifest &manifest);
std::string buildRecordingDeleteSuccessMessage(const RecordingManifest &manifest);

} // namespace quillmark
