/*
 * Drives recording through host channels: one for microphone plus app audio capture, one for a
 * microphone-only audio plug-in, and an amplitude event stream that feeds the level meter. A state
 * field (idle, recording, paused) gates every operation; start, pause and resume change it only
 * after their host calls return, while stop sets it to idle first. Each take writes one M4A file
 * into a per-recording folder under the application-support directory. Stop seals that file by
 * hashing it on a worker thread and emitting a segment_sealed payload, and assembly turns the
 * single segment into the upload file by hard link or copy. Levels come from timer polling in
 * mic+app mode and from amplitude subscriptions during a mic-only take and the idle level check,
 * all emitted as level_changed payloads.
 */
#include "services/windows_recorder_fallback.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <cmath>
#include <exception>
#include <string_view>
#include <utility>

#include "core/app_paths.h"
#include "core/background.h"
#include "core/detached.h"
#include "core/file_hash.h"
#include "core/logging.h"
#include "engine/channel_errors.h"
#include "engine/errors.h"

namespace quillmark {

namespace {

// The one place that decides which operating system the user-visible texts name, and whether
// free space is reported (the Windows build reports none).
#if defined(_WIN32)
constexpr std::string_view kPlatformName = "Windows";
// With storage reporting off, storageEntries returns an empty map, so preflight and
// getStorageStatus carry no freeBytes or warning keys.
constexpr bool kReportsStorage = false;
#else
constexpr std::string_view kPlatformName = "Linux";
constexpr bool kReportsStorage = true;
#endif

// Wraps the platform name in the two given pieces; for example platformText("", " recorder is
// already recording.") yields "Linux recorder is already recording." on a non-Windows build.
std::string platformText(std::string_view before, std::string_view after) {
    std::string text(before);
    text += kPlatformName;
    text += after;
    return text;
}

// Method channel for the host's combined microphone and app audio capture, used only in
// micPlusAppAudio mode.
constexpr const char *kMicAppChannel = "quillmark/windows_mic_app_recorder";
// Method channel for the audio plug-in that handles mic-only takes, the idle level check, device
// listing and preflight checks.
constexpr const char *kPluginChannel = "quillmark/audio_recorder";
// Event channel whose samples carry a "current" dBFS value; it is listened to both during a
// mic-only take and during the idle level check.
constexpr const char *kAmplitudeChannel = "quillmark/audio_recorder/amplitude";
// The host's error code for a capture that ended by itself.
constexpr const char *kCaptureFailedCode = "capture_failed";

// Every take, in either mode, writes to this single name inside its own recording folder, so the
// folder name is what tells takes apart.
constexpr const char *kCaptureFileName = "000000.m4a";
constexpr const char *kBusyReason = "Finish the current recording before starting another one.";
constexpr const char *kNoInputDeviceReason = "No microphone input device was found.";
constexpr const char *kMissingSourceMessage = "Missing desktop app audio source.";
constexpr const char *kInvalidRecordingIdMessage = "Invalid recording id.";
// 2 × 1024 × 1024 × 1024 bytes, the 2 GiB threshold named in the storage warning text.
constexpr std::int64_t kLowStorageBytes = std::int64_t{2} * 1024 * 1024 * 1024;
// Shared by the mic+app polling timer and the intervalMs argument of each amplitude subscription,
// so both meters update at the same rate.
constexpr int kLevelIntervalMs = 250;
// Copy buffer size for the no-hard-link fallback in assembleRecording; the file is streamed in 64
// KiB pieces, never loaded whole.
constexpr qint64 kChunkBytes = 64 * 1024;

std::string micAppUnavailableReason() {
    return platformText("Mic + app audio capture is not available in this ", " build yet.");
}
std::string micAppPreflightFailedPrefix() { return platformText("", " mic + app audio preflight failed: "); }
std::string permissionReason() { return platformText("Allow microphone access in ", " settings to record."); }
std::string noAacReason() {
    return platformText("", " does not report support for AAC recording on this device.");
}
std::string preflightFailedPrefix() { return platformText("", " recorder preflight failed: "); }
std::string alreadyRecordingMessage() { return platformText("", " recorder is already recording."); }
std::string assemblyMessage() {
    return platformText("", " fallback assembly supports one continuous M4A segment.");
}

// The shape every refusal takes: ready false plus a human-readable reason.
ValueMap notReady(std::string reason) { return ValueMap{{"ready", false}, {"reason", std::move(reason)}}; }

// The id becomes a folder name, so anything that could leave the recordings folder is refused.
void requireSafeRecordingId(const std::string &id) {
    // The string_view is built with an explicit length of 4 so the embedded NUL is one of the
    // searched characters; a plain literal would stop at it. "a/b", "c:" and ".." are refused,
    // while "..x" passes because it has no separator.
    const bool unsafe = id.empty() || id == "." || id == ".." ||
                        id.find_first_of(std::string_view("/\\\0:", 4)) != std::string::npos;
    if (unsafe) throw ArgumentError(kInvalidRecordingIdMessage);
}

// The "device" argument: the chosen input, or null for the system's default.
Value deviceValue(const std::optional<std::string> &microphone) {
    // A null Value asks the plug-in for the system default input rather than a named one.
    return microphone ? Value(*microphone) : Value();
}

// These settings match what emitSegmentSealed reports for a mic-only take: AAC-LC at 48000 Hz,
// mono.
Value pluginStartConfig(const std::optional<std::string> &microphone) {
    return Value::map({{"encoder", "aacLc"},
                       {"bitRate", 128000},
                       {"sampleRate", 48000},
                       {"numChannels", 1},
                       {"autoGain", false},
                       {"echoCancel", false},
                       {"noiseSuppress", false},
                       {"device", deviceValue(microphone)}});
}

// An amplitude event's "current" level in dBFS; silence when it carries none.
double currentDbfs(const Value &sample) {
    // -160 dBFS stands for silence; normalizedLevel maps anything at or below -80 to 0.
    if (!sample.isMap()) return -160.0;
    const Value &current = sample.asMap().get("current");
    // Integer samples are accepted too, so a "current" of -20 still counts as -20 dBFS.
    return current.isDouble() || current.isInt() ? current.asDouble() : -160.0;
}

// Cancels before dropping the pointer so the host stops sending events; a null subscription is
// left alone, so calling this twice does nothing the second time.
void endSubscription(std::unique_ptr<EventSubscription> &subscription) {
    if (!subscription) return;
    subscription->cancel();
    subscription.reset();
}

std::string requiredText(const ValueMap &map, const char *key) {
    const Value &value = map.get(key);
    // A missing key reads as a non-string value and raises the same TypeError as a wrong type,
    // which fails the whole listAppAudioSources call.
    if (!value.isString()) throw TypeError(std::string("Expected text for \"") + key + "\".");
    return value.asString();
}


} // namespace

// --- Stopwatch --------------------------------------------------------------------------------

void WindowsRecorderFallback::Stopwatch::start() {
    // Starting an already running stopwatch leaves its start time unchanged, so a double start
    // never resets a running span.
    if (!runningSince_) runningSince_ = now_();
}

void WindowsRecorderFallback::Stopwatch::halt() {
    if (!runningSince_) return;
    // Each run span is added on halt; running 1.5 s, halting, then running 2.25 s gives an
    // accumulated 3750 ms.
    accumulated_ += now_() - *runningSince_;
    runningSince_.reset();
}

std::int64_t WindowsRecorderFallback::Stopwatch::elapsedMs() const {
    std::chrono::microseconds total = accumulated_;
    if (runningSince_) total += now_() - *runningSince_;
    // Truncates toward zero, so 1999 µs reports as 1 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(total).count();
}

// --- Construction -----------------------------------------------------------------------------

WindowsRecorderFallback::WindowsRecorderFallback(BinaryMessenger &messenger, const Clock &clock,
                                                 MonotonicNow monotonicNow, QObject *parent)
    : RecorderBackend(parent),
      clock_(clock),
      monotonicNow_(std::move(monotonicNow)),
      micApp_(kMicAppChannel, messenger),
      plugin_(kPluginChannel, messenger),
      amplitude_(kAmplitudeChannel, messenger) {
    // With no clock supplied, steady_clock in microseconds is used; it never jumps with wall-clock
    // changes, unlike clock_, which only stamps startedAt and sealedAt.
    if (!monotonicNow_) {
        monotonicNow_ = [] {
            return std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
        };
    }
    levelTimer_.setInterval(kLevelIntervalMs);
    // The timer only starts once a mic+app take has begun, and pollMicAppLevel checks the state
    // again on each tick.
    connect(&levelTimer_, &QTimer::timeout, this, [this] { pollMicAppLevel(); });
}

WindowsRecorderFallback::~WindowsRecorderFallback() = default;

// --- Helpers ----------------------------------------------------------------------------------

QCoro::Task<Value> WindowsRecorderFallback::callMicApp(std::string method, Value arguments) {
    // Built in a local: GCC 12 mishandles temporaries inside a co_await expression.
    auto task = micApp_.invokeMethod(std::move(method), std::move(arguments));
    co_return co_await std::move(task);
}

// Same local-task pattern as callMicApp, aimed at the plug-in channel.
QCoro::Task<Value> WindowsRecorderFallback::callPlugin(std::string method, Value arguments) {
    auto task = plugin_.invokeMethod(std::move(method), std::move(arguments));
    co_return co_await std::move(task);
}

void WindowsRecorderFallback::emitLevel(double level) {
    // Every meter update goes out through this one payload shape, including the forced 0 after
    // pause, stop of a level check, and stream errors.
    Q_EMIT payload(ValueMap{{"type", "level_changed"}, {"level", level}});
}

// Returns true when the failure is the host's capture_failed code, handled or already reported,
// and false for anything else, so callers can tell host-ended captures from other errors.
bool WindowsRecorderFallback::reportCaptureEnded(std::exception_ptr failure) {
    // The host's capture stopped by itself (its file could not be written, say on a full
    // disk): the recording is interrupted with the host's reason, once; Done seals what was
    // written.
    try {
        // Rethrowing is how the stored exception's type is inspected; a null pointer would make
        // this throw, so callers pass only real failures.
        std::rethrow_exception(failure);
    } catch (const PlatformException &e) {
        if (e.code() != kCaptureFailedCode) return false;
        // In idle state there is no take to interrupt, and after the first report later failures
        // of the same capture are swallowed; startMic…Recording clears the flag for each new take.
        if (state_ == WindowsRecorderState::idle || captureEndedReported_) return true;
        captureEndedReported_ = true;
        // The capture is over for good: no resume can bring it back.
        ValueMap event{{"type", "interrupted"}, {"captureEnded", true}};
        // The reason key is set only when the host supplied a message, so listeners must treat it
        // as optional.
        if (e.message()) event.set("reason", *e.message());
        Q_EMIT payload(std::move(event));
        return true;
    } catch (...) {
        return false;
    }
}

double WindowsRecorderFallback::normalizedLevel(double dbfs) {
    // Non-finite input (NaN, ±infinity) and anything at or below -80 dBFS count as silence.
    if (!std::isfinite(dbfs) || dbfs <= -80.0) return 0.0;
    // Converts dBFS to linear amplitude: -6 dBFS gives about 0.501, 0 dBFS gives 1, and positive
    // values clamp to 1.
    return std::clamp(std::pow(10.0, dbfs / 20.0), 0.0, 1.0);
}

QString WindowsRecorderFallback::recordingDirectory(const std::string &recordingId) {
    // The id is joined as a single path component, which is why callers run requireSafeRecordingId
    // first.
    return QDir(appSupportDirectory()).filePath(QStringLiteral("recordings/") + QString::fromStdString(recordingId));
}

std::optional<std::string> WindowsRecorderFallback::storageWarningFor(std::int64_t freeBytes) {
    // 1.5 GiB free gets the warning; exactly 2 GiB gets none, since the test is strictly below.
    if (freeBytes >= kLowStorageBytes) return std::nullopt;
    return "Less than 2 GiB of disk space is left for recordings.";
}

ValueMap WindowsRecorderFallback::storageEntries() const {
    ValueMap entries;
    // The constexpr test drops the rest at compile time on Windows builds, though it still has to
    // compile everywhere.
    if constexpr (!kReportsStorage) return entries;
    const QString folder = appSupportDirectory();
    // Created first so that space() is asked about a path that exists even on a first run.
    QDir().mkpath(folder);
    // The file system's own figures for the folder (statvfs, GetDiskFreeSpaceExW): the mount
    // table, which QStorageInfo reads first, may be unreadable (a chroot, a sandbox).
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(std::filesystem::path(folder.toStdU16String()), error);
    // Any failure to read the figures yields an empty map rather than an exception, so preflight
    // never fails on storage alone.
    if (error) return entries;
    // available is the space an unprivileged process can use, which can be smaller than the raw
    // free space.
    const auto freeBytes = static_cast<std::int64_t>(space.available);
    entries.set("freeBytes", freeBytes);
    if (auto warning = storageWarningFor(freeBytes)) entries.set("warning", std::move(*warning));
    return entries;
}

// --- Preflight --------------------------------------------------------------------------------

QCoro::Task<ValueMap> WindowsRecorderFallback::runPreflight(CaptureMode mode, std::optional<std::string> sourceId) {
    ValueMap result;
    // A busy recorder is answered without asking the host at all.
    if (state_ != WindowsRecorderState::idle) {
        result = notReady(kBusyReason);
    } else if (mode == CaptureMode::micPlusAppAudio) {
        auto task = micAppPreflight(std::move(sourceId));
        result = co_await std::move(task);
    } else {
        auto task = micOnlyPreflight();
        result = co_await std::move(task);
    }
    // Storage keys are merged last and overwrite any freeBytes or warning key the host's reply
    // carried.
    for (const auto &[key, value] : storageEntries()) result.set(key, value);
    co_return result;
}

QCoro::Task<ValueMap> WindowsRecorderFallback::micAppPreflight(std::optional<std::string> sourceId) {
    std::string failure;
    try {
        auto task = callMicApp("runPreflight", Value::map({{"sourceId", sourceId ? Value(*sourceId) : Value()}}));
        const Value reply = co_await std::move(task);
        // A non-empty map from the host is passed through as it stands, whatever keys it has.
        if (reply.isMap() && !reply.asMap().empty()) co_return reply.asMap();
        // An empty or non-map reply means not ready, with no reason given.
        co_return ValueMap{{"ready", false}};
    } catch (const MissingPluginException &) {
        // A missing handler means this build has no mic+app capture at all, reported as
        // unavailable rather than as a failure.
        failure = micAppUnavailableReason();
    } catch (...) {
        failure = micAppPreflightFailedPrefix() + describeException(std::current_exception());
    }
    co_return notReady(std::move(failure));
}

QCoro::Task<ValueMap> WindowsRecorderFallback::micOnlyPreflight() {
    ValueMap result;
    try {
        auto permission = callPlugin("hasPermission");
        const Value granted = co_await std::move(permission);
        // Anything but a boolean true, including null, counts as no permission.
        if (!granted.isBool() || !granted.asBool()) {
            result = notReady(permissionReason());
        } else {
            auto devicesTask = callPlugin("listInputDevices");
            const Value devices = co_await std::move(devicesTask);
            // The checks stop at the first that fails: permission, then at least one input device,
            // then AAC support.
            if (!devices.isList() || devices.asList().empty()) {
                result = notReady(kNoInputDeviceReason);
            } else {
                auto aacTask = callPlugin("isEncoderSupported", Value::map({{"encoder", "aacLc"}}));
                const Value aac = co_await std::move(aacTask);
                result = (aac.isBool() && aac.asBool()) ? ValueMap{{"ready", true}} : notReady(noAacReason());
            }
        }
    } catch (...) {
        result = notReady(preflightFailedPrefix() + describeException(std::current_exception()));
    }
    // The temporary instance is released whatever the checks found; its own failure changes
    // nothing about the answer.
    try {
        // Runs on every path, after success or failure, because each plug-in call above may have
        // created an instance.
        auto dispose = callPlugin("dispose");
        co_await std::move(dispose);
    } catch (...) {
    }
    co_return result;
}

// --- Start ------------------------------------------------------------------------------------

QCoro::Task<> WindowsRecorderFallback::startRecording(CaptureMode mode, std::string recordingId,
                                                      std::optional<std::string> sourceId) {
    // The level check runs on until the take has begun (its flowing stream lets the take's
    // start at once); then the meter follows the take.
    if (mode == CaptureMode::micPlusAppAudio) {
        auto task = startMicAppRecording(std::move(recordingId), std::move(sourceId));
        co_await std::move(task);
    } else {
        auto task = startMicOnlyRecording(std::move(recordingId));
        co_await std::move(task);
    }
}

QCoro::Task<> WindowsRecorderFallback::startMicAppRecording(std::string recordingId,
                                                            std::optional<std::string> sourceId) {
    // The source is checked before the busy state, so a missing source is reported even while
    // recording.
    if (!sourceId || sourceId->empty()) throw ArgumentError(kMissingSourceMessage);
    if (state_ != WindowsRecorderState::idle) throw StateError(alreadyRecordingMessage());
    requireSafeRecordingId(recordingId);
    const QString folder = recordingDirectory(recordingId);
    // Created before the host is asked, so the output path can be written at once.
    ensureDirectory(folder);
    const std::string path = QDir(folder).filePath(QLatin1String(kCaptureFileName)).toStdString();
    ValueMap arguments{{"sourceId", *sourceId}, {"outputPath", path}};
    // Without a chosen microphone the key is left out, leaving the choice of input to the host.
    if (microphone_) arguments.set("microphone", *microphone_);
    // The host counts the take from the moment it is asked for, and so does the stopwatch.
    Stopwatch stopwatch(monotonicNow_);
    // Started before the await so the host's startup delay counts toward the take's duration,
    // matching the host's own count.
    stopwatch.start();
    auto task = callMicApp("startRecording", Value(std::move(arguments)));
    co_await std::move(task);
    // A second start may have won the race while the host was starting this one.
    if (state_ != WindowsRecorderState::idle) throw StateError(alreadyRecordingMessage());
    recordingId_ = std::move(recordingId);
    outputPath_ = path;
    startedAt_ = clock_.now();
    captureMode_ = CaptureMode::micPlusAppAudio;
    // Fields are filled only now, after the host accepted the start, so a failed start leaves the
    // recorder idle with no half-set fields.
    captureStopwatch_ = stopwatch;
    state_ = WindowsRecorderState::recording;
    captureEndedReported_ = false;
    // Mic+app levels come from this polling timer, not from the amplitude stream.
    levelTimer_.start();
    // The idle level check is stopped only after the take is running; per the note above, its
    // stream lets the take start at once.
    auto checked = stopLevelCheckNow();
    co_await std::move(checked);
}

QCoro::Task<> WindowsRecorderFallback::startMicOnlyRecording(std::string recordingId) {
    if (state_ != WindowsRecorderState::idle) throw StateError(alreadyRecordingMessage());
    requireSafeRecordingId(recordingId);
    const QString folder = recordingDirectory(recordingId);
    ensureDirectory(folder);
    const std::string path = QDir(folder).filePath(QLatin1String(kCaptureFileName)).toStdString();
    // The failure is stored and handled outside the catch block because C++ forbids co_await
    // inside a handler, and dispose has to be awaited.
    std::exception_ptr failure;
    // The plug-in counts the take from the moment it is asked for, and so does the stopwatch.
    Stopwatch stopwatch(monotonicNow_);
    stopwatch.start();
    try {
        auto task = callPlugin("start", Value::map({{"path", path}, {"config", pluginStartConfig(microphone_)}}));
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            auto dispose = callPlugin("dispose");
            co_await std::move(dispose);
        } catch (...) {
        }
        // The original start error is rethrown; a dispose failure is dropped so it cannot hide it.
        std::rethrow_exception(failure);
    }
    // Marks the plug-in instance as ours, so pause, resume and stop talk to it and stop disposes
    // it.
    hasAudioRecorder_ = true;
    // The plug-in's start ended its level check.
    levelCheckRunning_ = false;
    // Only the bookkeeping is cleared; stopLevelCheck is not sent, since the plug-in's start
    // already ended the check.
    endSubscription(levelCheckSubscription_);
    recordingId_ = std::move(recordingId);
    outputPath_ = path;
    startedAt_ = clock_.now();
    captureMode_ = CaptureMode::micOnly;
    captureStopwatch_ = stopwatch;
    state_ = WindowsRecorderState::recording;
    captureEndedReported_ = false;

