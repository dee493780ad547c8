#pragma once
// The desktop capture backend. Microphone-only recordings go through the audio recorder
// plug-in; microphone + application audio goes through the host's capture engine on the
// "quillmark/windows_mic_app_recorder" channel. Either way one recording is one continuous
// "000000.m4a" in a folder of its own, described (size, SHA-256, duration) when it stops.

#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "engine/event_channel.h"
#include "engine/method_channel.h"
#include "services/native_recorder_bridge.h"

namespace quillmark {

enum class WindowsRecorderState { idle, recording, paused };

class WindowsRecorderFallback final : public RecorderBackend {
    Q_OBJECT
public:
    // A monotonic reading for the stopwatch, so wall-clock jumps do not change durations.
    using MonotonicNow = std::function<std::chrono::microseconds()>;

    explicit WindowsRecorderFallback(BinaryMessenger &messenger, const Clock &clock = Clock::system(),
                                     MonotonicNow monotonicNow = {}, QObject *parent = nullptr);
    ~WindowsRecorderFallback() override;

    QCoro::Task<ValueMap> runPreflight(CaptureMode mode, std::optional<std::string> sourceId) override;
    QCoro::Task<> startRecording(CaptureMode mode, std::string recordingId,
                                 std::optional<std::string> sourceId) override;
    QCoro::Task<> pauseRecording() override;
    QCoro::Task<> resumeRecording() override;
    QCoro::Task<> stopRecording() override;
    QCoro::Task<std::vector<RecorderSource>> listAppAudioSources() override;
    QCoro::Task<ValueMap> getStorageStatus() override;
    QCoro::Task<> assembleRecording(QString outputPath, std::vector<QString> segmentPaths) override;
    QCoro::Task<std::vector<InputDevice>> listInputDevices() override;
    void setMicrophone(std::optional<std::string> deviceId) override { microphone_ = std::move(deviceId); }
    QCoro::Task<> setLevelCheck(bool on) override;

    WindowsRecorderState state() const noexcept { return state_; }

    // dBFS to 0..1: 0 for -80 dBFS and below (and for non-finite values), 1 for 0 dBFS and above.
    static double normalizedLevel(double dbfs);
    // The folder of one recording under the application-support folder (not created here).
    static QString recordingDirectory(const std::string &recordingId);
    // The low-space warning for this much free space, or none.
    static std::optional<std::string> storageWarningFor(std::int64_t freeBytes);

private:
    class Stopwatch {
    public:
        explicit Stopwatch(MonotonicNow now) : now_(std::move(now)) {}
        void start();
        void halt();
        std::int64_t elapsedMs() const;

    private:
        MonotonicNow now_;
        std::chrono::microseconds accumulated_{0};
        std::optional<std::chrono::microseconds> runningSince_;
    };

    QCoro::Task<ValueMap> micAppPreflight(std::optional<std::string> sourceId);
    QCoro::Task<ValueMap> micOnlyPreflight();
    QCoro::Task<> startMicAppRecording(std::string recordingId, std::optional<std::string> sourceId);
    QCoro::Task<> startMicOnlyRecording(std::string recordingId);
    QCoro::Task<Value> callMicApp(std::string method, Value arguments = {});
    QCoro::Task<Value> callPlugin(std::string method, Value arguments = {});
    void pollMicAppLevel();
    // The idle level check of the chosen input through the plug-in; best effort (a failure
    // only leaves the meter still).
    QCoro::Task<> startLevelCheckNow();
    QCoro::Task<> stopLevelCheckNow();
    QCoro::Task<> emitSegmentSealed(std::string path, int channelCount, Timestamp startedAt,
                                    std::int64_t durationMs);
    void emitLevel(double level);
    // Emits "interrupted" when `failure` says the host's capture ended by itself; true then.
    bool reportCaptureEnded(std::exception_ptr failure);
    void resetCapture();
    ValueMap storageEntries() const;

    const Clock &clock_;
    MonotonicNow monotonicNow_;
    MethodChannel micApp_;
    MethodChannel plugin_;
    EventChannel amplitude_;

    bool hasAudioRecorder_ = false;
    std::unique_ptr<EventSubscription> amplitudeSubscription_;
    std::unique_ptr<EventSubscription> levelCheckSubscription_;
    std::optional<std::string> microphone_;
    bool levelCheckWanted_ = false;
    bool levelCheckRunning_ = false;
    QTimer levelTimer_;
    std::optional<Stopwatch> captureStopwatch_;
    std::optional<std::string> recordingId_;
    std::optional<std::string> outputPath_;
    std::optional<Timestamp> startedAt_;
    CaptureMode captureMode_ = CaptureMode::micOnly;
    WindowsRecorderState state_ = WindowsRecorderState::idle;
    bool captureEndedReported_ = false;
};

} // namespace quillmark
