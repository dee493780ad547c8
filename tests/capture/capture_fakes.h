/*
 * Gives tests a capture platform whose stream sources and file writers share one SourceScript and
 * one WriterLog through shared pointers, so a test thread can feed audio and switch on failures
 * while the capture thread reads and writes. Audio moves from feed() into the script's queues, out
 * through FakeSource::drain() into the caller's buffers, and back in through
 * FakeWriter::writeChunk() into the log. Each shared struct guards every field with its own mutex
 * and notifies its condition variable on the changes a test waits for. The test's wait helpers
 * block on those notifications with a timeout instead of sleeping.
 */
#pragma once

// Stand-ins for the platform's stream source and file writer, fed and inspected by tests.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "host/capture/capture_platform.h"

namespace quillmark::test {

using namespace std::chrono_literals;

// Keeps every chunk it is given; fails the next `failures` calls when asked to.
struct WriterLog {
    // Locked by both the writer's methods and the test's helpers; the helpers wait on `changed`
    // under it.
    std::mutex mutex;
    std::condition_variable changed;
    std::filesystem::path path;
    bool opened = false;
    bool finalised = false;
    // The next `failures` calls fail, after `okBeforeFailure` more have succeeded.
    int failures = 0;
    int okBeforeFailure = 0;
    capture::StatusCode failureStatus = 0xA0010005; // EIO
    // Interleaved samples, so frames() divides by the channel count: 960 stereo samples give 480
    // frames, and a trailing odd sample is dropped by the integer division.
    std::vector<std::int16_t> samples;
    std::vector<std::uint32_t> chunkFrames;
    std::vector<capture::ChunkTime> times;

    std::size_t frames(unsigned channels = 2) {
        std::lock_guard lock(mutex);
        return samples.size() / channels;
    }
    // Waits until the writer holds at least `count` frames (false after 10 s).
    bool waitForFrames(std::size_t count, unsigned channels = 2) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return samples.size() / channels >= count; });
    }
};

class FakeWriter final : public capture::AudioFileWriter {
public:
    static constexpr capture::StatusCode kWriteFailure = 0xA0010005; // EIO

    explicit FakeWriter(std::shared_ptr<WriterLog> log) : log_(std::move(log)) {}
    capture::StatusCode open(const std::filesystem::path &path,
                             const capture::EncodingSettings &) override {
        std::lock_guard lock(log_->mutex);
        log_->path = path;
        // The path is recorded before the empty check, so a refused open still shows what was
        // tried while `opened` stays false.
        if (path.empty()) return capture::kErrorInvalidArg;
        log_->opened = true;
        return capture::kOk;
    }
    capture::StatusCode writeChunk(std::span<const std::int16_t> samples, std::uint32_t frames,
                                   const capture::ChunkTime &time) override {
        std::lock_guard lock(log_->mutex);
        // okBeforeFailure only counts down while failures remain. With failures = 2 and
        // okBeforeFailure = 1, the first call succeeds, the next two return failureStatus, and
        // later calls succeed again.
        if (log_->failures > 0) {
            if (log_->okBeforeFailure > 0) {
                --log_->okBeforeFailure;
            } else {
                --log_->failures;
                // A failed chunk is not appended, so samples, chunkFrames and times hold
                // successful writes only and stay the same length.
                return log_->failureStatus;
            }
        }
        log_->samples.insert(log_->samples.end(), samples.begin(), samples.end());
        log_->chunkFrames.push_back(frames);
        log_->times.push_back(time);
        // Wakes waitForFrames so it can recheck its frame count.
        log_->changed.notify_all();
        return capture::kOk;
    }
    void finalise() override {
        std::lock_guard lock(log_->mutex);
        log_->finalised = true;
        log_->changed.notify_all();
    }

private:
    std::shared_ptr<WriterLog> log_;
};

// Audio the test hands to the capture thread, and how the source's open() and start() behave.
struct SourceScript {
    std::mutex mutex;
    std::condition_variable changed;
    capture::StatusCode openResult = capture::kOk;
    // When set, open() blocks until it sees the cancel flag and then returns kErrorAbort. The flag
    // is only rechecked when `changed` is notified.
    bool openNeverFinishes = false;
    // start() waits until let through, as a new stream waits for its first audio.
    bool startHeld = false;
    capture::StatusCode startResult = capture::kOk;
    bool closed = false;
    std::vector<std::int16_t> mic;
    std::vector<std::int16_t> app;
    // Set by wake() or lose() and cleared by the next wait(), so one wake ends at most one wait.
    bool woken = false;
    // Waits the capture thread began since its last drain: one means the drained audio has
    // been dealt with (written or, while paused, discarded).
    int waitsSinceDrain = 0;
    std::optional<std::uint32_t> processId;
    // What the source's failure() says (its microphone is gone).
    capture::StatusCode failure = capture::kOk;
    // When the session said the take ends, and whether the last drain came after that.
    std::optional<std::chrono::steady_clock::time_point> endedAt;
    // Updated only by a drain marked last; true when endAt() came before it.
    bool lastDrainAfterEnd = false;