    // A new subscription for the take, separate from the level check's, so stopRecording can end
    // one without touching the other.
    amplitudeSubscription_ = amplitude_.listen(Value::map({{"intervalMs", kLevelIntervalMs}}));
    connect(amplitudeSubscription_.get(), &EventSubscription::event, this, [this](const Value &sample) {
        // Emitted in any state, so the meter follows the take; pause still forces a 0 afterwards.
        emitLevel(normalizedLevel(currentDbfs(sample)));
    });
    connect(amplitudeSubscription_.get(), &EventSubscription::error, this,
            [this](std::exception_ptr failure) {
                // The meter drops to 0 on any stream error, whether or not reportCaptureEnded
                // recognises it as a host capture failure.
                emitLevel(0.0);
                reportCaptureEnded(std::move(failure));
            });
}

// --- Level polling ----------------------------------------------------------------------------

void WindowsRecorderFallback::pollMicAppLevel() {
    // Timer ticks while paused or in mic-only mode do nothing.
    if (state_ != WindowsRecorderState::recording || captureMode_ != CaptureMode::micPlusAppAudio) return;
    // The reply may come after this object is gone; the guard keeps a late reply harmless.
    auto poll = [](QPointer<WindowsRecorderFallback> self, QCoro::Task<Value> call) -> QCoro::Task<> {
        double level = 0.0;
        std::exception_ptr failure;
        try {
            const Value reply = co_await std::move(call);
            // Non-numeric replies leave the level at 0; numbers are held to the 0–1 range.
            if (reply.isDouble() || reply.isInt()) level = std::clamp(reply.asDouble(), 0.0, 1.0);
            // std::clamp hands back a NaN unchanged, since both of its comparisons are false, so
            // NaN is caught separately.
            if (std::isnan(level)) level = 0.0;
        } catch (...) {
            failure = std::current_exception();
        }
        // If the recorder was destroyed while waiting, the QPointer is null and nothing is
        // emitted.
        if (!self) co_return;
        self->emitLevel(level);
        if (failure) self->reportCaptureEnded(failure);
    };
    // Arguments, not captures: they live in the coroutine frame.
    startDetached(poll(QPointer<WindowsRecorderFallback>(this), micApp_.invokeMethod("getLevel")), "level poll");
}

