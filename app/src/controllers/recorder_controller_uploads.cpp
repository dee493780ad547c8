// Upload hand-off and background uploads, recovery after a crash, the queue tick, chapter
// status polling, removal of local recordings, and the links to a chapter and the diagnostics.

#include "controllers/recorder_controller.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>

#include "controllers/recorder_controller_internal.h"
#include "core/app_paths.h"
#include "core/background.h"
#include "core/detached.h"
#include "core/file_hash.h"
#include "core/http_errors.h"
#include "core/logging.h"
#include "core/mp4_duration.h"
#include "services/app_bridge.h"
#include "services/recording_database.h"
#include "services/telemetry_service.h"
#include "services/windows_recorder_fallback.h"

namespace quillmark {

using namespace controller_detail;

namespace {

constexpr const char *kRecoveredFailure = "Recovered after the app closed before upload could start.";
constexpr const char *kSavedLocally =
    "Recording saved locally. Upload will resume when your internet connection is back.";
constexpr const char *kChapterFailed = "Quillmark could not finish processing this chapter.";

// The one file a take is captured into, in the recording's folder.
constexpr const char *kCaptureFileName = "000000.m4a";

// The capture file of a take that was never sealed (the process died while it was recorded),
// described as the seal at stop would have: nullopt when it is missing, empty, unreadable or
// holds no audio. Reading a long take and hashing it run on a worker thread.
QCoro::Task<std::optional<RecordingSegment>> salvageCaptureFile(RecordingManifest recording, Timestamp now) {
    struct Found {
        std::int64_t byteLength;
        std::int64_t durationMs;
        std::string sha256;
    };
    const QString path =
        QDir(WindowsRecorderFallback::recordingDirectory(recording.id)).filePath(QLatin1String(kCaptureFileName));
    std::optional<Found> found;
    try {
        auto described = runInBackground([path]() -> std::optional<Found> {
            const QFileInfo info(path);
            if (!info.isFile() || info.size() <= 0) return std::nullopt;
            const std::optional<Mp4AudioExtent> extent = mp4AudioExtentOfFile(path);
            if (!extent || extent->durationMs <= 0) return std::nullopt;
            // A fragment cut off by a killed process or a full disk is not counted; left at the
            // end it would make players read more (or nothing) than the row says.
            if (extent->completeBytes < std::uint64_t(info.size())) {
                if (!QFile::resize(path, qint64(extent->completeBytes)))
                    throw std::runtime_error("cannot cut the incomplete end off " +
                                             path.toStdString());
                qCInfo(lcUpload) << "cut" << info.size() - qint64(extent->completeBytes)
                                 << "bytes of an incomplete fragment off a capture file";
            }
            return Found{qint64(extent->completeBytes), extent->durationMs, sha256OfFile(path)};
        });
        found = co_await std::move(described);
    } catch (const std::exception &e) {
        qCWarning(lcUpload).noquote() << "Cannot read the capture file of an interrupted recording:" << e.what();
    }
    if (!found) co_return std::nullopt;
    co_return RecordingSegment{
        .recordingId = recording.id,
        .index = 0,
        .filePath = QFileInfo(path).absoluteFilePath().toStdString(),
        .durationMs = found->durationMs,
        .byteLength = found->byteLength,
        .sha256 = found->sha256,
        .codec = "aac-lc",
        .sampleRate = 48000,
        .channelCount = recording.captureMode == CaptureMode::micPlusAppAudio ? 2 : 1,
        .sealedAt = now,
    };
}

bool isNotFound(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpRequestError &e) {
        return e.statusCode() == 404;
    } catch (...) {
        return false;
    }
}

// Opens the diagnostics folder through its file URI (ending in "/"). The folder is not created.
QCoro::Task<> openFolderOf(TelemetryService &telemetry, AppBridge &bridge) {
    auto folder = telemetry.diagnosticsDirectoryPath();
    const QString path = co_await std::move(folder);
    QString uri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    if (!uri.endsWith(QLatin1Char('/'))) uri += QLatin1Char('/');
    auto open = bridge.openExternalUrl(uri.toStdString());
    co_await std::move(open);
}

// One path segment of a web-app link: an id can never step into another path.
QString pathSegment(const std::string &text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(text)));
}

} // namespace

