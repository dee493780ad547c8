#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/timestamp.h"
#include "models/capture_mode.h"
#include "core/change.h"
#include "models/recording_status.h"

namespace quillmark {

struct RecordingManifestChanges;

// One recording. Values are never edited in place: a change is a new value from copyWith.
struct RecordingManifest {
    std::string id = {}; // UUID v4, lower case; also the name of the recording's folder
    std::string campaignId = {};
    CaptureMode captureMode = CaptureMode::micOnly;
    std::string platform = {};
    std::string appVersion = {};
    RecordingStatus status = RecordingStatus::ready;
    Timestamp createdAt{};
    Timestamp updatedAt{};
    std::optional<Timestamp> startedAt = {}; // absent only in rows from the first schema
    std::optional<Timestamp> stoppedAt = {};
    std::int64_t totalDurationMs = 0;
    std::int64_t totalBytes = 0;
    std::optional<std::string> chapterId = {};
    std::optional<std::string> sourceDisplayName = {};
    std::optional<Timestamp> lastSealedAt = {};
    std::optional<std::string> assembledFilePath = {};
    std::optional<std::int64_t> assembledByteLength = {};
    std::optional<std::string> assembledSha256 = {}; // lower-case hex
    std::optional<std::string> failureMessage = {};

    // A copy with `updatedAt` replaced and the given changes applied; every other field
    // (id, campaign, capture mode, platform, version, creation and start times, source name)
    // is fixed at creation.
    RecordingManifest copyWith(Timestamp newUpdatedAt,
                               const RecordingManifestChanges &changes) const;
    RecordingManifest copyWith(Timestamp newUpdatedAt) const;

    friend bool operator==(const RecordingManifest &, const RecordingManifest &) = default;
};

// What copyWith may change. Name only what changes, in declaration order:
//   m.copyWith(now, {.status = RecordingStatus::stopped, .failureMessage = std::nullopt})
// (The explicit "= {}" keeps GCC from warning about every member a caller leaves out.)
struct RecordingManifestChanges {
    std::optional<RecordingStatus> status = {};
    std::optional<std::int64_t> totalDurationMs = {};
    std::optional<std::int64_t> totalBytes = {};
    Change<Timestamp> stoppedAt = {};
    Change<std::string> chapterId = {};
    Change<Timestamp> lastSealedAt = {};
    Change<std::string> assembledFilePath = {};
    Change<std::int64_t> assembledByteLength = {};
    Change<std::string> assembledSha256 = {};
    Change<std::string> failureMessage = {};
};

} // namespace quillmark
