#pragma once

// Keeps one app's audio flowing between takes. On a sound server at its default latency a new
// stream on an output's monitor gets its first audio up to 2 s late unless another stream on it
// already flows (the output renders that far ahead, and what it rendered before the stream
// existed never reaches it), so a take of an app that is already playing would miss as much.
// The watch opens the app's streams alone through the platform's source, on a thread of its
// own, at the low latency a take asks for, and throws away what they deliver.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "host/capture/audio_stream_source.h"

namespace quillmark::capture {

class AppAudioWatch {
public:
    AppAudioWatch(std::unique_ptr<AudioStreamSource> source, std::uint32_t processId);
    ~AppAudioWatch();
    AppAudioWatch(const AppAudioWatch &) = delete;
    AppAudioWatch &operator=(const AppAudioWatch &) = delete;

    // Starts opening the app's streams and returns at once.
    void start();
    // Whether every stream of the app it opened has delivered audio.
    bool flowing() const { return flowing_.load(); }
    // Releases the streams; returns once they are released. Safe to call twice.
    void stop();

private:
    void run();

    std::unique_ptr<AudioStreamSource> source_;
    std::uint32_t processId_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> flowing_{false};
    std::thread thread_;
};

} // namespace quillmark::capture
