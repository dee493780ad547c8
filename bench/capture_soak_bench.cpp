// A long take through the capture session and the real AAC writer, fed by a synthetic source
// as fast as it goes: does memory stay flat, and does the file hold every second?
//
// Reports resident memory after the first minute of audio and at the end (the ratio should
// stay near 1.0), the peak, the time taken against the audio's length, and the file's length
// as ffprobe counts its packets (it must be the fed length within 0.1 s).
//
//   capture_soak_bench [SECONDS=10800]

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "host/capture/linux/ffmpeg_aac_writer.h"
#include "host/capture/mic_app_capture_session.h"

using namespace quillmark::capture;

namespace {

constexpr std::uint32_t kRate = 48000;

// Kilobytes of one line of /proc/self/status ("VmRSS", "VmHWM").
long statusKb(const char *key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size() + 1, nullptr, 10);
    }
    return -1;
}

// A microphone at 440 Hz and an app at 1000 Hz, 100 ms per drain, never waiting.
class SyntheticSource final : public AudioStreamSource {
public:
    explicit SyntheticSource(std::uint64_t totalFrames) : total_(totalFrames) {}
    StatusCode open(const CaptureTarget &, const std::atomic<bool> &) override { return kOk; }
    StatusCode start(const std::atomic<bool> &) override { return kOk; }
    void wait(std::chrono::milliseconds) override {}
    void drain(SampleBuffer &mic, SampleBuffer &app, bool) override {
        const std::uint64_t frames = std::min<std::uint64_t>(kRate / 10, total_ - produced_);
        if (frames == 0) return;
        chunk_.resize(frames * 2);
        for (unsigned track = 0; track < 2; ++track) {
            const double hz = track == 0 ? 440.0 : 1000.0;
            for (std::uint64_t i = 0; i < frames; ++i) {
                const double t = static_cast<double>(produced_ + i) / kRate;
                const auto value = static_cast<std::int16_t>(
                    std::lround(8000.0 * std::sin(2.0 * std::numbers::pi * hz * t)));
                chunk_[i * 2] = chunk_[i * 2 + 1] = value;
            }
            (track == 0 ? mic : app).append(chunk_);
        }
        produced_ += frames;
        if (produced_ >= 60ull * kRate && firstMinuteKb_.load() < 0)
            firstMinuteKb_.store(statusKb("VmRSS:"));
        if (produced_ >= total_) done_.store(true);
    }
    void close() override {}
    void wake() override {}

    std::atomic<bool> done_{false};
    std::atomic<long> firstMinuteKb_{-1};

private:
    std::uint64_t total_;
    std::uint64_t produced_ = 0;
    std::vector<std::int16_t> chunk_;
};

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10800.0;
    const auto totalFrames = static_cast<std::uint64_t>(seconds * kRate);
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("capture-soak-" + std::to_string(::getpid()) + ".m4a");

    auto source = std::make_unique<SyntheticSource>(totalFrames);
    SyntheticSource &feed = *source;
    MicAppCaptureSession session(std::move(source), std::make_unique<linux_audio::FfmpegAacWriter>(),
                                 {});
    const auto began = std::chrono::steady_clock::now();
    if (failed(session.start(1, path))) {
        std::fprintf(stderr, "the session did not start\n");
        return 1;
    }
    while (!feed.done_.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    session.stop();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const long endKb = statusKb("VmRSS:");
    const long peakKb = statusKb("VmHWM:");

    const std::string probe = "ffprobe -v error -select_streams a:0 -count_packets "
                              "-show_entries stream=nb_read_packets -of csv=p=0 '" +
                              path.string() + "'";
    double fileSeconds = -1;
    if (FILE *pipe = ::popen(probe.c_str(), "r")) {
        long packets = 0;
        if (std::fscanf(pipe, "%ld", &packets) == 1)
            fileSeconds = (static_cast<double>(packets) * 1024 - 1024) / kRate; // minus priming
        ::pclose(pipe);
    }
    std::filesystem::remove(path);

    const long firstKb = feed.firstMinuteKb_.load();
    std::printf("audio %.0f s in %.1f s (%.0fx real time)\n", seconds, took, seconds / took);
    std::printf("resident memory: after 1 min %.1f MB, at the end %.1f MB (x%.2f), peak %.1f MB\n",
                firstKb / 1024.0, endKb / 1024.0, firstKb > 0 ? static_cast<double>(endKb) / firstKb : 0.0,
                peakKb / 1024.0);
    const double off = fileSeconds - seconds;
    std::printf("file: %.3f s by its packets, %+.3f s from the audio fed (%s)\n", fileSeconds, off,
                std::abs(off) <= 0.1 ? "within 0.1 s" : "OFF");
    return std::abs(off) <= 0.1 ? 0 : 1;
}
