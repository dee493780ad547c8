/*
 * Turns stopped recordings into chapters. processQueued rereads the rows waiting for upload and
 * sends each through processRecording, which marks the id in inFlight_ and runs runUpload.
 * runUpload stores the recording's status before each step, then calls uploadFinalAudio to
 * presign, PUT and create the chapter, with a telemetry report per stage. After that,
 * finishAfterChapter does best-effort reporting, local clean-up and logging. On failure, runUpload
 * classifies the error, stores waitingForNetwork or failedRecoverable with a message, logs an
 * event and rethrows. Static helpers turn exceptions into telemetry fields and user text, and two
 * start-up methods requeue stale rows and remove leftover audio.
 */
#include "services/upload_queue_service.h"

#include <QDateTime>
#include <QDir>

#include "core/app_paths.h"
#include "core/detached.h"
#include "core/http_errors.h"
#include "core/logging.h"
#include "core/user_text.h"
#include "services/recording_database.h"
#include "services/telemetry_service.h"

namespace quillmark {

namespace {

// Stored as the failure message for every transient network error, in place of the error's own
// text.
constexpr const char *kSavedLocally = "Recording saved locally. Upload will resume when your internet connection is back.";

// Removes the recording from the in-flight set when its upload ends, however it ends.
class InFlightMark {
public:
    // Inserting here and erasing in the destructor ties the id to the lifetime of
    // processRecording's frame: it leaves inFlight_ on return, on exception and on frame
    // destruction. The id must not already be present, which processRecording checks first.
    InFlightMark(std::set<std::string> &set, std::string id) : set_(set), id_(std::move(id)) { set_.insert(id_); }
    ~InFlightMark() { set_.erase(id_); }
    // A copy would erase the id when the first of the two ends, while the other still counts on
    // it.
    InFlightMark(const InFlightMark &) = delete;
    InFlightMark &operator=(const InFlightMark &) = delete;

private:
    std::set<std::string> &set_;
    std::string id_;
};

// Names of our error types as the backend's upload telemetry knows them.
std::string errorTypeName(std::exception_ptr error) {
    // The first matching handler wins. Any other std::exception gives "Exception", and a non-std
    // throw gives "Object".
    try {
        std::rethrow_exception(error);
    } catch (const HttpRequestError &) {
        return "HttpRequestError";
    } catch (const SocketException &) {
        return "SocketException";
    } catch (const FileSystemError &) {
        return "FileSystemException";
    } catch (const StateError &) {
        return "StateError";
    } catch (const FormatError &) {
        return "FormatException";
    } catch (const TypeError &) {
        return "TypeError";
    } catch (const ArgumentError &) {
        return "ArgumentError";
    } catch (const UnsupportedError &) {
        return "UnsupportedError";
    } catch (const HttpException &) {
        return "HttpException";
    } catch (const DatabaseError &) {
        return "DatabaseException";
    } catch (const Error &) {
        return "Error";
    } catch (const std::exception &) {
        return "Exception";
    } catch (...) {
        return "Object";
    }
}

// A copy, taken inside the handler: after rethrow_exception the object caught may be a
// temporary copy (some toolchains make one), so no pointer to it may outlive the catch.
template <typename E>
std::optional<E> as(std::exception_ptr error) {
    // A derived error is copied as E (sliced), which is enough for the accessors used here. Any
    // other error gives nullopt.
    try {
        std::rethrow_exception(error);
    } catch (const E &e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

// Truncates toward zero, so 1.9 ms gives 1. The result is negative if `to` precedes `from`.
std::int64_t millisecondsBetween(Timestamp from, Timestamp to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

} // namespace

UploadAlreadyRunningError::UploadAlreadyRunningError() : Error("This recording is uploading already.") {}
UploadAlreadyRunningError::~UploadAlreadyRunningError() = default;

// Two backend states mean complete and two mean failedFatal. Any other string, including an empty
// or unknown one such as "PROCESSING", means processing.
RecordingStatus recordingStatusForChapterStatus(const std::string &chapterStatus) {
    if (chapterStatus == "COMPLETED" || chapterStatus == "AWAITING_VOICE_SETUP") return RecordingStatus::complete;
    if (chapterStatus == "FAILED" || chapterStatus == "OVER_LIMIT") return RecordingStatus::failedFatal;
    return RecordingStatus::processing;
}

// Holds references only, so every collaborator must outlive the service.
UploadQueueService::UploadQueueService(RecordingDatabase &database, const QuillmarkApiClient &apiClient,
                                       RecordingAssemblyService &assemblyService, TelemetryService &telemetry,
                                       const Clock &clock)
    : database_(database), apiClient_(apiClient), assemblyService_(assemblyService), telemetry_(telemetry),
      clock_(clock) {}

QCoro::Task<std::vector<RecordingManifest>> UploadQueueService::processQueued(AuthSession session,
                                                                              UploadProgress progress) {
    std::vector<RecordingManifest> updated;
    // Ids handled in this pass: a row still listed after its upload ended is not taken again,
    // which keeps the loop finite.
    std::set<std::string> attempted;
    for (;;) {
        // Read again before each recording: an upload running beside this pass may have
        // finished one of them meanwhile, and it must not be uploaded a second time.
        auto load = database_.getRecordingsForUpload();
        const std::vector<RecordingManifest> waiting = co_await std::move(load);
        // Points into `waiting`, which lives only for this iteration; processRecording takes its
        // own copy of the manifest.
        const RecordingManifest *next = nullptr;
        for (const auto &recording : waiting) {
            // Rows already in an upload started by a direct processRecording call are passed over,
            // not waited for.
            if (!attempted.count(recording.id) && !isUploading(recording.id)) {
                next = &recording;
                break;
            }
        }
        // Ends when every listed row has been attempted or is in flight. An empty queue gives an
        // empty result.
        if (next == nullptr) break;
        attempted.insert(next->id);
        // A failed upload is rethrown after being stored, so the pass ends there and the rows
        // after it wait for the next pass.
        auto one = processRecording(*next, session, progress);
        updated.push_back(co_await std::move(one));
    }
    co_return updated;
}

QCoro::Task<RecordingManifest> UploadQueueService::processRecording(RecordingManifest manifest, AuthSession session,
                                                                    UploadProgress progress) {
    // Checked before the mark is made, so the rejected call neither stores anything nor removes
    // the running upload's id.
    if (isUploading(manifest.id)) throw UploadAlreadyRunningError();
    InFlightMark mark(inFlight_, manifest.id);
    auto upload = runUpload(std::move(manifest), std::move(session), std::move(progress));
    // Awaited here rather than handed back, so the mark lives until the upload has finished.
    co_return co_await std::move(upload);
}

QCoro::Task<RecordingManifest> UploadQueueService::runUpload(RecordingManifest manifest, AuthSession session,
                                                             UploadProgress progress) {
    // Clears any earlier failure message. A failure of this first store is not caught below: it
    // reaches the caller with the row unchanged and no event logged.
    RecordingManifest current = manifest.copyWith(
        clock_.now(), {.status = RecordingStatus::preparingUpload, .failureMessage = std::nullopt});
    {
        auto first = store(current);
        co_await std::move(first);
    }

    // Captured and handled after the try block, because co_await may not appear inside a catch
    // handler.
    std::exception_ptr failure;
    try {
        auto loadSegments = database_.segmentsForRecording(current.id);
        const std::vector<RecordingSegment> segments = co_await std::move(loadSegments);
        auto prepare = assemblyService_.prepareFinalAudio(current, segments);
        const PreparedFinalAudio audio = co_await std::move(prepare);

        // The assembled file's path, size and digest are stored before the status becomes
        // uploading, as a separate upsert.
        current = current.copyWith(clock_.now(), {.assembledFilePath = audio.filePath,
                                                  .assembledByteLength = audio.byteLength,
                                                  .assembledSha256 = audio.sha256});
        auto prepared = store(current);
        current = co_await std::move(prepared);
        current = current.copyWith(clock_.now(), {.status = RecordingStatus::uploading});
        auto uploading = store(current);
        current = co_await std::move(uploading);

        // Takes the manifest as the caller passed it; its id, campaign and start time give the
        // file name, target campaign and chapter key.
        auto upload = uploadFinalAudio(audio, manifest, session, progress);
        const CreatedChapter created = co_await std::move(upload);
        const FinalizedRecording &chapter = created.chapter;

        // The chapter exists: stored before anything else can fail, so no later step turns it
        // into a failed upload or a second chapter.
        current = current.copyWith(clock_.now(), {.status = recordingStatusForChapterStatus(chapter.chapterStatus),
                                                  .chapterId = chapter.chapterId,
                                                  .failureMessage = std::nullopt});
        auto stored = store(current);
        current = co_await std::move(stored);
        auto finished = finishAfterChapter(current, segments, created, session);
        // finishAfterChapter catches its own std::exception failures, so after the chapter is
        // stored this return is normally taken and the failure path below is skipped.
        co_return co_await std::move(finished);
    } catch (...) {
        // Catches every throw, including non-std ones. The failure status is applied to the last
        // `current`, which keeps any assembly fields already stored.
        failure = std::current_exception();
    }

    // For example, a connection timeout stores waitingForNetwork with the saved-locally text,
    // while an HTTP 500 stores failedRecoverable with "...HTTP 500.".
    const bool transient = isTransientNetworkError(failure);
    const std::string message = describeFailure(failure);
    current = current.copyWith(clock_.now(), {.status = transient ? RecordingStatus::waitingForNetwork
                                                                  : RecordingStatus::failedRecoverable,
                                              .failureMessage = message});
    auto stored = store(current);
    co_await std::move(stored); // a database failure here replaces the upload's error
    // The telemetry failure is only logged, so the upload's own error is the one rethrown below.
    try {
        auto logged = telemetry_.track(transient ? TelemetryEvent::uploadRetried : TelemetryEvent::uploadFailedTerminal,
                                       {{"recordingId", current.id}, {"error", message}});
        co_await std::move(logged);
    } catch (const std::exception &e) {
        qCWarning(lcTelemetry) << "diagnostics event not written:" << e.what();
    }
    std::rethrow_exception(failure);
}

QCoro::Task<RecordingManifest> UploadQueueService::finishAfterChapter(RecordingManifest current,
                                                                      std::vector<RecordingSegment> segments,
                                                                      CreatedChapter created, AuthSession session) {
    // Bookkeeping once the chapter exists: a failure here is logged, and the recording stays
    // the chapter it became.
    try {
        // The finalize report built in uploadFinalAudio is sent only now, after the chapter is
        // stored.
        auto sent = report(created.finalizeReport, session);
        co_await std::move(sent);
    } catch (const std::exception &e) {
        qCWarning(lcUpload) << "upload telemetry not sent:" << e.what();
    }
    try {
        // The files are deleted before the fields are cleared. If deletion throws, the row keeps
        // its paths. If the store throws, `current` keeps them too, so the result still matches
        // the stored row.
        auto cleanUp = RecordingAssemblyService::deleteLocalArtifacts(current, segments);
        co_await std::move(cleanUp);
        auto cleaned = store(current.copyWith(clock_.now(), {.assembledFilePath = std::nullopt,
                                                             .assembledByteLength = std::nullopt,
                                                             .assembledSha256 = std::nullopt}));
        current = co_await std::move(cleaned);
    } catch (const std::exception &e) {
        qCWarning(lcUpload) << "local audio of an uploaded recording not removed:" << e.what();
    }
    try {
        auto logged = telemetry_.track(TelemetryEvent::uploadCompleted,
                                       {{"recordingId", current.id},
                                        {"chapterId", created.chapter.chapterId},
                                        {"chapterStatus", created.chapter.chapterStatus}});
        co_await std::move(logged);
    } catch (const std::exception &e) {
        qCWarning(lcTelemetry) << "diagnostics event not written:" << e.what();
    }
    co_return current;
}

// Returns the manifest it wrote, so callers can write `current = co_await store(...)`. An upsert
// failure propagates unchanged.
QCoro::Task<RecordingManifest> UploadQueueService::store(RecordingManifest manifest) {
    auto upsert = database_.upsertRecording(manifest);
    co_await std::move(upsert);
    co_return manifest;
}

// Each requeued row gets its own store. A failed store ends the loop with earlier rows already
// changed. For example, three uploading rows with one in flight give 2.
QCoro::Task<int> UploadQueueService::requeueInterruptedUploads(std::vector<RecordingManifest> recordings) {
    int requeued = 0;
    for (const auto &recording : recordings) {
        if (recording.status != RecordingStatus::uploading || isUploading(recording.id)) continue;
        auto stored = store(recording.copyWith(clock_.now(), {.status = RecordingStatus::uploadQueued}));
        co_await std::move(stored);
        ++requeued;
    }
    co_return requeued;
}

QCoro::Task<> UploadQueueService::removeAudioOfUploadedRecordings() {
    // Each folder name is taken as a recording id.
    const QDir recordingsFolder(appSupportDirectory() + QStringLiteral("/recordings"));
    for (const QString &name : recordingsFolder.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        auto find = database_.getRecording(name.toStdString());
        const std::optional<RecordingManifest> owner = co_await std::move(find);
        // Folders without a row, and recordings not yet processing or complete, keep their audio.
        if (!owner || (owner->status != RecordingStatus::processing &&
                       owner->status != RecordingStatus::complete))
            continue;
        // Outside the try, so a database error here ends the whole sweep.
        auto loadSegments = database_.segmentsForRecording(owner->id);
        const std::vector<RecordingSegment> segments = co_await std::move(loadSegments);
        // Deletion failures are logged, and the sweep moves on to the next folder.
        try {
            auto cleanUp = RecordingAssemblyService::deleteLocalArtifacts(*owner, segments);
            co_await std::move(cleanUp);
        } catch (const std::exception &e) {
            qCWarning(lcUpload) << "local audio of an uploaded recording not removed:" << e.what();
        }
    }
}

QCoro::Task<UploadQueueService::CreatedChapter> UploadQueueService::uploadFinalAudio(PreparedFinalAudio audio,
                                                                     RecordingManifest manifest, AuthSession session,
                                                                     UploadProgress progress) {
    const std::string fileName = fallbackUploadFileName(manifest);
    const std::string campaignId = manifest.campaignId;
    // Every report's duration counts from here, so the presign time is included.
    const Timestamp start = clock_.now();
    // Builds one report. On failure it adds the category, the message and, for an
    // HttpRequestError, its status code. Captures locals by reference, which holds because every
    // call happens in this frame.
    const auto reportOf = [&](const char *stage, std::exception_ptr error) {
        DirectUploadTelemetry entry;
        entry.campaignId = campaignId;
        entry.fileName = fileName;
        entry.fileSize = audio.byteLength;
        entry.stage = stage;
        entry.status = error ? "failure" : "success";
        entry.uploadDurationMs = millisecondsBetween(start, clock_.now());
        if (error) {
            entry.errorCategory = uploadErrorCategory(error);
            if (const auto http = as<HttpRequestError>(error)) entry.statusCode = http->statusCode();
            entry.clientMessage = safeUploadErrorMessage(error);
        }
        return entry;
    };

    // A presign failure leaves at once, before any report is sent.
    auto presign = apiClient_.createPresignedAudioUpload(campaignId, fileName, audio.byteLength, session);
    const PresignedAudioUploadSession target = co_await std::move(presign);
    {
        // Report sends are not caught here, so a failed send ends the upload like any other error.
        auto sent = report(reportOf("create_url", nullptr), session);
        co_await std::move(sent);
    }

    std::exception_ptr failure;
    try {
        ProgressCallback onProgress;
        // Without a caller callback, the PUT gets an empty callback; otherwise each call is
        // prefixed with the recording id.
        if (progress) {
            onProgress = [progress, id = manifest.id](qint64 sent, qint64 total) { progress(id, sent, total); };
        }
        auto put = apiClient_.uploadFileToPresignedUrl(QString::fromStdString(audio.filePath), target.headers,
                                                       target.uploadUrl, std::move(onProgress));
        co_await std::move(put);
    } catch (...) {
        failure = std::current_exception();
    }
    {
        // The put stage is reported whether the PUT succeeded or not, and any failure is rethrown
        // after the report.
        auto sent = report(reportOf("put", failure), session);
        co_await std::move(sent);
    }
    if (failure) std::rethrow_exception(failure);

    // `failure` is still null here because a PUT error was rethrown above, so the check below sees
    // chapter-creation errors only.
    FinalizedRecording chapter;
    try {
        // The same key for every attempt of this recording: a retry after a lost answer or a
        // crash gets the chapter that exists instead of a second one.
        auto create = apiClient_.createChapterFromUploadedAudio(target.publicUrl, campaignId, fileName, session,
                                                                "quillmark-recorder-" + manifest.id);
        chapter = co_await std::move(create);
    } catch (...) {
        failure = std::current_exception();
    }
    // A creation failure is reported at once. On success, the report is returned to be sent after
    // the chapter is stored.
    if (failure) {
        auto sent = report(reportOf("finalize", failure), session);
        co_await std::move(sent);
        std::rethrow_exception(failure);
    }
    // The success report's duration is measured here, at chapter creation, not when it is sent.
    co_return CreatedChapter{chapter, reportOf("finalize", nullptr)};
}

QCoro::Task<> UploadQueueService::report(DirectUploadTelemetry entry, AuthSession session) {
    auto sent = apiClient_.recordDirectUploadTelemetry(std::move(entry), std::move(session));
    co_await std::move(sent);
}

// Transient means a connection error, any timeout, another HttpRequestError kind with no status
// code, or any SocketException. A bad response with status 503 has a code, so it is not transient.
bool UploadQueueService::isTransientNetworkError(std::exception_ptr error) {
    if (const auto http = as<HttpRequestError>(error)) {
        switch (http->kind()) {
        case HttpErrorKind::connectionError:
        case HttpErrorKind::connectionTimeout:
        case HttpErrorKind::sendTimeout:
        case HttpErrorKind::receiveTimeout: return true;
        default: return !http->statusCode().has_value();
        }
    }
    return as<SocketException>(error).has_value();
}

std::string UploadQueueService::describeFailure(std::exception_ptr error) {
    if (isTransientNetworkError(error)) return kSavedLocally;
    if (const auto http = as<HttpRequestError>(error)) {
        // For example, a 404 gives "...HTTP 404.". An HttpRequestError without a status falls
        // through to the general text.
        if (http->statusCode()) {
            return "Quillmark API request failed with HTTP " + std::to_string(*http->statusCode()) + ".";
        }
    }
    // A sentence rather than a type name or a library's wording; the detail is in the log.
    if (const auto text = userTextFor(error)) return *text;
    // The last resort, used when no user text is mapped for this error.
    return describeException(error);
}

// For example, receiveTimeout gives "timeout". A kind outside the listed enumerators falls past
// the switch and is named by errorTypeName.
std::string UploadQueueService::uploadErrorCategory(std::exception_ptr error) {
    if (const auto http = as<HttpRequestError>(error)) {
        switch (http->kind()) {
        case HttpErrorKind::connectionTimeout:
        case HttpErrorKind::sendTimeout:
        case HttpErrorKind::receiveTimeout: return "timeout";
        case HttpErrorKind::badCertificate: return "bad_certificate";
        case HttpErrorKind::badResponse: return "http_error";
        case HttpErrorKind::cancel: return "cancelled";
        case HttpErrorKind::connectionError: return "network_error";
        case HttpErrorKind::unknown: return kUnknownHttpClientErrorCategory;
        }
    }
    if (as<SocketException>(error).has_value()) return "socket_error";
    return errorTypeName(error);
}

// Only the HTTP error's own message, its kind name, the socket message or a type name is sent.
// Other exceptions' text never reaches the backend.
std::string UploadQueueService::safeUploadErrorMessage(std::exception_ptr error) {
    if (const auto http = as<HttpRequestError>(error)) {
        if (http->message()) return *http->message();
        return std::string(httpErrorKindName(http->kind()));
    }
    if (const auto socket = as<SocketException>(error)) return socket->message();
    return errorTypeName(error);
}

std::string UploadQueueService::fallbackUploadFileName(const RecordingManifest &manifest) {
    // Without a start time the id makes the name unique. With one, the name is the local start
    // time to the second, so two recordings started in the same second get the same name.
    if (!manifest.startedAt) return "quillmark-recorder-" + manifest.id + ".m4a";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(manifest.startedAt->time_since_epoch());
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::LocalTime);
    return "quillmark-recorder-" + local.toString(QStringLiteral("yyyyMMdd-HHmmss")).toStdString() + ".m4a";
}

} // namespace quillmark
