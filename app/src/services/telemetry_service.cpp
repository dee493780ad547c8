/*
 * Keeps a local diagnostics log of one JSON object per line. track stamps each event with the
 * injected clock and merges the platform, the app version and the user set by setUser or clearUser
 * into the payload. It then serializes the line and queues appendLine on writeChain_, so appends
 * run one after another. appendLine opens the log, appends the line and closes it each time.
 */
#include "services/telemetry_service.h"

#include <QFile>

#include "core/app_paths.h"
#include "engine/errors.h"

namespace quillmark {

// The wire name written in each line's "event" field.
std::string_view wireName(TelemetryEvent event) {
    switch (event) {
    case TelemetryEvent::recordingStarted:
        return "recording_started";
    case TelemetryEvent::permissionDenied:
        return "permission_denied";
    case TelemetryEvent::segmentSealed:
        return "segment_sealed";
    case TelemetryEvent::interruptionEntered:
        return "interruption_entered";
    case TelemetryEvent::sourceLost:
        return "source_lost";
    case TelemetryEvent::recoveryRestored:
        return "recovery_restored";
    case TelemetryEvent::uploadCompleted:
        return "upload_completed";
    case TelemetryEvent::uploadRetried:
        return "upload_retried";
    case TelemetryEvent::uploadFailedTerminal:
        return "upload_failed_terminal";
    case TelemetryEvent::updateCheckStarted:
        return "update_check_started";
    case TelemetryEvent::updateChannelChanged:
        return "update_channel_changed";
    case TelemetryEvent::updateAvailable:
        return "update_available";
    case TelemetryEvent::updateDownloaded:
        return "update_downloaded";
    case TelemetryEvent::updateInstallDeferred:
        return "update_install_deferred";
    case TelemetryEvent::updateInstalled:
        return "update_installed";
    case TelemetryEvent::updateFailed:
        return "update_failed";
    }
    // Reached only for a value outside the listed enumerators, such as an integer cast to the
    // enum.
    return "unknown";
}

namespace {
// Shared by diagnosticsDirectoryPath and appendLine, so the folder reported to callers is the
// folder written to.
QString diagnosticsDirectory() {
    return appSupportDirectory() + QStringLiteral("/diagnostics");
}
} // namespace

TelemetryService::TelemetryService(std::string platform, std::string appVersion, const Clock &clock)
    : platform_(std::move(platform)), appVersion_(std::move(appVersion)), clock_(clock) {}

// Read when track is called, so a line names the user signed in at call time, even if its write
// waits behind earlier lines.
void TelemetryService::setUser(std::string userId, std::string email) {
    userId_ = std::move(userId);
    email_ = std::move(email);
}

void TelemetryService::clearUser() {
    userId_.reset();
    email_.reset();
}

// Completes at once and does not create the folder; only appendLine does that.
QCoro::Task<QString> TelemetryService::diagnosticsDirectoryPath() const {
    co_return diagnosticsDirectory();
}

QCoro::Task<> TelemetryService::track(TelemetryEvent event, nlohmann::ordered_json payload) {
    // Taken before any await, so the timestamp is the call time and not the time of the write.
    const Timestamp at = clock_.now();
    // The default null payload becomes {}, so a bare event still carries platform and version.
    // Arrays, strings and numbers are rejected before anything is queued.
    if (payload.is_null()) payload = nlohmann::ordered_json::object();
    if (!payload.is_object()) throw ArgumentError("A diagnostics payload must be a JSON object");
    // Assigning an existing key keeps its position, so a caller's "platform" is overwritten in
    // place.
    payload["platform"] = platform_;
    payload["appVersion"] = appVersion_;
    // With no user set, a caller's own "userId" or "email" key is left as the caller gave it.
    if (userId_) payload["userId"] = *userId_;
    if (email_) payload["email"] = *email_;

    // ordered_json fixes the member order as timestamp, event, payload in every line.
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["timestamp"] = formatIso8601(at);
    line["event"] = std::string(wireName(event));
    line["payload"] = std::move(payload);
    // Encoded now so that a value JSON cannot carry (invalid UTF-8) fails this call and no other.
    std::string text = line.dump();
    // dump() is compact and escapes control characters inside strings, so this newline is the only
    // one in the line.
    text.push_back('\n');
    // Built outside the co_await: GCC 12 destroys temporaries of a co_await expression twice.
    auto append = writeChain_.run([text = std::move(text)] { return appendLine(text); });
    co_await std::move(append);
}

QCoro::Task<> TelemetryService::appendLine(std::string line) {
    const QString folder = diagnosticsDirectory();
    // Run on every append, so logging continues even if the diagnostics folder is removed while
    // the app runs.
    ensureDirectory(folder);
    const QString path = folder + QStringLiteral("/telemetry.log");
    // Unbuffered append: the line goes out in one write, so lines stay whole. Owner-only,
    // because lines name the signed-in user.
    QFile file(path);
    // The owner-only permissions apply when open creates the file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        throw FileSystemError("Cannot open file: " + file.errorString().toStdString(),
                              path.toStdString());
    }
    // A short write counts as a failure, just like an error.
    if (file.write(line.data(), static_cast<qint64>(line.size())) !=
        static_cast<qint64>(line.size())) {
        throw FileSystemError("Cannot append to file: " + file.errorString().toStdString(),
                              path.toStdString());
    }
    // Needed to make this function a coroutine, so open and write errors reach the awaiting caller
    // through the task.
    co_return;
}

} // namespace quillmark
