#pragma once

// Host side of the mic + app audio recorder channel. Every method is answered synchronously
// inside the call handler on the UI thread; the channel owns at most one capture session.
//
//   "listAppAudioSources"  -> list of {"id", "displayName", "subtitle"?}, sorted
//   "runPreflight" {sourceId} -> {"ready", "reason"?}
//   "startRecording" {sourceId, outputPath, microphone?} -> null once capture runs (microphone:
//                          an input device id; the default input without it); errors "bad_args",
//                          "already_recording", "start_failed" (details: the status as "0x…")
//   "pauseRecording", "resumeRecording", "stopRecording" -> null
//   "getLevel" -> double 0.0 to 1.0
//   anything else -> not implemented

#include <chrono>
#include <memory>

#include "engine/method_channel.h"
#include "host/capture/capture_platform.h"
#include "host/capture/mic_app_capture_session.h"

namespace quillmark::capture {

inline constexpr const char *kMicAppRecorderChannel = "quillmark/windows_mic_app_recorder";

class MicAppRecorderChannel {
public:
    struct Options {
        // How long "startRecording" waits for the capture to open.
        std::chrono::milliseconds startTimeout = std::chrono::seconds(12);
        // How long writes may keep failing before a capture ends by itself.
        std::chrono::milliseconds writeFailureLimit = std::chrono::seconds(3);
    };

    MicAppRecorderChannel(BinaryMessenger &messenger, CapturePlatform &platform, Options options);
    MicAppRecorderChannel(BinaryMessenger &messenger, CapturePlatform &platform)
        : MicAppRecorderChannel(messenger, platform, Options{}) {}
    MicAppRecorderChannel(const MicAppRecorderChannel &) = delete;
    MicAppRecorderChannel &operator=(const MicAppRecorderChannel &) = delete;
    // Stops a recording in progress first, so its file is finalised.
    ~MicAppRecorderChannel();

private:
    void handle(const MethodCall &call, MethodResult &result);
    Value runPreflight(const Value &arguments);
    void startRecording(const Value &arguments, MethodResult &result);
    void stopSession();

    CapturePlatform &platform_;
    Options options_;
    std::unique_ptr<MicAppCaptureSession> session_;
    MethodChannel channel_;
};

} // namespace quillmark::capture