// --- Pause / resume ---------------------------------------------------------------------------

QCoro::Task<> WindowsRecorderFallback::pauseRecording() {
    // Pausing while idle or already paused is a silent no-op.
    if (state_ != WindowsRecorderState::recording) co_return;
    // Halted where the pause was asked for, as the host cuts it; kept only once it is done.
    std::optional<Stopwatch> halted = captureStopwatch_;
    // Halted on a copy: if a host call below throws, captureStopwatch_ keeps running and the state
    // stays recording, so a retry starts from consistent values.
    if (halted) halted->halt();
    if (hasAudioRecorder_) {
        auto task = callPlugin("pause");
        co_await std::move(task);
    }
    if (captureMode_ == CaptureMode::micPlusAppAudio) {
        auto task = callMicApp("pauseRecording");
        co_await std::move(task);
    }
    // The halted copy is stored only once every host pause call has succeeded.
    captureStopwatch_ = halted;
    state_ = WindowsRecorderState::paused;
    emitLevel(0.0);
}

QCoro::Task<> WindowsRecorderFallback::resumeRecording() {
    if (state_ != WindowsRecorderState::paused) co_return;
    std::optional<Stopwatch> resumed = captureStopwatch_;
    // Restarted on a copy for the same reason as in pause: a failed resume leaves the stored
    // stopwatch halted.
    if (resumed) resumed->start();
    if (hasAudioRecorder_) {
        auto task = callPlugin("resume");
        co_await std::move(task);
    }
    if (captureMode_ == CaptureMode::micPlusAppAudio) {
        auto task = callMicApp("resumeRecording");
        co_await std::move(task);
    }
    captureStopwatch_ = resumed;
    state_ = WindowsRecorderState::recording;
}

