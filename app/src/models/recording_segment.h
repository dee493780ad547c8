#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/timestamp.h"

namespace quillmark {

// One sealed audio file of a recording; (recordingId, index) identifies it.
struct RecordingSegment {
    std::string recordingId = {};
    std::int64_t index = 0;    // from 0 within the recording
    std::string filePath = {}; // absolute
    std::int64_t durationMs = 0;
    std::int64_t byteLength = 0;
    std::string sha256 = {}; // 64 lower-case hex digits
    std::string codec = {};
    std::int64_t sampleRate = 0;
    std::int64_t channelCount = 0;
    Timestamp sealedAt{};
    // Kept for the stored layout; nothing sets them yet.
    std::optional<Timestamp> uploadedAt = {};
    std::optional<Timestamp> verifiedAt = {};

    friend bool operator==(const RecordingSegment &, const RecordingSegment &) = default;
};

} // namespace quillmark
