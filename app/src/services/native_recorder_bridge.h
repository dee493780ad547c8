#pragma once
// The one capture interface the rest of the application sees. Every operation forwards to a
// backend; the bridge adds only the conversion of raw event maps into typed events and their
// asynchronous, ordered delivery.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "engine/value.h"
#include "models/capture_mode.h"
#include "models/input_device.h"
#include "models/recorder_runtime_event.h"
#include "models/recorder_source.h"

namespace quillmark {

// A capture backend. Results and failures pass through the bridge unchanged. A backend may
// emit `payload` at any time, also inside one of its own calls.
class RecorderBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~RecorderBackend() override;

    // {"ready": bool, "reason": text, "freeBytes": number, "warning": text}, members optional.
    virtual QCoro::Task<ValueMap> runPreflight(CaptureMode mode, std::optional<std::string> sourceId) = 0;
    virtual QCoro::Task<> startRecording(CaptureMode mode, std::string recordingId,
                                         std::optional<std::string> sourceId) = 0;
    virtual QCoro::Task<> pauseRecording() = 0;
    virtual QCoro::Task<> resumeRecording() = 0;
    virtual QCoro::Task<> stopRecording() = 0;
    virtual QCoro::Task<std::vector<RecorderSource>> listAppAudioSources() = 0;
    // {"freeBytes": number, "warning": text}, members optional.
    virtual QCoro::Task<ValueMap> getStorageStatus() = 0;
    virtual QCoro::Task<> assembleRecording(QString outputPath, std::vector<QString> segmentPaths) = 0;
    // The microphones; a backend without a choice lists none (the system's default is used).
    virtual QCoro::Task<std::vector<InputDevice>> listInputDevices() { co_return std::vector<InputDevice>{}; }
    // The input the next recordings use, in both modes; none for the system's default.
    virtual void setMicrophone(std::optional<std::string> deviceId) { (void)deviceId; }
    // While on and nothing records, "level_changed" events carry the chosen input's level.
    // It ends once a recording has begun and comes back after it while still on.
    virtual QCoro::Task<> setLevelCheck(bool on) {
        (void)on;
        co_return;
    }

Q_SIGNALS:
    // One raw event map with its "type" entry.
    void payload(const quillmark::ValueMap &map);
};

// Never fails: an unknown or missing "type" gives an `error` event. The map is kept unchanged.
RecorderRuntimeEvent runtimeEventFromPayload(const ValueMap &map);

class NativeRecorderBridge : public QObject {
    Q_OBJECT
public:
    explicit NativeRecorderBridge(RecorderBackend &backend, QObject *parent = nullptr);
    ~NativeRecorderBridge() override;

    RecorderBackend &backend() const { return backend_; }

    QCoro::Task<ValueMap> runPreflight(CaptureMode mode, std::optional<std::string> sourceId);
    // The campaign id and display name are for backends that want them; this one drops them.
    QCoro::Task<> startRecording(std::string campaignId, CaptureMode mode, std::string recordingId,
                                 std::optional<std::string> sourceDisplayName,
                                 std::optional<std::string> sourceId);
    QCoro::Task<> pauseRecording();
    QCoro::Task<> resumeRecording();
    QCoro::Task<> stopRecording();
    QCoro::Task<std::vector<RecorderSource>> listAppAudioSources();
    QCoro::Task<ValueMap> getStorageStatus();
    QCoro::Task<> assembleRecording(QString outputPath, std::vector<QString> segmentPaths);
    QCoro::Task<std::vector<InputDevice>> listInputDevices();
    void setMicrophone(std::optional<std::string> deviceId) { backend_.setMicrophone(std::move(deviceId)); }
    QCoro::Task<> setLevelCheck(bool on);

Q_SIGNALS:
    // Delivered from the event loop in the order the backend emitted them, never inside the
    // backend call that emitted them. Events emitted while nobody is connected are lost.
    void event(const quillmark::RecorderRuntimeEvent &event);

private:
    RecorderBackend &backend_;
};

} // namespace quillmark