// --- Stop -------------------------------------------------------------------------------------

QCoro::Task<> WindowsRecorderFallback::stopRecording() {
    // A stop while idle still emits stopped, so a caller waiting for that event always gets one.
    if (state_ == WindowsRecorderState::idle) {
        Q_EMIT payload(ValueMap{{"type", "stopped"}});
        co_return;
    }
    const bool hadRecorder = hasAudioRecorder_;
    // The take's fields are copied before any await, because resetCapture clears them and another
    // start may set them while the host stops.
    const std::optional<std::string> recordingId = recordingId_;
    const std::optional<std::string> outputPath = outputPath_;
    const std::optional<Timestamp> startedAt = startedAt_;
    const CaptureMode mode = captureMode_;
    if (captureStopwatch_) captureStopwatch_->halt();
    const std::int64_t durationMs = captureStopwatch_ ? captureStopwatch_->elapsedMs() : 0;
    // Set before the host calls so a second stop during the await takes the idle branch instead of
    // stopping again.
    state_ = WindowsRecorderState::idle;
    endSubscription(amplitudeSubscription_);
    levelTimer_.stop();

    std::exception_ptr failure;
    try {
        std::optional<std::string> filePath = outputPath;
        if (mode == CaptureMode::micPlusAppAudio) {
            auto task = callMicApp("stopRecording");
            co_await std::move(task);
        } else {
            auto task = callPlugin("stop");
            const Value written = co_await std::move(task);
            // The plug-in may report where it actually wrote; an empty or non-string reply keeps
            // the planned path.
            if (written.isString() && !written.asString().empty()) filePath = written.asString();
        }
        // No file, no segment: a take that wrote nothing emits only stopped.
        if (recordingId && filePath && startedAt && QFileInfo(QString::fromStdString(*filePath)).isFile()) {
            auto sealed =
                emitSegmentSealed(*filePath, mode == CaptureMode::micPlusAppAudio ? 2 : 1, *startedAt, durationMs);
            co_await std::move(sealed);
        }
        Q_EMIT payload(ValueMap{{"type", "stopped"}});
    } catch (...) {
        failure = std::current_exception();
    }

    // Uses the snapshot, since the take's own fields are about to be cleared.
    if (hadRecorder) {
        try {
            auto dispose = callPlugin("dispose");
            co_await std::move(dispose);
        } catch (...) {
            // Disposing is clean-up; the stop's own outcome is what the caller needs.
        }
    }
    // Cleared whether or not stopping succeeded, so the recorder can start afresh after a failed
    // stop.
    resetCapture();
    // A level check asked for during the take resumes now that the recorder is idle.
    if (levelCheckWanted_) {
        auto check = startLevelCheckNow();
        co_await std::move(check);
    }
    // The stop's error surfaces only after clean-up and the level-check restart have run.
    if (failure) std::rethrow_exception(failure);
}

