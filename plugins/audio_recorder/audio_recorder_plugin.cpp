/*
 * Connects method-channel calls and an amplitude event stream to a microphone recorder whose work
 * runs on a one-thread pool. handle checks arguments first, wraps each method as an operation on
 * the shared Recorder, runs it on worker_, and posts the Outcome back through context_ to answer
 * the call. Recorder holds the capture session and the idle level check, and its levelMutex guards
 * the two pointers that the timer-driven emitAmplitude reads from the other thread. maxDb_ and
 * failureReported_ are reset only when a "start" or "startLevelCheck" succeeds.
 */
#include "plugins/audio_recorder/audio_recorder_plugin.h"

#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>

#include "engine/channel_errors.h"
#include "host/capture/app_sources.h"
#include "host/capture/capture_texts.h"
#include "host/capture/mic_app_capture_session.h"
#include "host/capture/microphone_level_check.h"

namespace quillmark::plugins {

RecorderBackend::~RecorderBackend() = default;

namespace {

// Floor in dBFS, used for a zero level and for any level quieter than it.
constexpr double kSilenceDb = -160.0;
constexpr const char *kAacLc = "aacLc";

// Defaults when no config is given: 48 kHz mono at 128000 bit/s, with an empty device.
struct StartRequest {
    std::string path;
    capture::EncodingSettings encoding{{48000, 1}, 128000};
    std::string device;
};

// What a call does on the worker: its reply value, or the error to answer with.
struct Outcome {
    Value value;
    std::optional<PlatformException> error;
};

// Null when `map` is not a map or has no `key`.
const Value *member(const Value &map, const char *key) {
    return map.isMap() ? map.asMap().find(Value(key)) : nullptr;
}

// A missing or null member gives `fallback`, but any other non-integer throws bad_args, so a wrong
// type is never quietly replaced by the default.
std::int64_t intMember(const Value &map, const char *key, std::int64_t fallback) {
    const Value *value = member(map, key);
    if (value == nullptr || value->isNull()) return fallback;
    if (!value->isInt())
        throw PlatformException("bad_args", std::string("Expected an integer ") + key + ".");
    return value->asInt64();
}

StartRequest startRequest(const Value &arguments) {
    StartRequest request;
    const Value *path = member(arguments, "path");
    if (path == nullptr || !path->isString() || path->asString().empty()) {
        throw PlatformException("bad_args", "Expected a non-empty path.");
    }
    request.path = path->asString();
    const Value *config = member(arguments, "config");
    // Without a config, the defaults of StartRequest stand.
    if (config == nullptr || config->isNull()) return request;
    if (!config->isMap()) throw PlatformException("bad_args", "Expected a config map.");
    if (const Value *encoder = member(*config, "encoder");
        encoder != nullptr && !encoder->isNull()) {
        // An encoder that is given must be exactly "aacLc"; a null or missing one is accepted.
        if (!encoder->isString() || encoder->asString() != kAacLc) {
            throw PlatformException("unsupported_encoder",
                                    "Only AAC-LC (aacLc) recording is supported.");
        }
    }
    const std::int64_t bitRate = intMember(*config, "bitRate", 128000);
    const std::int64_t sampleRate = intMember(*config, "sampleRate", 48000);
    const std::int64_t channels = intMember(*config, "numChannels", 1);
    // The ranges are checked before narrowing, so the casts below cannot truncate; a sampleRate of
    // 4294967296, for example, is rejected instead of becoming 0.
    if (bitRate < 8000 || bitRate > 512000)
        throw PlatformException("bad_args", "bitRate must be 8000 to 512000.");
    if (sampleRate < 8000 || sampleRate > 96000)
        throw PlatformException("bad_args", "sampleRate must be 8000 to 96000.");
    if (channels < 1 || channels > 2)
        throw PlatformException("bad_args", "numChannels must be 1 or 2.");
    request.encoding = {
        {static_cast<std::uint32_t>(sampleRate), static_cast<std::uint16_t>(channels)},
        static_cast<std::uint32_t>(bitRate)};
    // A device that is given must be a string; a null or missing one leaves the device empty.
    if (const Value *device = member(*config, "device"); device != nullptr && !device->isNull()) {
        if (!device->isString()) throw PlatformException("bad_args", "Expected a device id.");
        request.device = device->asString();
    }
    // Automatic gain, echo cancellation and noise suppression are never applied here, so the
    // flags that turn them off need no handling.
    return request;
}

Outcome alreadyRecording() {
    return {{}, PlatformException("already_recording", "The recorder is already recording.")};
}

// "device" of a level check: text, or null / missing for the system's default input.
std::string deviceArgument(const Value &arguments) {
    // Null or missing gives an empty string, and any other non-string throws bad_args.
    const Value *device = member(arguments, "device");
    if (device == nullptr || device->isNull()) return {};
    if (!device->isString()) throw PlatformException("bad_args", "Expected a device id.");
    return device->asString();
}

} // namespace

// Worker-thread state. The UI thread only reads the level, through `levelSession`.
struct AudioRecorderPlugin::Recorder {
    std::shared_ptr<RecorderBackend> backend;
    std::shared_ptr<capture::MicAppCaptureSession> session;
    std::string path;

