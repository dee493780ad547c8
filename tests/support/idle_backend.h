#pragma once
// A capture backend with nothing to capture: ready, 50 GiB free, no sources. For the screens'
// tests and the start-up benchmark, where only the application itself should cost anything.

#include "services/native_recorder_bridge.h"

namespace quillmark::test {

class IdleBackend : public RecorderBackend {
public:
    QCoro::Task<ValueMap> runPreflight(CaptureMode, std::optional<std::string>) override {
        co_return ValueMap{{"ready", true}};
    }
    QCoro::Task<> startRecording(CaptureMode, std::string, std::optional<std::string>) override { co_return; }
    QCoro::Task<> pauseRecording() override { co_return; }
    QCoro::Task<> resumeRecording() override { co_return; }
    QCoro::Task<> stopRecording() override { co_return; }
    QCoro::Task<std::vector<RecorderSource>> listAppAudioSources() override { co_return {}; }
    QCoro::Task<ValueMap> getStorageStatus() override {
        co_return ValueMap{{"freeBytes", std::int64_t(53687091200)}};
    }
    QCoro::Task<> assembleRecording(QString, std::vector<QString>) override { co_return; }
};

} // namespace quillmark::test
