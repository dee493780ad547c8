#pragma once

// A live level of one input device while nothing records, so a user sees that the microphone
// picks up sound before pressing Record. Opens the microphone alone through the platform's
// source on a thread of its own and writes nothing.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "host/capture/audio_stream_source.h"
#include "host/capture/capture_status.h"

namespace quillmark::capture {

class MicrophoneLevelCheck {
public:
    // `microphone`: the input device, empty for the system's default input.
    MicrophoneLevelCheck(std::unique_ptr<AudioStreamSource> source, std::string microphone);
    ~MicrophoneLevelCheck();
    MicrophoneLevelCheck(const MicrophoneLevelCheck &) = delete;
    MicrophoneLevelCheck &operator=(const MicrophoneLevelCheck &) = delete;

    // Starts opening the device and returns at once; a device that cannot be opened shows in
    // failure(). `previous`, the check this one replaces, runs on until this one's stream
    // flows (or fails) and is stopped then: on a source at the sound server's default latency a
    // new stream gets its first audio up to 2 s late unless another stream on it flows, and a
    // take started in that gap would lose as much.
    void start(std::shared_ptr<MicrophoneLevelCheck> previous = nullptr);
    // The peak (0 to 1) heard since the last call.
    double takeLevel();
    // Whether its stream has delivered audio: a take on the same device then gets its own at
    // once.
    bool flowing() const { return flowing_.load(); }
    // kOk while the check runs or opens; the status it ended with otherwise.
    StatusCode failure() const { return failure_.load(); }
    // Releases the device; returns once it is released. Safe to call twice.
    void stop();

private:
    void run();
    void stopPrevious();

    std::unique_ptr<AudioStreamSource> source_;
    std::string microphone_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<double> peak_{0.0};
    std::atomic<bool> flowing_{false};
    std::atomic<StatusCode> failure_{kOk};
    std::shared_ptr<MicrophoneLevelCheck> previous_; // owned by the thread while it runs
    std::thread thread_;
};

} // namespace quillmark::capture