    void feed(std::vector<std::int16_t> micSamples, std::vector<std::int16_t> appSamples = {}) {
        std::lock_guard lock(mutex);
        mic.insert(mic.end(), micSamples.begin(), micSamples.end());
        app.insert(app.end(), appSamples.begin(), appSamples.end());
        changed.notify_all();
    }
    void lose(capture::StatusCode status) {
        std::lock_guard lock(mutex);
        failure = status;
        woken = true;
        changed.notify_all();
    }
    void letStart(capture::StatusCode result = capture::kOk) {
        std::lock_guard lock(mutex);
        startResult = result;
        startHeld = false;
        changed.notify_all();
    }
    bool waitUntilClosed() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [this] { return closed; });
    }
    bool isClosed() {
        std::lock_guard lock(mutex);
        return closed;
    }
    // Waits until the capture thread has taken everything fed so far and dealt with it.
    bool waitUntilProcessed() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s,
                                [&] { return mic.empty() && app.empty() && waitsSinceDrain > 0; });
    }
};

class FakeSource final : public capture::AudioStreamSource {
public:
    explicit FakeSource(std::shared_ptr<SourceScript> script) : script_(std::move(script)) {}
    capture::StatusCode open(const capture::CaptureTarget &target,
                             const std::atomic<bool> &cancelled) override {
        std::unique_lock lock(script_->mutex);
        script_->processId = target.processId;
        if (script_->openNeverFinishes) {
            script_->changed.wait(lock, [&] { return cancelled.load(); });
            return capture::kErrorAbort;
        }
        return script_->openResult;
    }
    capture::StatusCode start(const std::atomic<bool> &cancelled) override {
        std::unique_lock lock(script_->mutex);
        script_->changed.wait(lock, [&] { return !script_->startHeld || cancelled.load(); });
        // If start is still held here, the cancel flag ended the wait, so the call aborts;
        // otherwise it returns what letStart() chose.
        return script_->startHeld ? capture::kErrorAbort : script_->startResult;
    }
    void endAt(std::chrono::steady_clock::time_point at) override {
        std::lock_guard lock(script_->mutex);
        script_->endedAt = at;
    }
    void wait(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(script_->mutex);
        // Counted and announced before blocking, so waitUntilProcessed can tell that the loop
        // finished the previous drain.
        ++script_->waitsSinceDrain;
        script_->changed.notify_all();
        script_->changed.wait_for(lock, timeout, [&] {
            return script_->woken || !script_->mic.empty() || !script_->app.empty();
        });
        // Cleared whether or not the wake caused the return, so a stale wake cannot cut a later
        // wait short.
        script_->woken = false;
    }
    void drain(capture::SampleBuffer &mic, capture::SampleBuffer &app, bool last) override {
        std::lock_guard lock(script_->mutex);
        if (last) script_->lastDrainAfterEnd = script_->endedAt.has_value();
        mic.append(script_->mic);
        app.append(script_->app);
        script_->mic.clear();
        script_->app.clear();
        // Restarts the count that waitUntilProcessed relies on.
        script_->waitsSinceDrain = 0;
    }
    capture::StatusCode failure() override {
        std::lock_guard lock(script_->mutex);
        return script_->failure;
    }
    void close() override {
        std::lock_guard lock(script_->mutex);
        script_->closed = true;
        script_->changed.notify_all();
    }
    void wake() override {
        std::lock_guard lock(script_->mutex);
        script_->woken = true;
        script_->changed.notify_all();
    }

private:
    std::shared_ptr<SourceScript> script_;
};

// Its public fields are set by the test before use. Each createStreamSource() or
// createFileWriter() call returns a new object over the same script or log, so every source and
// writer it makes shares that state.
class FakePlatform final : public capture::CapturePlatform {
public:
    std::vector<capture::AppSourceEntry> entries;
    std::optional<std::string> systemReason;
    std::set<std::uint32_t> alive;
    capture::EncoderAvailability encoder{capture::kOk, true};
    std::shared_ptr<SourceScript> script = std::make_shared<SourceScript>();
    std::shared_ptr<WriterLog> log = std::make_shared<WriterLog>();

    std::vector<capture::AppSourceEntry> enumerateSources() override { return entries; }
    std::optional<std::string> systemCheck() override { return systemReason; }
    // Only ids the test put in `alive` count as running.
    bool processAlive(std::uint32_t processId) override { return alive.contains(processId); }
    capture::EncoderAvailability aacEncoder() override { return encoder; }
    std::unique_ptr<capture::AudioStreamSource> createStreamSource() override {
        return std::make_unique<FakeSource>(script);
    }
    std::unique_ptr<capture::AudioFileWriter> createFileWriter() override {
        return std::make_unique<FakeWriter>(log);
    }
};

} // namespace quillmark::test
