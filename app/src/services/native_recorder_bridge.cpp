/*
 * Forwards each capture operation to a RecorderBackend, awaiting the backend's task and passing
 * its result or exception through unchanged. The constructor connects the backend's raw payload
 * signal. Each map is turned into a RecorderRuntimeEvent at once, and the event signal is emitted
 * later from the event loop, in emission order.
 */
#include "services/native_recorder_bridge.h"

#include <array>
#include <utility>

namespace quillmark {

RecorderBackend::~RecorderBackend() = default;

RecorderRuntimeEvent runtimeEventFromPayload(const ValueMap &map) {
    // Names are matched exactly and case-sensitively; anything not here becomes an error event.
    static constexpr std::array<std::pair<std::string_view, RecorderRuntimeEventType>, 5> kTypes{{
        {"level_changed", RecorderRuntimeEventType::levelChanged},
        {"segment_sealed", RecorderRuntimeEventType::segmentSealed},
        {"interrupted", RecorderRuntimeEventType::interrupted},
        {"source_lost", RecorderRuntimeEventType::sourceLost},
        {"stopped", RecorderRuntimeEventType::stopped},
    }};
    RecorderRuntimeEventType type = RecorderRuntimeEventType::error;
    // A missing or non-string "type" leaves the error type in place.
    if (const Value *text = map.find(Value("type")); text && text->isString()) {
        for (const auto &[name, candidate] : kTypes) {
            if (text->asString() == name) {
                type = candidate;
                break;
            }
        }
    }
    // The whole map, "type" included, travels with the event.
    return RecorderRuntimeEvent{type, map};
}

NativeRecorderBridge::NativeRecorderBridge(RecorderBackend &backend, QObject *parent)
    : QObject(parent), backend_(backend) {
    // Posted to this object, so delivery is later and keeps the emission order.
    connect(&backend_, &RecorderBackend::payload, this, [this](const ValueMap &map) {
        // The event is converted at emission time and captured by value, so the backend may reuse
        // or change its map afterwards; a queued call to this object runs in the order posted.
        QMetaObject::invokeMethod(
            this, [this, typed = runtimeEventFromPayload(map)] { Q_EMIT event(typed); },
            Qt::QueuedConnection);
    });
}

NativeRecorderBridge::~NativeRecorderBridge() = default;

QCoro::Task<ValueMap> NativeRecorderBridge::runPreflight(CaptureMode mode, std::optional<std::string> sourceId) {
    auto task = backend_.runPreflight(mode, std::move(sourceId));
    co_return co_await std::move(task);
}

// The first and fourth arguments are accepted and not passed to the backend.
QCoro::Task<> NativeRecorderBridge::startRecording(std::string, CaptureMode mode, std::string recordingId,
                                                   std::optional<std::string>,
                                                   std::optional<std::string> sourceId) {
    auto task = backend_.startRecording(mode, std::move(recordingId), std::move(sourceId));
    co_await std::move(task);
}

QCoro::Task<> NativeRecorderBridge::pauseRecording() {
    auto task = backend_.pauseRecording();
    co_await std::move(task);
}

QCoro::Task<> NativeRecorderBridge::resumeRecording() {
    auto task = backend_.resumeRecording();
    co_await std::move(task);
}

QCoro::Task<> NativeRecorderBridge::stopRecording() {
    auto task = backend_.stopRecording();
    co_await std::move(task);
}

QCoro::Task<std::vector<RecorderSource>> NativeRecorderBridge::listAppAudioSources() {
    auto task = backend_.listAppAudioSources();
    co_return co_await std::move(task);
}

QCoro::Task<std::vector<InputDevice>> NativeRecorderBridge::listInputDevices() {
    auto task = backend_.listInputDevices();
    co_return co_await std::move(task);
}

QCoro::Task<> NativeRecorderBridge::setLevelCheck(bool on) {
    auto task = backend_.setLevelCheck(on);
    co_await std::move(task);
}

QCoro::Task<ValueMap> NativeRecorderBridge::getStorageStatus() {
    auto task = backend_.getStorageStatus();
    co_return co_await std::move(task);
}

QCoro::Task<> NativeRecorderBridge::assembleRecording(QString outputPath, std::vector<QString> segmentPaths) {
    auto task = backend_.assembleRecording(std::move(outputPath), std::move(segmentPaths));
    co_await std::move(task);
}

} // namespace quillmark
