#pragma once
// Turns a recording's sealed segments into the one file that is uploaded, and removes the
// local audio once the upload is safe on the service.

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "models/recording_manifest.h"
#include "models/recording_segment.h"

namespace quillmark {

class NativeRecorderBridge;

struct PreparedFinalAudio {
    std::string filePath;
    std::int64_t byteLength = 0;
    std::string sha256; // 64 lower-case hex digits
    std::string mimeType;
    bool operator==(const PreparedFinalAudio &) const = default;
};

class RecordingAssemblyService {
public:
    static constexpr const char *kAssembledFileName = "assembled.m4a";
    static constexpr const char *kMimeType = "audio/mp4";

    explicit RecordingAssemblyService(NativeRecorderBridge &recorderBridge) : recorderBridge_(recorderBridge) {}

    // Reuses an assembled file that an earlier attempt left, trusting its stored length and
    // hash; otherwise assembles "assembled.m4a" beside the first segment and hashes it.
    // No segments: StateError.
    QCoro::Task<PreparedFinalAudio> prepareFinalAudio(RecordingManifest manifest,
                                                      std::vector<RecordingSegment> segments);
    // Deletes the segment files, the assembled file and the recording's folder once it is
    // empty. Stops at the first failure; what was deleted stays deleted.
    static QCoro::Task<> deleteLocalArtifacts(RecordingManifest manifest, std::vector<RecordingSegment> segments);
    static QCoro::Task<std::string> computeSha256(QString file);

private:
    NativeRecorderBridge &recorderBridge_;
};

} // namespace quillmark
