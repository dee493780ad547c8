#pragma once

#include <QObject>
#include <QThreadPool>
#include <QTimer>

#include <memory>
#include <optional>

#include "engine/event_channel.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "plugins/audio_recorder/recorder_backend.h"

namespace quillmark::plugins {

inline constexpr const char *kAudioRecorderChannel = "quillmark/audio_recorder";
inline constexpr const char *kAudioRecorderAmplitudeChannel = "quillmark/audio_recorder/amplitude";

// Native side of the microphone recorder: one recorder per process, recording the microphone
// into an AAC-LC .m4a file (the same writer as the mic + app capture).
//
// Methods: "hasPermission" -> bool, "listInputDevices" -> [{id, label}],
// "isEncoderSupported" {encoder} -> bool, "start" {path, config} -> null, "pause", "resume"
// -> null, "stop" -> path or null, "dispose" -> null, "startLevelCheck" {device?} -> null,
// "stopLevelCheck" -> null. Errors of "start": "bad_args", "unsupported_encoder",
// "already_recording", "start_failed" (details: the status as "0x…").
// Amplitude: listen on the event channel with {intervalMs}; every interval an event
// {current, max} in dBFS (-160 for silence or when nothing records). Between recordings a level
// check (the chosen input device opened, nothing written) feeds the same events; a recording's
// start ends it.
//
// Calls run one at a time, in order, on a worker thread, and the audio on the recording's own
// capture thread, so the window never waits for the sound server or the encoder.
class AudioRecorderPlugin final : public Plugin {
public:
    AudioRecorderPlugin(BinaryMessenger &messenger, std::unique_ptr<RecorderBackend> backend);
    ~AudioRecorderPlugin() override;

    static void registerWith(PluginRegistrar &registrar);

    struct Recorder;

private:
    void handle(const MethodCall &call, std::unique_ptr<MethodResult> result);
    void emitAmplitude();

    std::shared_ptr<Recorder> recorder_;
    std::unique_ptr<QObject> context_;
    QThreadPool worker_;
    MethodChannel channel_;
    EventChannel amplitude_;
    QTimer amplitudeTimer_;
    std::optional<EventSink> amplitudeSink_;
    double maxDb_;
    // The capture that ended by itself was reported on the amplitude stream.
    bool failureReported_ = false;
};

} // namespace quillmark::plugins
