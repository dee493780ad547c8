#pragma once

// Host side of the mic + app audio recorder channel. Every method is answered synchronously
// inside the call handler on the UI thread; the channel owns at most one capture session.
//
//   "listAppAudioSources"  -> list of {"id", "displayName", "subtitle"?}, the apps playing to the
//                          default output first, each part sorted by name
//   "runPreflight" {sourceId} -> {"ready", "reason"?}
//   "startRecording" {sourceId, outputPath, microphone?} -> null once capture runs (microphone:
//                          an input device id; the default input without it); errors "bad_args",
//                          "already_recording", "start_failed" (details: the status as "0x…")
//   "pauseRecording", "resumeRecording", "stopRecording" -> null
//   "getLevel" -> double 0.0 to 1.0
//   anything else -> not implemented

#include <QTimer>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/method_channel.h"
#include "host/capture/app_audio_watch.h"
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
        // How long the listed apps are watched after a listing or a take, for a dashboard
        // left waiting.
        std::chrono::milliseconds watchFor = std::chrono::minutes(10);
    };

    MicAppRecorderChannel(BinaryMessenger &messenger, CapturePlatform &platform, Options options);
    MicAppRecorderChannel(BinaryMessenger &messenger, CapturePlatform &platform)
        : MicAppRecorderChannel(messenger, platform, Options{}) {}
    MicAppRecorderChannel(const MicAppRecorderChannel &) = delete;
    MicAppRecorderChannel &operator=(const MicAppRecorderChannel &) = delete;
    // Stops a recording in progress first, so its file is finalised.
    ~MicAppRecorderChannel();

    // Whether the watches of the apps listed last all flow (a take of any of them then gets
    // its audio from its first moment).
    bool appsWatched() const;

private:
    void handle(const MethodCall &call, MethodResult &result);
    Value runPreflight(const Value &arguments);
    void startRecording(const Value &arguments, MethodResult &result);
    void stopSession();
    // Between takes, keeps the audio of the apps listed last flowing (see AppAudioWatch), for
    // as long as `watchFor` after the listing or the take; none while a take runs.
    void watchListedApps();
    void endWatches();

    CapturePlatform &platform_;
    Options options_;
    std::unique_ptr<MicAppCaptureSession> session_;
    std::vector<std::uint32_t> listed_;
    std::map<std::uint32_t, std::unique_ptr<AppAudioWatch>> watches_;
    QTimer watchEnd_;
    MethodChannel channel_;
};

} // namespace quillmark::capture