QCoro::Task<> RecorderController::recoverInterruptedRecordings() {
    // Only the statuses a previous run leaves behind: the full list is read once, after this.
    // A take stopped with Done and left awaiting the choice stays so: queueing it would upload
    // what the user may have meant to discard. Takes sealed on the way out (Stop and Quit, the
    // session's end) were queued when sealed.
    auto load = database_.getRecordingsWithStatus(
        {RecordingStatus::recording, RecordingStatus::paused, RecordingStatus::interrupted,
         RecordingStatus::uploading});
    const std::vector<RecordingManifest> recordings = co_await std::move(load);
    int recovered = 0;
    for (const auto &recording : recordings) {
        const bool cutShort = isStillBeingCaptured(recording.status);
        if (!cutShort) continue;
        auto loadSegments = database_.segmentsForRecording(recording.id);
        const auto segments = co_await std::move(loadSegments);
        RecordingManifest toQueue = recording;
        if (segments.empty() && cutShort) {
            // The process died before the seal. The fragmented capture file keeps all but about
            // the last second: described from the file itself, it is kept.
            auto salvage = salvageCaptureFile(recording, clock_.now());
            const std::optional<RecordingSegment> segment = co_await std::move(salvage);
            if (!segment) {
                // Nothing usable to upload. Its folder is left as it is.
                auto removed = database_.deleteRecording(recording.id);
                co_await std::move(removed);
                continue;
            }
            auto add = database_.addSegment(*segment);
            co_await std::move(add);
            toQueue = recording.copyWith(segment->sealedAt, {.totalDurationMs = segment->durationMs,
                                                             .totalBytes = segment->byteLength,
                                                             .lastSealedAt = segment->sealedAt});
        } else if (segments.empty()) {
            continue; // stopped without audio: nothing to upload, left as it is
        }
        const Timestamp now = clock_.now();
        auto stored = database_.upsertRecording(toQueue.copyWith(
            now, {.status = RecordingStatus::uploadQueued, .stoppedAt = now, .failureMessage = kRecoveredFailure}));
        co_await std::move(stored);
        ++recovered;
    }
    // A process that ended right after its chapter was made never removed the local audio.
    {
        auto removed = uploadQueue_.removeAudioOfUploadedRecordings();
        co_await std::move(removed);
    }
    // A process that ended during an upload left its recording `uploading`, a status no pass
    // picks up. No upload can be running yet, so it goes back to the queue.
    auto requeue = uploadQueue_.requeueInterruptedUploads(recordings);
    co_await std::move(requeue);

    if (recovered == 1) {
        statusMessage_ = "Recovered 1 local recording after an interrupted session.";
    } else if (recovered > 1) {
        statusMessage_ = "Recovered " + std::to_string(recovered) + " local recordings after interrupted sessions.";
    }
}

