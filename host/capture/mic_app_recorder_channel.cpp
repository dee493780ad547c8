/*
 * Answers the recorder's method calls on the UI thread and owns at most one capture session, plus
 * a set of app watches kept between takes. A listing stores the listed process ids in listed_ and
 * calls watchListedApps, which keeps one AppAudioWatch per listed id and arms watchEnd_. When that
 * timer fires, the list is cleared and every watch stops. startRecording replaces any ended
 * session and starts a new one, and it ends the watches only once that session runs. stopSession
 * stops the session and calls watchListedApps again, so watching resumes after each take. getLevel
 * reports a session's failure as an error for as long as that session is kept.
 */
#include "host/capture/mic_app_recorder_channel.h"

#include <QLoggingCategory>

#include <algorithm>
#include <optional>
#include <string>

#include "host/capture/capture_log.h"
#include "host/capture/capture_preflight.h"
#include "host/capture/capture_texts.h"

namespace quillmark::capture {

namespace {

// Lets every lookup treat an argument value that is not a map as an empty map, so a call sent
// without a map finds no keys instead of failing.
const ValueMap &argumentMap(const Value &arguments) {
    static const ValueMap empty;
    return arguments.isMap() ? arguments.asMap() : empty;
}

// Present only when the key maps to non-empty text.
std::optional<std::string> stringArgument(const Value &arguments, const char *key) {
    const Value *value = argumentMap(arguments).find(Value(key));
    if (value == nullptr || !value->isString() || value->asString().empty()) return std::nullopt;
    return value->asString();
}

// Missing or empty text gives nullopt; otherwise parseSourceId decides whether the text is a
// usable process id.
std::optional<std::uint32_t> sourceIdArgument(const Value &arguments) {
    const std::optional<std::string> text = stringArgument(arguments, "sourceId");
    return text ? parseSourceId(*text) : std::nullopt;
}

std::string utf8OrEmpty(const std::string &text) {
    return isValidUtf8(text) ? text : std::string();
}

// The reason key is left out when the text is empty, so the reply is then only ready set to false.
Value notReady(std::string reason) {
    ValueMap map;
    map.set("ready", false);
    if (!reason.empty()) map.set("reason", std::move(reason));
    return Value(std::move(map));
}

Q_LOGGING_CATEGORY(lcCapture, "quillmark.capture")

} // namespace

// The reply of "listAppAudioSources": maps of "id", "displayName" and, when not empty,
// "subtitle". Text that is not valid UTF-8 becomes empty; the entry is still listed.
Value sourcesToWire(const std::vector<AppSourceEntry> &entries) {
    Value::List list;
    list.reserve(entries.size());
    for (const AppSourceEntry &entry : entries) {
        ValueMap map;
        // The id goes out as decimal text, for example process 4312 as "4312", which
        // sourceIdArgument later parses back.
        map.set("id", std::to_string(entry.processId));
        map.set("displayName", utf8OrEmpty(entry.displayName));
        if (std::string subtitle = utf8OrEmpty(entry.executableName); !subtitle.empty()) {
            map.set("subtitle", std::move(subtitle));
        }
        list.emplace_back(std::move(map));
    }
    return Value(std::move(list));
}

MicAppRecorderChannel::MicAppRecorderChannel(BinaryMessenger &messenger, CapturePlatform &platform,
                                             Options options)
    : platform_(platform), options_(options), channel_(kMicAppRecorderChannel, messenger) {
    // The capture code's messages join the host's log.
    setLogSink([](LogLevel level, const std::string &text) {
        if (level == LogLevel::Warning) {
            qCWarning(lcCapture).noquote() << QString::fromStdString(text);
        } else {
            qCInfo(lcCapture).noquote() << QString::fromStdString(text);
        }
    });
    // The MethodResult is freed when this lambda returns, so every method has to answer before
    // handle returns.
    channel_.setMethodCallHandler(
        [this](const MethodCall &call, std::unique_ptr<MethodResult> result) {
            handle(call, *result);
        });
    // Single-shot, and each watchListedApps call restarts it, so watching ends watchFor after the
    // last listing or take.
    watchEnd_.setSingleShot(true);
    QObject::connect(&watchEnd_, &QTimer::timeout, [this] {
        // Clearing the list first means a later stopSession re-watches nothing until the next
        // listing.
        listed_.clear();
        endWatches();
    });
}

MicAppRecorderChannel::~MicAppRecorderChannel() {
    // The handler is detached first so no call reaches a channel that is being torn down; clearing
    // listed_ means the watchListedApps call inside stopSession starts no new watches.
    channel_.setMethodCallHandler({});
    listed_.clear();
    stopSession();
    endWatches();
}

bool MicAppRecorderChannel::appsWatched() const {
    // False with no watches at all, for example after an empty listing, during a take, or once
    // watchEnd_ has fired.
    return !watches_.empty() &&
           std::all_of(watches_.begin(), watches_.end(),
                       [](const auto &entry) { return entry.second->flowing(); });
}

void MicAppRecorderChannel::watchListedApps() {
    // A running take has its own streams; the watches come back through stopSession when it ends.
    if (session_ && session_->running()) return;
    // Existing watches move over by id and new ids get a fresh watch. For example, listed {10, 20}
    // with watches {20, 30} keeps 20, starts 10 and leaves 30 behind for endWatches below.
    std::map<std::uint32_t, std::unique_ptr<AppAudioWatch>> kept;
    for (const std::uint32_t processId : listed_) {
        if (auto found = watches_.find(processId); found != watches_.end()) {
            kept.emplace(processId, std::move(found->second));
            watches_.erase(found);
            continue;
        }
        std::unique_ptr<AudioStreamSource> source = platform_.createWatchSource();
        if (!source) return endWatches();
        auto watch = std::make_unique<AppAudioWatch>(std::move(source), processId);
        watch->start();
        kept.emplace(processId, std::move(watch));
    }
    // Apps no longer listed are let go.
    endWatches();
    watches_ = std::move(kept);
    // Re-armed on every call, which also restarts the countdown of a timer that is already
    // running.
    watchEnd_.start(options_.watchFor);
}

void MicAppRecorderChannel::endWatches() {
    // Each watch is stopped before the map drops it.
    for (auto &[processId, watch] : watches_)
        watch->stop();
    watches_.clear();
}

void MicAppRecorderChannel::handle(const MethodCall &call, MethodResult &result) {
    const std::string &method = call.method;
    if (method == "listAppAudioSources") {
        std::vector<AppSourceEntry> entries = platform_.enumerateSources();
        // Sorted before the ids are stored, so listed_ follows the order the reply shows.
        sortSources(entries);
        // The picker shows these: one of them is likely to be recorded soon.
        listed_.clear();
        for (const AppSourceEntry &entry : entries)
            listed_.push_back(entry.processId);
        watchListedApps();
        result.success(sourcesToWire(entries));
    } else if (method == "runPreflight") {
        result.success(runPreflight(call.arguments));
    } else if (method == "startRecording") {
        startRecording(call.arguments, result);
    } else if (method == "pauseRecording") {
        if (session_ && session_->running()) {
            session_->setPaused(true);
            // Zeroed so getLevel reads 0.0 rather than the last peak while paused.
            session_->setLevel(0.0);
        }
        // Pausing or resuming without a running take still succeeds, with no effect.
        result.success();
    } else if (method == "resumeRecording") {
        if (session_ && session_->running()) session_->setPaused(false);
        result.success();
    } else if (method == "stopRecording") {
        stopSession();
        result.success();
    } else if (method == "getLevel") {
        // A capture that ended by itself says why, so the app can tell the user.
        if (session_ && failed(session_->failure())) {
            // The failed session is kept until a stop or a new start, so every poll until then
            // returns this error.
            const StatusCode failure = session_->failure();
            return result.error(kCaptureFailedCode, captureEndedReason(failure),
                                Value(formatStatus(failure)));
        }
        // Without a session the level is 0.0.
        result.success(session_ ? session_->level() : 0.0);
    } else {
        result.notImplemented();
    }
}

Value MicAppRecorderChannel::runPreflight(const Value &arguments) {
    // The raw sourceId text goes to preflightReason unparsed; a missing or empty one arrives as
    // nullopt.
    if (std::optional<std::string> reason = preflightReason(platform_, stringArgument(arguments, "sourceId")))
        return notReady(std::move(*reason));
    return Value::map({{"ready", true}});
}

void MicAppRecorderChannel::startRecording(const Value &arguments, MethodResult &result) {
    // Taken before the argument checks so that start gets the moment the request arrived.
    const auto askedAt = std::chrono::steady_clock::now();
    const std::optional<std::uint32_t> processId = sourceIdArgument(arguments);
    // The checks run in this order, so a call lacking both arguments reports the missing source.
    if (!processId) return result.error("bad_args", kMissingSourceMessage);
    const std::optional<std::string> outputPath = stringArgument(arguments, "outputPath");
    if (!outputPath) return result.error("bad_args", kMissingOutputPathMessage);
    if (session_ && session_->running())
        return result.error("already_recording", alreadyRecordingMessage());

    // Drops a session that ended by itself. Its stopSession also re-watches the listed apps, which
    // keeps their audio flowing while the new session opens.
    stopSession();
    MicAppCaptureSession::Settings settings;
    settings.encoding = kMicAppEncoding;
    settings.startTimeout = options_.startTimeout;
    settings.writeFailureLimit = options_.writeFailureLimit;
    // The input device the user chose; the system's default without one.
    settings.microphone = stringArgument(arguments, "microphone").value_or(std::string());
    session_ = std::make_unique<MicAppCaptureSession>(
        platform_.createStreamSource(), platform_.createFileWriter(), std::move(settings));
    const StatusCode status = session_->start(*processId, pathFromUtf8(*outputPath), askedAt);
    if (failed(status)) {
        // On failure the session is dropped and the watches stay, so a retry still finds the apps
        // flowing.
        session_.reset();
        return result.error("start_failed", startFailedMessage(), Value(formatStatus(status)));
    }
    // The take's own streams flow beside the watches now and keep the outputs going.
    endWatches();
    result.success();
}

void MicAppRecorderChannel::stopSession() {
    // Does nothing without a session, so a second stopRecording succeeds with no effect.
    if (!session_) return;
    session_->stop();
    session_.reset();
    // Watching resumes for another watchFor after each take.
    watchListedApps();
}

} // namespace quillmark::capture
