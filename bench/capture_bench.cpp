// The capture engine against the ffmpeg command-line tool, in the same run on the same machine:
//
// - live: mic + app capture through the recorder channel for N seconds, while ffmpeg records
//   the microphone alone to AAC at the same bit rate; the ratio of process CPU times (ours /
//   ffmpeg's; at most 1.0 means we capture two streams for no more than it spends on one);
// - offline: our AAC writer encoding M seconds of generated stereo PCM in 100 ms chunks, and
//   ffmpeg encoding the same PCM from a file; the throughput ratio (ffmpeg CPU / ours; at least
//   1.0 means we are as fast).
//
// A private PulseAudio server (440 Hz microphone, a paplay "app" at 1000 Hz) is started here.
//
//   capture_bench [LIVE_SECONDS=60] [OFFLINE_SECONDS=600]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "host/capture/linux/ffmpeg_aac_writer.h"
#include "host/capture/linux/linux_capture_platform.h"
#include "host/capture/mic_app_recorder_channel.h"
#include "sound_server.h"

// Passed to posix_spawnp so each child inherits this process's environment.
extern char **environ;

using namespace quillmark;

namespace {

double seconds(const timeval &t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

// Counts every thread of the process. The live figure therefore includes everything the process
// does in that window, but not ffmpeg, because RUSAGE_SELF excludes children.
double selfCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Counts only the calling thread, so work the writer hands to other threads would not be included.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

pid_t spawn(const std::vector<std::string> &arguments) {
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(1);
    }
    return pid;
}

// CPU seconds of a finished child (user + system, all its threads).
double waitCpuSeconds(pid_t pid) {
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and returns its resource use in one call. A death by signal or a
    // nonzero exit ends the bench, so no ratio is printed for a failed ffmpeg.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        std::exit(1);
    }
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the Qt event loop for the given time instead of sleeping, so queued events such as channel
// messages and timers keep being processed.
void spin(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Method and arguments are taken by value so they live in the coroutine frame. The channel
// reference is only valid because runCall waits for the task while the channel is still alive.
QCoro::Task<> call(const MethodChannel &channel, std::string method, Value arguments) {
    auto task = channel.invokeMethod(std::move(method), std::move(arguments));
    co_await std::move(task);
}

void runCall(const MethodChannel &channel, const std::string &method, Value arguments = {}) {
    QCoro::waitFor(call(channel, method, std::move(arguments)));
}

void live(int durationSeconds) {
    test::SoundServer server;
    server.start();
    // Plays 15 s longer than the take (75 s for a 60 s take), so the app stream outlasts startup
    // and stop.
    test::TonePlayer app(server, 1000, durationSeconds + 15, QStringLiteral("Bench tone"));
    MessageBus bus;
    capture::linux_audio::LinuxCapturePlatform platform;
    capture::MicAppRecorderChannel recorder(bus.host(), platform);
    MethodChannel channel(capture::kMicAppRecorderChannel, bus.app());
    spin(500); // let paplay's stream appear

    const std::string ours = server.scratchPath(QStringLiteral("live-ours.m4a")).toStdString();
    const std::string theirs = server.scratchPath(QStringLiteral("live-ffmpeg.m4a")).toStdString();
    // ffmpeg starts first and runs concurrently, bounded by its own -t. Its CPU is taken later
    // from wait4, not from selfCpuSeconds.
    const pid_t ffmpeg = spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                "-f", "pulse", "-i", "mic", "-t", std::to_string(durationSeconds),
                                "-c:a", "aac", "-b:a", "192k", theirs});
    const double before = selfCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    runCall(channel, "startRecording",
            Value::map({{"sourceId", std::to_string(app.processId())}, {"outputPath", ours}}));
    spin(durationSeconds * 1000);
    runCall(channel, "stopRecording");
    // Covers the start call, the spin and the stop call.
    const double ourCpu = selfCpuSeconds() - before;
    const double wall = static_cast<double>(clock.elapsed()) / 1000.0;
    const double ffmpegCpu = waitCpuSeconds(ffmpeg);

    // Our core percentage divides by the measured wall time, while ffmpeg's divides by the nominal
    // duration. For example, 30 s of CPU over 60 s is 50 %.
    std::printf(
        "live %d s: ours (mic + app, mix, encode) %.2f s CPU (%.2f %% of a core), "
        "ffmpeg (mic, encode) %.2f s CPU (%.2f %%); ratio ours/ffmpeg %.2f (target <= 1.0)\n",
        durationSeconds, ourCpu, 100 * ourCpu / wall, ffmpegCpu, 100 * ffmpegCpu / durationSeconds,
        ourCpu / ffmpegCpu);
}

