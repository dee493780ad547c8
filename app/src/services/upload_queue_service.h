#pragma once
// Turns a stopped recording into a chapter: assemble, presign, PUT, create the chapter. The
// recording's stored status is kept truthful at every step, so a crash or a lost connection
// leaves a row the next attempt picks up. The queue itself is the database.

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "engine/errors.h"
#include "models/auth_session.h"
#include "models/recording_manifest.h"
#include "models/recording_status.h"
#include "services/quillmark_api_client.h"
#include "services/recording_assembly_service.h"

namespace quillmark {

class RecordingDatabase;
class TelemetryService;

// Category sent with upload telemetry for a client error that fits no other kind.
inline constexpr const char *kUnknownHttpClientErrorCategory = "unknown_qnetwork_error";

// A second upload of a recording that is uploading already. Nothing is stored for it.
class UploadAlreadyRunningError : public Error {
public:
    UploadAlreadyRunningError();
    ~UploadAlreadyRunningError() override;
};

// The backend's chapter status as a recording status.
RecordingStatus recordingStatusForChapterStatus(const std::string &chapterStatus);

// Called with (recording id, bytes sent, bytes in all) while a recording's audio goes out.
using UploadProgress = std::function<void(const std::string &, qint64, qint64)>;

class UploadQueueService {
public:
    UploadQueueService(RecordingDatabase &database, const QuillmarkApiClient &apiClient,
                       RecordingAssemblyService &assemblyService, TelemetryService &telemetry,
                       const Clock &clock = Clock::system());

    // Uploads every recording waiting for upload, oldest first, one at a time. The first
    // failure ends the pass and reaches the caller; the rest wait for the next pass. A
    // recording that is uploading already, or that stopped waiting meanwhile, is skipped.
    QCoro::Task<std::vector<RecordingManifest>> processQueued(AuthSession session, UploadProgress progress = {});
    // One recording; completes with it as stored at the end. A failure is stored on the
    // recording, then passed on. UploadAlreadyRunningError when it is in an upload already.
    QCoro::Task<RecordingManifest> processRecording(RecordingManifest manifest, AuthSession session,
                                                    UploadProgress progress = {});
    // Those of `recordings` left `uploading` by a process that ended mid-upload go back to the
    // queue. Only safe while no upload runs (at start-up). Returns how many.
    QCoro::Task<int> requeueInterruptedUploads(std::vector<RecordingManifest> recordings);
    // Start-up: removes the local audio of recordings that became chapters but whose clean-up
    // never ran (the process ended right after the chapter was made), as the upload would have.
    // Only the folders left in recordings/ are looked up.
    QCoro::Task<> removeAudioOfUploadedRecordings();

    bool isUploading(const std::string &recordingId) const { return inFlight_.count(recordingId) > 0; }

    // The chapter, and the telemetry of its creation, sent once the chapter is stored.
    struct CreatedChapter {
        FinalizedRecording chapter;
        DirectUploadTelemetry finalizeReport;
    };
    QCoro::Task<CreatedChapter> uploadFinalAudio(PreparedFinalAudio audio, RecordingManifest manifest,
                                                     AuthSession session, UploadProgress progress = {});

    static bool isTransientNetworkError(std::exception_ptr error);
    static std::string describeFailure(std::exception_ptr error);
    static std::string uploadErrorCategory(std::exception_ptr error);
    static std::string safeUploadErrorMessage(std::exception_ptr error);
    static std::string fallbackUploadFileName(const RecordingManifest &manifest);

private:
    QCoro::Task<RecordingManifest> runUpload(RecordingManifest manifest, AuthSession session,
                                             UploadProgress progress);
    QCoro::Task<RecordingManifest> store(RecordingManifest manifest);
    QCoro::Task<> report(DirectUploadTelemetry report, AuthSession session);
    QCoro::Task<RecordingManifest> finishAfterChapter(RecordingManifest current, std::vector<RecordingSegment> segments,
                                                      CreatedChapter created, AuthSession session);

    RecordingDatabase &database_;
    const QuillmarkApiClient &apiClient_;
    RecordingAssemblyService &assemblyService_;
    TelemetryService &telemetry_;
    const Clock &clock_;
    // Ids of the recordings in an upload now: one recording is never uploaded twice at once.
    std::set<std::string> inFlight_;
};

} // namespace quillmark