// --- Microphone choice and the idle level check ------------------------------------------------

QCoro::Task<std::vector<InputDevice>> WindowsRecorderFallback::listInputDevices() {
    auto task = callPlugin("listInputDevices");
    const Value listed = co_await std::move(task);
    std::vector<InputDevice> devices;
    if (!listed.isList()) co_return devices;
    for (const Value &entry : listed.asList()) {
        if (!entry.isMap()) continue;
        const Value &id = entry.asMap().get("id");
        const Value &label = entry.asMap().get("label");
        // Entries without a non-empty string id are skipped; a missing or empty label falls back
        // to the id.
        if (!id.isString() || id.asString().empty()) continue;
        devices.push_back({id.asString(), label.isString() && !label.asString().empty() ? label.asString() : id.asString()});
    }
    co_return devices;
}

QCoro::Task<> WindowsRecorderFallback::setLevelCheck(bool on) {
    // The wish is kept even while busy, and stopRecording acts on it afterwards.
    levelCheckWanted_ = on;
    if (state_ != WindowsRecorderState::idle) co_return;
    if (on) {
        auto start = startLevelCheckNow();
        co_await std::move(start);
    } else {
        auto stop = stopLevelCheckNow();
        co_await std::move(stop);
    }
}

QCoro::Task<> WindowsRecorderFallback::startLevelCheckNow() {
    try {
        // Started again also when it runs: the chosen input may have changed.
        auto start = callPlugin("startLevelCheck", Value::map({{"device", deviceValue(microphone_)}}));
        co_await std::move(start);
        // Marked running only once the plug-in accepted the start; a failure is logged and leaves
        // the flag as it was.
        levelCheckRunning_ = true;
    } catch (...) {
        qCWarning(lcCapture).noquote() << "The microphone level check could not start:"
                                       << QString::fromStdString(describeException(std::current_exception()));
        co_return;
    }
    // A second start reuses the existing subscription, and none is opened if a take began
    // meanwhile.
    if (levelCheckSubscription_ || state_ != WindowsRecorderState::idle) co_return;
    levelCheckSubscription_ = amplitude_.listen(Value::map({{"intervalMs", kLevelIntervalMs}}));
    connect(levelCheckSubscription_.get(), &EventSubscription::event, this, [this](const Value &sample) {
        // Samples that arrive after a take begins are ignored, so the take's own meter is not
        // overwritten.
        if (state_ != WindowsRecorderState::idle) return;
        emitLevel(normalizedLevel(currentDbfs(sample)));
    });
}