// Interleaved stereo 16-bit PCM at 48 kHz: a 440 Hz tone on the left and 1000 Hz on the right,
// each at amplitude 8000 plus up to ±300 of noise from a fixed seed. Peaks stay under 8300, far
// from the int16 limit. At 600 s this is 28.8 million frames, or about 115 MB both in memory and
// on disk.
void offline(int durationSeconds) {
    constexpr std::uint32_t rate = 48000;
    const std::size_t frames = std::size_t{rate} * static_cast<std::size_t>(durationSeconds);
    std::vector<std::int16_t> pcm(frames * 2);
    std::mt19937 noise(7);
    std::uniform_int_distribution<int> jitter(-300, 300);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        pcm[2 * i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * t) +
                                               jitter(noise));
        pcm[2 * i + 1] = static_cast<std::int16_t>(
            8000 * std::sin(2 * std::numbers::pi * 1000 * t) + jitter(noise));
    }
    const QString dir = QDir::tempPath();
    const std::string raw = (dir + QStringLiteral("/capture_bench.pcm")).toStdString();
    const std::string ours = (dir + QStringLiteral("/capture_bench_ours.m4a")).toStdString();
    const std::string theirs = (dir + QStringLiteral("/capture_bench_ffmpeg.m4a")).toStdString();
    {
        // The file closes at the end of this block, so its data is written out before ffmpeg reads
        // it.
        QFile file(QString::fromStdString(raw));
        if (!file.open(QIODevice::WriteOnly)) std::exit(1);
        // The size doubles samples into bytes, matching the -f s16le -ar 48000 -ac 2 layout that
        // ffmpeg is told to read.
        file.write(reinterpret_cast<const char *>(pcm.data()), static_cast<qint64>(pcm.size() * 2));
    }

    capture::linux_audio::FfmpegAacWriter writer;
    const double before = threadCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    if (writer.open(ours, capture::kMicAppEncoding) != capture::kOk) std::exit(1);
    // 4800 frames is 100 ms at 48 kHz. Whole seconds always split into exactly 10 chunks, so the
    // min only matters for other lengths.
    constexpr std::uint32_t chunk = 4800;
    for (std::size_t at = 0; at < frames; at += chunk) {
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(chunk, frames - at));
        // Offset and length are doubled because each frame holds two interleaved samples; for
        // example, chunk 3 starts at frame 14400, which is sample 28800.
        writer.writeChunk(std::span(pcm).subspan(at * 2, std::size_t{count} * 2), count,
                          capture::chunkTime(at, count, rate));
    }
    writer.finalise();
    const double ourCpu = threadCpuSeconds() - before;
    const double ourWall = static_cast<double>(clock.elapsed()) / 1000.0;

    clock.restart();
    // ffmpeg's CPU includes all of its threads, while ours is one thread. Its wall time runs from
    // spawn to reap, so it includes process start-up.
    const double ffmpegCpu = waitCpuSeconds(
        spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "s16le",
               "-ar", "48000", "-ac", "2", "-i", raw, "-c:a", "aac", "-b:a", "192k", theirs}));
    const double ffmpegWall = static_cast<double>(clock.elapsed()) / 1000.0;
    std::printf("offline %d s of stereo PCM: ours %.2f s CPU (%.0fx real time, %.2f s wall), "
                "ffmpeg %.2f s CPU "
                "(%.0fx, %.2f s wall); throughput ratio ours/ffmpeg %.2f (target >= 1.0)\n",
                durationSeconds, ourCpu, durationSeconds / ourCpu, ourWall, ffmpegCpu,
                durationSeconds / ffmpegCpu, ffmpegWall, ffmpegCpu / ourCpu);
    QFile::remove(QString::fromStdString(raw));
    QFile::remove(QString::fromStdString(ours));
    QFile::remove(QString::fromStdString(theirs));
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    // atoi turns a non-number into 0, and a zero or negative count skips that part. The offline
    // run goes first.
    const int liveSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int offlineSeconds = argc > 2 ? std::atoi(argv[2]) : 600;
    if (offlineSeconds > 0) offline(offlineSeconds);
    if (liveSeconds > 0) live(liveSeconds);
    return 0;
}
