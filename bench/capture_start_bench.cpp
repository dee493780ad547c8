// A take's first moment, over many takes against a private sound server without low-latency
// readers (the condition users meet; QUILLMARK_TEST_SOUND_SERVER=pipewire for PipeWire):
//
// - start gap: where in the file the microphone's sound begins (the file counts from the
//   moment the take was asked for), when Record is pressed as on a dashboard that has waited a
//   while (the microphone's level check and the watch on the app flowing), and right after the
//   level check started;
// - app onset: where the sound of an app that was already playing begins;
// - the file against the take: its length less the time from the start request to the stop
//   request.
//
// The reference is a plain new reader of the microphone (parec's first data after the same
// moment), which is what a recorder without the check would wait for.
//
//   capture_start_bench [TAKES=20]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio_probe.h"
#include "host/capture/app_audio_watch.h"
#include "host/capture/linux/linux_capture_platform.h"
#include "host/capture/mic_app_capture_session.h"
#include "host/capture/microphone_level_check.h"
#include "sound_server.h"

using namespace quillmark;
using namespace std::chrono;

namespace {

constexpr double kAppHz = 1000;

// Where (seconds into the file) a tone first holds at least `level`, in steps of 2.5 ms; the
// file's length when it never does.
double onset(const test::DecodedAudio &audio, double hz, double level) {
    const std::size_t window = 240;
    for (std::size_t at = 0; at + window <= audio.left.size(); at += window / 2) {
        const std::span<const float> part(audio.left.data() + at, window);
        if (test::toneAmplitude(part, audio.sampleRate, hz) >= level)
            return static_cast<double>(at) / audio.sampleRate;
    }
    return audio.seconds();
}

struct Figures {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    void print(const char *what) {
        if (values.empty()) return;
        std::sort(values.begin(), values.end());
        std::printf("  %-58s median %7.1f ms, worst %7.1f ms (%zu takes)\n", what,
                    1000 * values[values.size() / 2], 1000 * values.back(), values.size());
    }
};

void waitUntil(const std::function<bool()> &done, milliseconds bound) {
    const auto end = steady_clock::now() + bound;
    while (!done() && steady_clock::now() < end) std::this_thread::sleep_for(5ms);
}

// How long after now a new plain reader of `source` gets its first audio.
double plainReaderWait(const char *source) {
    QProcess reader;
    QElapsedTimer clock;
    clock.start();
    reader.start(QStringLiteral("parec"), {QStringLiteral("--latency-msec=20"), QStringLiteral("-d"),
                                           QString::fromLatin1(source)});
    const bool flowed = reader.waitForReadyRead(5000);
    const double waited = static_cast<double>(clock.elapsed()) / 1000;
    reader.kill();
    reader.waitForFinished(5000);
    return flowed ? waited : 5.0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const int takes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    // Users' servers have no low-latency readers.
    if (!qEnvironmentVariableIsSet("QUILLMARK_TEST_SOUND_KEEPERS")) qputenv("QUILLMARK_TEST_SOUND_KEEPERS", "0");
    test::SoundServer server;
    server.start();
    // Plays through every take (each round takes about 10 s).
    test::TonePlayer app(server, kAppHz, takes * 15.0 + 30, QStringLiteral("Bench tone"));
    capture::linux_audio::LinuxCapturePlatform platform;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> phase(0, 2000);
    std::printf("capture_start_bench: %s, %d takes each\n",
                server.isPipeWire() ? "PipeWire" : "PulseAudio without low-latency readers", takes);

    Figures micGap, appOnset, freshGap, plainWait, lengthError;
    for (int take = 0; take < takes; ++take) {
        // The dashboard has waited in mic + app mode: the level check and the app's watch flow.
        {
            auto check = std::make_unique<capture::MicrophoneLevelCheck>(platform.createStreamSource(), "");
            auto watch = std::make_unique<capture::AppAudioWatch>(platform.createWatchSource(), app.processId());
            check->start();
            watch->start();
            waitUntil([&] { return check->flowing() && watch->flowing(); }, 5s);
            // Record comes at any moment of the server's cycle.
            std::this_thread::sleep_for(milliseconds(phase(random)));
            const std::string path = server.scratchPath(QStringLiteral("start-%1.m4a").arg(take)).toStdString();
            capture::MicAppCaptureSession session(platform.createStreamSource(), platform.createFileWriter(), {});
            const auto asked = steady_clock::now();
            if (capture::failed(session.start(app.processId(), path, asked))) {
                std::fprintf(stderr, "the take did not start\n");
                return 1;
            }
            check.reset();
            watch.reset();
            std::this_thread::sleep_for(1200ms);
            const auto stopAsked = steady_clock::now();
            session.stop(stopAsked);
            const test::DecodedAudio audio = test::decodeAudioFile(path);
            micGap.add(onset(audio, test::kMicToneHz, 0.25));
            appOnset.add(onset(audio, kAppHz, 0.12));
            lengthError.add(std::abs(audio.duration - duration<double>(stopAsked - asked).count()));
        }
        // Record right after the level check started, as in the first second of the window.
        {
            std::this_thread::sleep_for(milliseconds(phase(random)));
            plainWait.add(plainReaderWait("mic"));
            std::this_thread::sleep_for(milliseconds(2500 + phase(random)));
            auto check = std::make_unique<capture::MicrophoneLevelCheck>(platform.createStreamSource(), "");
            check->start();
            const std::string path = server.scratchPath(QStringLiteral("fresh-%1.m4a").arg(take)).toStdString();
            capture::MicAppCaptureSession session(platform.createStreamSource(), platform.createFileWriter(), {});
            if (capture::failed(session.start(std::nullopt, path))) {
                std::fprintf(stderr, "the take did not start\n");
                return 1;
            }
            check.reset();
            std::this_thread::sleep_for(2500ms);
            session.stop();
            freshGap.add(onset(test::decodeAudioFile(path), test::kMicToneHz, 0.25));
        }
    }
    micGap.print("start gap, the dashboard waited");
    appOnset.print("onset of an app already playing");
    lengthError.print("file length against the take (off by)");
    freshGap.print("start gap, right after the level check started");
    plainWait.print("reference: a new plain reader's first audio");
    return 0;
}