QCoro::Task<> WindowsRecorderFallback::stopLevelCheckNow() {
    // Without a running check this does nothing, so no forced 0 level is emitted either.
    if (!levelCheckRunning_) co_return;
    levelCheckRunning_ = false;
    // Flag and subscription are cleared before the await, so a start that arrives meanwhile sees
    // no running check.
    endSubscription(levelCheckSubscription_);
    try {
        auto stop = callPlugin("stopLevelCheck");
        co_await std::move(stop);
    } catch (...) {
        // Nothing to release when it never ran.
    }
    // Leaves the meter at 0 instead of frozen at the last sample.
    emitLevel(0.0);
}

void WindowsRecorderFallback::resetCapture() {
    hasAudioRecorder_ = false;
    recordingId_.reset();
    outputPath_.reset();
    startedAt_.reset();
    captureStopwatch_.reset();
    // Returns to the default mode so the next pause or resume cannot be sent to the mic+app host
    // by mistake.
    captureMode_ = CaptureMode::micOnly;
}

QCoro::Task<> WindowsRecorderFallback::emitSegmentSealed(std::string path, int channelCount, Timestamp startedAt,
                                                         std::int64_t durationMs) {
    const QString file = QString::fromStdString(path);
    const QFileInfo info(file);
    // Checked again here because the file may vanish between the caller's test and this call.
    if (!info.isFile()) throw FileSystemError("Cannot open file", path);
    // The size is read before hashing; the reported byteLength and sha256 both describe the file
    // as it was then.
    const std::int64_t byteLength = info.size();
    // Streamed on a worker thread: a long recording is never held in memory nor hashed on the UI thread.
    auto hashed = sha256OfFileInBackground(file);
    const std::string sha256 = co_await std::move(hashed);
    ValueMap map;
    map.set("type", "segment_sealed");
    // Always index 0: a take produces exactly one segment, which is what assembleRecording
    // requires.
    map.set("index", 0);
    map.set("path", QFileInfo(file).absoluteFilePath().toStdString());
    map.set("durationMs", durationMs);
    map.set("byteLength", byteLength);
    map.set("sha256", sha256);
    map.set("codec", "aac-lc");
    // Fixed values that match pluginStartConfig's encoder settings.
    map.set("sampleRate", 48000);
    map.set("channelCount", channelCount);
    map.set("startedAt", formatIso8601(startedAt));
    map.set("sealedAt", formatIso8601(clock_.now()));
    Q_EMIT payload(map);
}