QCoro::Task<> RecorderController::recoverOrSayWhy() {
    std::exception_ptr failure;
    try {
        auto recover = recoverInterruptedRecordings();
        co_await std::move(recover);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // What it could not do stays as it was, for the next start: no row is lost by it.
    qCWarning(lcCore).noquote() << "recovery of earlier recordings did not finish:"
                                << QString::fromStdString(describeException(failure));
    errorMessage_ = describeError(failure);
}

QCoro::Task<bool> RecorderController::holdUploaderRole() {
    if (uploaderRole_.held()) co_return true;
    if (!uploaderRole_.take()) co_return false;
    // Taken over from a window that quit or died, or first taken by a window that left start-up
    // recovery to another: what that window was sending goes back to the queue.
    if (uploaderRoleTried_ || anotherInstanceRuns_) {
        auto load = database_.getRecordingsWithStatus({RecordingStatus::uploading});
        const std::vector<RecordingManifest> left = co_await std::move(load);
        auto requeue = uploadQueue_.requeueInterruptedUploads(left);
        co_await std::move(requeue);
    }
    co_return true;
}

QCoro::Task<> RecorderController::resumeQueuedUploads() {
    // One process uploads: the window that holds the uploader role sends the queue.
    if (!session_) co_return;
    auto role = holdUploaderRole();
    if (!(co_await std::move(role))) co_return;
    const AuthSession session = *session_;
    const std::uint64_t epoch = sessionEpoch_;
    auto load = database_.getRecordingsForUpload();
    const std::size_t waiting = (co_await std::move(load)).size();
    if (waiting == 0) co_return;

    std::exception_ptr failure;
    queuePassRunning_ = true;
    notifyListeners();
    // A second pass only after the session was renewed (the access token expired meanwhile).
    for (AuthSession used = session;;) {
        failure = nullptr;
        try {
            auto pass = uploadQueue_.processQueued(
                used, [this](const std::string &id, qint64 sent, qint64) { recordUploadProgress(id, sent); });
            co_await std::move(pass);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure || used.token != session.token) break;
        auto renew = renewSessionAfter(failure, used);
        if (!(co_await std::move(renew)) || signedOutSince(epoch)) break;
        used = *session_;
    }
    queuePassRunning_ = false;
    // A row shows progress only while its upload runs.
    std::erase_if(uploadProgress_,
                  [this](const auto &entry) { return !uploadQueue_.isUploading(entry.first); });
    auto recent = reloadRecentRecordings();
    co_await std::move(recent);
    if (!failure) {
        statusMessage_ = waiting == 1 ? std::string("Resumed 1 queued upload from a previous session.")
                                      : "Resumed " + std::to_string(waiting) + " queued uploads from previous sessions.";
    } else {
        // Signed out meanwhile (or because the session could not be renewed): the sign-in
        // message stands.
        if (!signedOutSince(epoch)) errorMessage_ = describeError(failure);
        statusMessage_ = waiting == 1 ? std::string("A saved recording is still waiting to upload.")
                                      : std::to_string(waiting) + " saved recordings are still waiting to upload.";
    }
}

QCoro::Task<> RecorderController::tickQueuedUploads() {
    if ((takeRowBehind_ || !unsavedSegments_.empty()) && !isBusy_) {
        try {
            auto stored = storeWhatIsBehind();
            co_await std::move(stored);
            auto shown = reloadAndNotify();
            co_await std::move(shown);
        } catch (const std::exception &e) {
            qCWarning(lcCore) << "the take's row is still not stored:" << e.what();
        }
    }
    // A pass from an earlier tick may still be uploading a long recording; one pass at a time.
    if (isBusy_ || !session_ || queuePassRunning_) co_return;
    try {
        // The role passes on within a tick when the window that held it quit or died.
        auto role = holdUploaderRole();
        if (!(co_await std::move(role)) || activeRecording_) co_return;
        auto load = database_.getRecordingsForUpload();
        const bool anyWaiting = !(co_await std::move(load)).empty();
        if (!anyWaiting) co_return;
        auto resume = resumeQueuedUploads();
        co_await std::move(resume);
        notifyListeners();
    } catch (const std::exception &e) {
        qCWarning(lcCore) << "queued upload pass failed:" << e.what();
    }
}

QCoro::Task<> RecorderController::uploadStoppedRecording() {
    if (!activeRecording_ || activeRecording_->status != RecordingStatus::stopped) co_return;
    if (!session_) {
        errorMessage_ = "Sign in again before uploading.";
        notifyListeners();
        co_return;
    }
    auto run = whileBusy([this, session = *session_] { return queueStoppedRecording(session); });
    const std::exception_ptr failure = (co_await std::move(run)).failure;
    if (failure) errorMessage_ = describeError(failure);
    isBusy_ = false;
    notifyListeners();
}

QCoro::Task<> RecorderController::queueStoppedRecording(AuthSession session) {
    // A take whose seal a full disk kept from the database is stored first, or stays to choose.
    auto behind = storeWhatIsBehind();
    co_await std::move(behind);
    // The campaign is the one stored when recording began, not the one selected now.
    const RecordingManifest queued = activeRecording_->copyWith(
        clock_.now(), {.status = RecordingStatus::uploadQueued, .failureMessage = std::nullopt});
    auto stored = database_.upsertRecording(queued);
    co_await std::move(stored);
    activeRecording_.reset();
    auto recent = reloadRecentRecordings();
    co_await std::move(recent);
    statusMessage_ = "Upload started. Safe to close the app now.";
    notifyListeners();
    startBackgroundUpload(std::move(session), queued);
}

QCoro::Task<> RecorderController::uploadRecordingInBackground(AuthSession session, RecordingManifest manifest) {
    const std::uint64_t epoch = sessionEpoch_;
    std::exception_ptr failure;
    RecordingManifest result;
    for (int attempt = 0; attempt < 2; ++attempt) {
        failure = nullptr;
        try {
            auto upload = uploadQueue_.processRecording(
                manifest, session,
                [this](const std::string &id, qint64 sent, qint64) { recordUploadProgress(id, sent); });
            result = co_await std::move(upload);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure || attempt > 0) break;
        // An expired access token: renewed once, then the upload goes on from what it stored.
        auto renew = renewSessionAfter(failure, session);
        if (!(co_await std::move(renew)) || signedOutSince(epoch)) break;
        session = *session_;
        auto reload = database_.getRecordingsForUpload();
        const std::vector<RecordingManifest> waiting = co_await std::move(reload);
        const auto stored = std::find_if(waiting.begin(), waiting.end(),
                                         [&manifest](const RecordingManifest &r) { return r.id == manifest.id; });
        if (stored == waiting.end()) break;
        manifest = *stored;
    }
    if (!uploadQueue_.isUploading(manifest.id)) uploadProgress_.erase(manifest.id);
    auto recent = reloadRecentRecordings();
    co_await std::move(recent);
    if (!failure) {
        statusMessage_ = result.status == RecordingStatus::complete
                             ? "Upload finished. Your chapter is ready in Quillmark."
                             : "Upload finished. Quillmark is processing your chapter in the background.";
    } else {
        const bool waiting = std::any_of(recentRecordings_.begin(), recentRecordings_.end(), [&](const auto &r) {
            return r.id == manifest.id && r.status == RecordingStatus::waitingForNetwork;
        });
        if (waiting) {
            statusMessage_ = kSavedLocally;
            // Its return is what the upload waits for now (the watch may not run yet).
            networkWatch_.start();
        } else if (!signedOutSince(epoch)) {
            errorMessage_ = describeError(failure);
        }
    }
    // Someone who started an upload and went on with other work learns how it ended.
    if (!failure) {
        notifier_.notifyInBackground(QStringLiteral("Upload finished"), QString::fromStdString(*statusMessage_));
    } else {
        notifier_.notifyInBackground(QStringLiteral("Upload not finished"),
                                     QStringLiteral("Quillmark Recorder will try again. Open it to see why."));
    }
    notifyListeners();
}

void RecorderController::startBackgroundUpload(AuthSession session, RecordingManifest manifest) {
    if (!uploaderRole_.held()) {
        // Two processes uploading side by side could send one recording twice; the queue is
        // shared, so the window that holds the uploader role sends it on its next pass (or this
        // one does, once it holds the role).
        statusMessage_ = "Upload queued. Another open Quillmark Recorder window sends it.";
        notifyListeners();
        return;
    }
    ++backgroundUploads_;
    launch(countedBackgroundUpload(std::move(session), std::move(manifest)), "background upload");
    notifyListeners();
}

QCoro::Task<> RecorderController::countedBackgroundUpload(AuthSession session, RecordingManifest manifest) {
    std::exception_ptr failure;
    try {
        auto upload = uploadRecordingInBackground(std::move(session), std::move(manifest));
        co_await std::move(upload);
    } catch (...) {
        failure = std::current_exception();
    }
    if (--backgroundUploads_ == 0 && backgroundUploadsIdle_) {
        backgroundUploadsIdle_->open();
        backgroundUploadsIdle_.reset();
    }
    notifyListeners(); // the sleep inhibitor may go now
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> RecorderController::backgroundUploadsDrained() {
    if (backgroundUploads_ == 0) co_return;
    if (!backgroundUploadsIdle_) backgroundUploadsIdle_.emplace();
    co_await backgroundUploadsIdle_->wait();
}

void RecorderController::recordUploadProgress(const std::string &recordingId, qint64 sent) {
    uploadProgress_[recordingId] = sent;
    notifyListeners();
}

std::optional<qint64> RecorderController::uploadBytesSent(const std::string &recordingId) const {
    const auto found = uploadProgress_.find(recordingId);
    if (found == uploadProgress_.end()) return std::nullopt;
    return found->second;
}

QCoro::Task<> RecorderController::retryUpload(RecordingManifest manifest) {
    if (!session_) {
        errorMessage_ = "Sign in again before retrying uploads.";
        notifyListeners();
        co_return;
    }
    errorMessage_.reset();
    statusMessage_ = "Retrying upload for the saved recording.";
    if (manifest.status == RecordingStatus::stopped) {
        // A take that waited for the choice: the user chose to upload it.
        manifest = manifest.copyWith(clock_.now(), {.status = RecordingStatus::uploadQueued});
        auto stored = database_.upsertRecording(manifest);
        co_await std::move(stored);
        statusMessage_ = "Upload started. Safe to close the app now.";
    }
    notifyListeners();
    startBackgroundUpload(*session_, std::move(manifest));
}

QCoro::Task<> RecorderController::deleteRecording(RecordingManifest manifest) {
    if (activeRecording_ && activeRecording_->id == manifest.id) {
        errorMessage_ = "Stop the active recording before deleting it.";
        notifyListeners();
        co_return;
    }
    // Removing the files under a running upload would let the upload store the row again.
    if (uploadQueue_.isUploading(manifest.id)) {
        errorMessage_ = "Wait for the upload to finish before removing this recording.";
        notifyListeners();
        co_return;
    }
    errorMessage_.reset();
    statusMessage_.reset();
    notifyListeners();

    auto loadSegments = database_.segmentsForRecording(manifest.id);
    const std::vector<RecordingSegment> segments = co_await std::move(loadSegments);
    auto removeFiles = RecordingAssemblyService::deleteLocalArtifacts(manifest, segments);
    co_await std::move(removeFiles);
    auto removed = database_.deleteRecording(manifest.id);
    co_await std::move(removed);
    auto recent = reloadRecentRecordings();
    co_await std::move(recent);
    statusMessage_ = buildRecordingDeleteSuccessMessage(manifest);
    notifyListeners();
}

QCoro::Task<> RecorderController::discardStoppedRecording() {
    if (!activeRecording_) co_return;
    const RecordingManifest discarded = *activeRecording_;
    const std::vector<RecordingSegment> notStored = std::exchange(unsavedSegments_, {});
    takeRowBehind_ = false;
    activeRecording_.reset();
    notifyListeners();
    if (!notStored.empty()) {
        auto removeFiles = RecordingAssemblyService::deleteLocalArtifacts(discarded, notStored);
        co_await std::move(removeFiles);
    }
    auto removed = deleteRecording(discarded);
    co_await std::move(removed);
}

QCoro::Task<> RecorderController::pollRemoteProcessingState() {
    if (!session_ || isBusy_ || pollRunning_) co_return;
    AuthSession session = *session_;
    const std::uint64_t epoch = sessionEpoch_;
    std::vector<RecordingManifest> tracked;
    for (const auto &recording : recentRecordings_) {
        if ((recording.status == RecordingStatus::processing || recording.status == RecordingStatus::complete) &&
            recording.chapterId && !recording.chapterId->empty()) {
            tracked.push_back(recording);
        }
    }
    pollRunning_ = true;
    bool anyChanged = false;
    bool renewed = false;
    for (std::size_t i = 0; i < tracked.size(); ++i) {
        const RecordingManifest &recording = tracked[i];
        std::exception_ptr failure;
        try {
            auto request = apiClient_.getChapter(recording.campaignId, *recording.chapterId, session);
            const ChapterStatusSnapshot chapter = co_await std::move(request);
            // A reply about another chapter says nothing about ours, and never makes this
            // recording another chapter.
            if (chapter.id != *recording.chapterId) {
                qCWarning(lcUpload) << "a chapter poll answered for another chapter; ignored";
                continue;
            }
            const RecordingStatus status = recordingStatusForChapterStatus(chapter.status);
            const std::optional<std::string> failureMessage =
                status == RecordingStatus::failedFatal ? std::optional<std::string>(kChapterFailed) : std::nullopt;
            if (status == recording.status && failureMessage == recording.failureMessage) continue;
            auto stored = database_.upsertRecording(recording.copyWith(
                clock_.now(), {.status = status, .failureMessage = failureMessage}));
            co_await std::move(stored);
            anyChanged = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && !renewed) {
            // An expired access token: renewed once, then this chapter is asked again.
            auto renew = renewSessionAfter(failure, session);
            if (co_await std::move(renew)) {
                renewed = true;
                if (signedOutSince(epoch)) break;
                session = *session_;
                --i;
                continue;
            }
        }
        if (signedOutSince(epoch)) break;
        if (failure && !isNotFound(failure)) errorMessage_ = describeError(failure);
    }
    pollRunning_ = false;
    if (anyChanged) {
        auto shown = reloadAndNotify();
        co_await std::move(shown);
    }
}

QCoro::Task<> RecorderController::openChapter(RecordingManifest manifest) {
    if (!quillmark::hasUploadedQuillmarkBackup(manifest)) co_return;
    const QString url = QString::fromStdString(webAppBaseUrl_) + QStringLiteral("/campaigns/") +
                        pathSegment(manifest.campaignId) + QStringLiteral("/chapters/") +
                        pathSegment(*manifest.chapterId);
    auto open = reportingFailure(appBridge_.openExternalUrl(url.toStdString()));
    co_await std::move(open);
}

QCoro::Task<> RecorderController::openDiagnosticsFolder() {
    auto open = reportingFailure(openFolderOf(telemetry_, appBridge_));
    co_await std::move(open);
}

// ---- QML entry points ----

const RecordingManifest *RecorderController::findRecording(const QString &recordingId) const {
    const std::string id = recordingId.toStdString();
    for (const auto &recording : recentRecordings_) {
        if (recording.id == id) return &recording;
    }
    return nullptr;
}

void RecorderController::requestUploadStoppedRecording() { launch(uploadStoppedRecording(), "upload"); }
void RecorderController::requestDiscardStoppedRecording() { launch(discardStoppedRecording(), "discard"); }
void RecorderController::requestRetryUpload(const QString &recordingId) {
    if (const auto *recording = findRecording(recordingId)) launch(retryUpload(*recording), "retry upload");
}
void RecorderController::requestDeleteRecording(const QString &recordingId) {
    if (const auto *recording = findRecording(recordingId)) launch(deleteRecording(*recording), "remove recording");
}
void RecorderController::requestOpenChapter(const QString &recordingId) {
    if (const auto *recording = findRecording(recordingId)) launch(openChapter(*recording), "open chapter");
}
void RecorderController::requestOpenDiagnosticsFolder() { launch(openDiagnosticsFolder(), "open diagnostics"); }
void RecorderController::requestRemainingRecordings() { launch(loadRemainingRecordings(), "read recordings"); }

QVariantMap RecorderController::recordingDeleteCopy(const QString &recordingId) const {
    const auto *recording = findRecording(recordingId);
    if (recording == nullptr) return {};
    const RecordingDeleteCopy copy = buildRecordingDeleteCopy(*recording);
    return {{QStringLiteral("actionLabel"), QString::fromStdString(copy.actionLabel)},
            {QStringLiteral("title"), QString::fromStdString(copy.title)},
            {QStringLiteral("body"), QString::fromStdString(copy.body)},
            {QStringLiteral("confirmLabel"), QString::fromStdString(copy.confirmLabel)}};
}

bool RecorderController::hasUploadedQuillmarkBackup(const QString &recordingId) const {
    const auto *recording = findRecording(recordingId);
    return recording != nullptr && quillmark::hasUploadedQuillmarkBackup(*recording);
}

QVariantMap RecorderController::uploadProgressMap() const {
    QVariantMap map;
    for (const auto &[id, sent] : uploadProgress_) map.insert(QString::fromStdString(id), sent);
    return map;
}

} // namespace quillmark
