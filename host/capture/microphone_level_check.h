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
    // failure().
    void start();
    // The peak (0 to 1) heard since the last call.
    double takeLevel();
    // kOk while the check runs or opens; the status it ended with otherwise.
    StatusCode failure() const { return failure_.load(); }
    // Releases the device; returns once it is released. Safe to call twice.
    void stop();

private:
    void run();

    std::unique_ptr<AudioStreamSource> source_;
    std::string microphone_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<double> peak_{0.0};
    std::atomic<StatusCode> failure_{kOk};
    std::thread thread_;
};

} // namespace quillmark::capture