// --- Sources, storage, assembly ---------------------------------------------------------------

QCoro::Task<std::vector<RecorderSource>> WindowsRecorderFallback::listAppAudioSources() {
    Value reply;
    try {
        auto task = callMicApp("listAppAudioSources");
        reply = co_await std::move(task);
    } catch (const MissingPluginException &) {
        // A host without the handler gives an empty list rather than an error.
        co_return std::vector<RecorderSource>{};
    }
    std::vector<RecorderSource> sources;
    // A null reply also means no sources; any other non-list is a type error.
    if (reply.isNull()) co_return sources;
    if (!reply.isList()) throw TypeError("Expected a list of app audio sources.");
    for (const Value &entry : reply.asList()) {
        if (!entry.isMap()) continue;
        const ValueMap &map = entry.asMap();
        RecorderSource source;
        // A missing id or display name fails the whole listing, not just that entry.
        source.id = requiredText(map, "id");
        source.displayName = requiredText(map, "displayName");
        const Value &subtitle = map.get("subtitle");
        // A subtitle is optional, but if present it must be text.
        if (!subtitle.isNull()) {
            if (!subtitle.isString()) throw TypeError("Expected text for \"subtitle\".");
            source.subtitle = subtitle.asString();
        }
        sources.push_back(std::move(source));
    }
    co_return sources;
}