    // Guards levelSession and levelCheck, the pointers read from the UI thread; session and path
    // are touched only by worker operations.
    std::mutex levelMutex;
    std::shared_ptr<const capture::MicAppCaptureSession> levelSession;

    // The idle level check; it ends once a recording has begun.
    std::shared_ptr<capture::MicrophoneLevelCheck> levelCheck;

    // A session that exists but no longer runs, because it ended by itself, does not count as
    // recording.
    bool recording() const { return session && session->running(); }
    // session is set first, then copied into levelSession under the lock, so readers see the old
    // pointer or the new one and nothing in between.
    void setSession(std::shared_ptr<capture::MicAppCaptureSession> next) {
        session = std::move(next);
        std::lock_guard lock(levelMutex);
        levelSession = session;
    }
    // Starts `next` (or none) in place of the running check, which the new one ends once its
    // own stream flows.
    void setLevelCheck(std::shared_ptr<capture::MicrophoneLevelCheck> next) {
        // Only the swap is done under the lock; start and stop are called after it is released, so
        // level() and failure() never wait on them.
        std::shared_ptr<capture::MicrophoneLevelCheck> previous;
        {
            std::lock_guard lock(levelMutex);
            previous = std::exchange(levelCheck, next);
        }
        if (next) {
            next->start(std::move(previous));
        } else if (previous) {
            previous->stop();
        }
    }
    double level() {
        std::shared_ptr<const capture::MicAppCaptureSession> current;
        std::shared_ptr<capture::MicrophoneLevelCheck> check;
        {
            std::lock_guard lock(levelMutex);
            current = levelSession;
            check = levelCheck;
        }
        // A session takes precedence over the check; with neither, the level is 0.0, which
        // emitAmplitude reports as -160.
        if (current) return current->level();
        return check ? check->takeLevel() : 0.0;
    }
    // Why the running capture ended by itself, or kOk.
    capture::StatusCode failure() {
        std::lock_guard lock(levelMutex);
        return levelSession ? levelSession->failure() : capture::kOk;
    }
    // Finalises the file, the take ending at `askedAt` (now without it); returns its path, or
    // none when nothing was recording.
    std::optional<std::string> stop(std::optional<std::chrono::steady_clock::time_point> askedAt = std::nullopt) {
        // This checks only that a session exists, so it also finalises one that ended by itself;
        // path is returned and cleared in one step.
        if (!session) return std::nullopt;
        session->stop(askedAt);
        setSession(nullptr);
        return std::exchange(path, {});
    }
};

AudioRecorderPlugin::AudioRecorderPlugin(BinaryMessenger &messenger,
                                         std::unique_ptr<RecorderBackend> backend)
    : recorder_(std::make_shared<Recorder>()), context_(std::make_unique<QObject>()),
      channel_(kAudioRecorderChannel, messenger),
      amplitude_(kAudioRecorderAmplitudeChannel, messenger), maxDb_(kSilenceDb) {
    recorder_->backend = std::move(backend);
    // With one thread, operations run one at a time in the order handle queued them.
    worker_.setMaxThreadCount(1);
    channel_.setMethodCallHandler(
        [this](const MethodCall &call, std::unique_ptr<MethodResult> result) {
            handle(call, std::move(result));
        });
    QObject::connect(&amplitudeTimer_, &QTimer::timeout, context_.get(),
                     [this] { emitAmplitude(); });
    amplitude_.setStreamHandler(StreamHandler{
        [this](const Value &arguments, EventSink sink) {
            // intervalMs must be an integer from 1 to 3,600,000, which also keeps the cast to int
            // for the timer in range.
            const Value *interval = member(arguments, "intervalMs");
            if (interval == nullptr || !interval->isInt() || interval->asInt64() <= 0 ||
                interval->asInt64() > 3'600'000) {
                throw PlatformException("bad_args", "Expected a positive intervalMs.");
            }
            // emplace replaces any earlier sink, and start restarts a running timer with the new
            // interval.
            amplitudeSink_.emplace(std::move(sink));
            amplitudeTimer_.start(static_cast<int>(interval->asInt64()));
        },
        [this](const Value &) {
            amplitudeTimer_.stop();
            amplitudeSink_.reset();
        }});
}

AudioRecorderPlugin::~AudioRecorderPlugin() {
    // Handlers are removed first, so no new call or listener reaches a plugin that is being
    // destroyed.
    channel_.setMethodCallHandler({});
    amplitude_.setStreamHandler({});
    amplitudeTimer_.stop();
    // A recording still running is finished so its file is complete.
    worker_.start([recorder = recorder_] {
        recorder->stop();
        recorder->setLevelCheck(nullptr);
    });
    worker_.waitForDone();
}

void AudioRecorderPlugin::registerWith(PluginRegistrar &registrar) {
    registrar.addPlugin(std::make_unique<AudioRecorderPlugin>(registrar.messenger(),
                                                              createPlatformRecorderBackend()));
}

void AudioRecorderPlugin::emitAmplitude() {
    if (!amplitudeSink_) return;
    // A capture that ended by itself is reported once on the stream, with the reason.
    if (const capture::StatusCode failure = recorder_->failure(); capture::failed(failure)) {
        if (!failureReported_) {
            failureReported_ = true;
            amplitudeSink_->error(capture::kCaptureFailedCode,
                                  capture::captureEndedReason(failure),
                                  Value(capture::formatStatus(failure)));
        }
        // While the capture stays failed, every later tick sends nothing.
        return;
    }
    const double level = recorder_->level();
    // The level is linear: 0.5 gives 20·log10(0.5) ≈ -6.02 dBFS, while 1e-9 would give -180 and is
    // clamped to -160.
    const double current =
        level > 0.0 ? std::max(kSilenceDb, 20.0 * std::log10(level)) : kSilenceDb;
    // The peak only rises until a successful start or level check resets it.
    maxDb_ = std::max(maxDb_, current);
    amplitudeSink_->success(Value::map({{"current", current}, {"max", maxDb_}}));
}

void AudioRecorderPlugin::handle(const MethodCall &call, std::unique_ptr<MethodResult> result) {
    std::function<Outcome(Recorder &)> operation;
    bool resetsMax = false;
    const std::string &method = call.method;
    // Calls wait their turn on the worker; a take starts, pauses and ends when it was asked to,
    // as the app's timer counts it.
    const auto askedAt = std::chrono::steady_clock::now();
    // Argument errors thrown while building an operation are answered at once, before anything
    // reaches the worker.
    try {
        if (method == "hasPermission") {
            operation = [](Recorder &recorder) {
                return Outcome{recorder.backend->hasPermission(), {}};
            };
        } else if (method == "listInputDevices") {
            operation = [](Recorder &recorder) {
                Value::List devices;
                for (const InputDevice &device : recorder.backend->inputDevices()) {
                    devices.emplace_back(Value::map({{"id", device.id}, {"label", device.label}}));
                }
                return Outcome{Value(std::move(devices)), {}};
            };
        } else if (method == "isEncoderSupported") {
            const Value *encoder = member(call.arguments, "encoder");
            const bool aac =
                encoder != nullptr && encoder->isString() && encoder->asString() == kAacLc;
            // Only the argument check happens here; the backend, which may block, is asked on the
            // worker.
            operation = [aac](Recorder &recorder) {
                return Outcome{aac && recorder.backend->aacSupported(), {}};
            };
        } else if (method == "start") {
            resetsMax = true;
            // startRequest runs here, in handle, so bad arguments fail before anything is queued.
            operation = [request = startRequest(call.arguments), askedAt](Recorder &recorder) -> Outcome {
                if (recorder.recording()) return alreadyRecording();
                // Finalises an earlier session that ended by itself, so its file is complete
                // before the new session replaces it.
                recorder.stop();
                capture::MicAppCaptureSession::Settings settings;
                settings.encoding = request.encoding;
                settings.microphone = request.device;
                auto session = std::make_shared<capture::MicAppCaptureSession>(
                    recorder.backend->createSource(), recorder.backend->createWriter(),
                    std::move(settings));
                const capture::StatusCode status =
                    session->start(std::nullopt, capture::pathFromUtf8(request.path), askedAt);
                if (capture::failed(status)) {
                    return {{},
                            PlatformException("start_failed", "Failed to start recording.",
                                              Value(capture::formatStatus(status)))};
                }
                // Only now: beside the check's flowing stream the take's own gets its first
                // audio at once; alone, on a source at the server's default latency, a new
                // stream waits up to 2 s for it.
                recorder.setLevelCheck(nullptr);
                recorder.setSession(std::move(session));
                recorder.path = request.path;
                return {};
            };
        } else if (method == "pause" || method == "resume") {
            operation = [pause = method == "pause", askedAt](Recorder &recorder) {
                // Pause and resume without a running session succeed and do nothing.
                if (recorder.session && recorder.session->running()) {
                    recorder.session->setPaused(pause, askedAt);
                    // Zeroing the level makes the amplitude stream report silence while paused.
                    if (pause) recorder.session->setLevel(0.0);
                }
                return Outcome{};
            };
        } else if (method == "stop") {
            operation = [askedAt](Recorder &recorder) {
                const std::optional<std::string> path = recorder.stop(askedAt);
                // Null when nothing was recording.
                return Outcome{path ? Value(*path) : Value(), {}};
            };
        } else if (method == "startLevelCheck") {
            resetsMax = true;
            operation = [device = deviceArgument(call.arguments)](Recorder &recorder) -> Outcome {
                if (recorder.recording()) return alreadyRecording();
                recorder.setLevelCheck(std::make_shared<capture::MicrophoneLevelCheck>(
                    recorder.backend->createSource(), device));
                return {};
            };
        } else if (method == "stopLevelCheck") {
            operation = [](Recorder &recorder) {
                recorder.setLevelCheck(nullptr);
                return Outcome{};
            };
        } else if (method == "dispose") {
            // Ends the recording only: the level check has its own stop.
            operation = [](Recorder &recorder) {
                recorder.stop();
                return Outcome{};
            };
        } else {
            // Unknown methods are answered at once, without using the worker.
            result->notImplemented();
            return;
        }
    } catch (const PlatformException &e) {
        result->error(e.code(), e.message(), e.details());
        return;
    }

    // A shared_ptr lets the worker task and the queued reply, both copyable callables, hold the
    // same result.
    std::shared_ptr<MethodResult> pending(std::move(result));
    QObject *context = context_.get();
    worker_.start([pending, operation = std::move(operation), recorder = recorder_, context,
                   resetsMax, this] {
        Outcome outcome;
        try {
            // An exception becomes an "error" reply carrying its what() text, so the call is still
            // answered.
            outcome = operation(*recorder);
        } catch (const std::exception &e) {
            outcome.error.emplace("error", e.what());
        }
        // The reply runs on context_'s thread, where emitAmplitude also runs, so maxDb_ and
        // failureReported_ are only touched there.
        QMetaObject::invokeMethod(
            context,
            [pending, outcome = std::move(outcome), resetsMax, this] {
                if (outcome.error) {
                    pending->error(outcome.error->code(), outcome.error->message(),
                                   outcome.error->details());
                    return;
                }
                // The reset happens only after a successful start or level check, so a rejected
                // call keeps the current peak.
                if (resetsMax) {
                    maxDb_ = kSilenceDb;
                    failureReported_ = false;
                }
                pending->success(outcome.value);
            },
            Qt::QueuedConnection);
    });
}

} // namespace quillmark::plugins