QCoro::Task<ValueMap> WindowsRecorderFallback::getStorageStatus() { co_return storageEntries(); }

QCoro::Task<> WindowsRecorderFallback::assembleRecording(QString outputPath, std::vector<QString> segmentPaths) {
    // Exactly one segment is accepted; zero or several raise UnsupportedError.
    if (segmentPaths.size() != 1) throw UnsupportedError(assemblyMessage());
    const QString &segment = segmentPaths.front();
    const QFileInfo outputInfo(outputPath);
    ensureDirectory(outputInfo.absolutePath());
    const QFileInfo segmentInfo(segment);
    if (outputInfo.exists() && segmentInfo.exists() &&
        outputInfo.canonicalFilePath() == segmentInfo.canonicalFilePath()) {
        co_return;
    }
    // The upload file is the segment itself under a second name (a hard link): no copy, no
    // second gigabyte on the disk. Linked beside the target and renamed over it, so a stale
    // upload file is replaced whole.
    {
        std::error_code error;
        const std::filesystem::path target = outputPath.toStdU16String();
        std::filesystem::path linked = target;
        linked += ".link";
        // Clears a leftover link from an earlier failed attempt so create_hard_link does not fail
        // on an existing name.
        std::filesystem::remove(linked, error);
        std::filesystem::create_hard_link(segment.toStdU16String(), linked, error);
        // The rename runs only if the link was made; one error_code carries the first failure
        // through.
        if (!error) std::filesystem::rename(linked, target, error);
        if (!error) co_return;
        // On any failure the half-made link is removed, then the copy path below runs.
        std::filesystem::remove(linked, error);
    }
    // Where the file system has no hard links: a copy, off the UI thread (it takes seconds).
    auto copy = runInBackground([segment, outputPath] {
        QFile input(segment);
        if (!input.open(QIODevice::ReadOnly)) throw FileSystemError("Cannot open file", segment.toStdString());
        // Written beside the target and renamed over it, so a failed copy never leaves half a file.
        QSaveFile output(outputPath);
        if (!output.open(QIODevice::WriteOnly)) throw FileSystemError("Cannot create file", outputPath.toStdString());
        // Uninitialized skips zero-filling; only the bytes read are ever written out.
        QByteArray buffer(kChunkBytes, Qt::Uninitialized);
        for (;;) {
            const qint64 read = input.read(buffer.data(), buffer.size());
            // A negative read is a read error; 0 marks the end of the file.
            if (read < 0) throw FileSystemError("Cannot read file", segment.toStdString());
            if (read == 0) break;
            if (output.write(buffer.constData(), read) != read) {
                // The system's reason (a full disk says so) goes with the error.
                throw FileSystemError("Cannot write file", outputPath.toStdString(), errno);
            }
        }
        // commit moves the temporary file over the target; on failure the target is left as it
        // was.
        if (!output.commit()) throw FileSystemError("Cannot write file", outputPath.toStdString(), errno);
    });
    co_await std::move(copy);
}

} // namespace quillmark
