// quillmark_capture: the capture engine from a console, without the UI. It lists the apps whose
// audio can be recorded, runs the recorder's preflight, and records the microphone (mixed with
// one app's audio) into a file, with the same platform code the recorder uses. On a machine
// without a test fixture it is how a capture is checked by hand.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/capture/app_audio_watch.h"
#include "host/capture/app_sources.h"
#include "host/capture/capture_platform.h"
#include "host/capture/capture_preflight.h"
#include "host/capture/capture_texts.h"
#include "host/capture/mic_app_capture_session.h"
#include "host/capture/microphone_level_check.h"

#if defined(_WIN32)
#include <windows.h>

#include "host/capture/windows/windows_capture_platform.h"
#include "host/windows/command_line.h"
#else
#include "host/capture/linux/linux_capture_platform.h"
#endif

namespace quillmark::capture {

namespace {

// The process exit statuses, as kUsage lists them; wmain returns 2 for the same bad-argument case.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadArguments = 2;

// What the microphone recorder records on its own: mono at 128 kbit/s.
constexpr EncodingSettings kMicrophoneEncoding{{48000, 1}, 128000};
// Longer recordings are for the application.
constexpr double kMaxSeconds = 24 * 60 * 60;

constexpr const char *kUsage =
    "Usage:\n"
    "  quillmark_capture --list-apps\n"
    "      One line per app whose audio can be recorded: id, name, executable (tab-separated).\n"
    "  quillmark_capture --preflight ID\n"
    "      The recorder's checks before recording app ID: prints \"ready\" (exit status 0) or\n"
    "      the reason it cannot record (exit status 1).\n"
    "  quillmark_capture --record FILE --seconds N [--app ID] [--microphone DEVICE]\n"
    "      Records the microphone (the default one, or DEVICE) for N seconds into FILE, whose\n"
    "      extension chooses the container (.m4a). With --app, the app's audio is mixed in\n"
    "      (stereo, 192 kbit/s); without it the microphone is recorded alone (mono,\n"
    "      128 kbit/s). The N seconds count from when the capture runs. Prints the file, the\n"
    "      frames and the seconds written. Ctrl+C stops early (the file is completed).\n"
    "  quillmark_capture --help\n"
    "Exit status: 0 success, 1 the capture failed or is not ready, 2 bad arguments.\n";

// Set from the SIGINT handler and polled by the wait loops in record.
std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int) {
    interrupted.store(true);
}

struct Arguments {
    enum class Mode { None, Help, ListApps, Preflight, Record } mode = Mode::None;
    std::string preflightSource;
    std::string outputPath;
    std::optional<double> seconds;
    std::optional<std::string> app;
    std::optional<std::string> microphone;
};

struct BadArguments {
    std::string message;
};

// from_chars must consume the whole text, so "5s" is refused. !(value > 0) also refuses NaN and 0,
// and the cap refuses for example 100000, which is above 86400.
std::optional<double> parseSeconds(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!(value > 0) || value > kMaxSeconds) return std::nullopt;
    return value;
}

// Throws BadArguments.
Arguments parseArguments(const std::vector<std::string> &args) {
    Arguments parsed;
    // Each action option sets the mode once; a second action, even the same one again, is an
    // error.
    const auto setMode = [&parsed](Arguments::Mode mode, const std::string &option) {
        if (parsed.mode != Arguments::Mode::None)
            throw BadArguments{option + " cannot be combined with another action"};
        parsed.mode = mode;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &option = args[i];
        // Consumes the next argument by advancing i, so the outer loop skips it.
        const auto value = [&]() -> const std::string & {
            if (i + 1 >= args.size()) throw BadArguments{option + " needs a value"};
            return args[++i];
        };
        // Guards the options that may appear only once.
        const auto once = [&option](bool alreadySet) {
            if (alreadySet) throw BadArguments{option + " is given twice"};
        };
        if (option == "--help" || option == "-h") {
            setMode(Arguments::Mode::Help, option);
        } else if (option == "--list-apps") {
            setMode(Arguments::Mode::ListApps, option);
        } else if (option == "--preflight") {
            setMode(Arguments::Mode::Preflight, option);
            parsed.preflightSource = value();
        } else if (option == "--record") {
            setMode(Arguments::Mode::Record, option);
            parsed.outputPath = value();
            if (parsed.outputPath.empty()) throw BadArguments{"--record needs a file name"};
        } else if (option == "--seconds") {
            once(parsed.seconds.has_value());
            parsed.seconds = parseSeconds(value());
            if (!parsed.seconds)
                throw BadArguments{"--seconds needs a number of seconds above 0 (at most a day)"};
        } else if (option == "--app") {
            once(parsed.app.has_value());
            parsed.app = value();
        } else if (option == "--microphone") {
            once(parsed.microphone.has_value());
            parsed.microphone = value();
            if (parsed.microphone->empty()) throw BadArguments{"--microphone needs a device"};
        } else {
            throw BadArguments{"unknown argument \"" + option + "\""};
        }
    }
    // Cross-option checks wait until every argument is read, so options may come in any order.
    if (parsed.mode == Arguments::Mode::None) throw BadArguments{"nothing to do"};
    const bool recordOptions = parsed.seconds || parsed.app || parsed.microphone;
    if (parsed.mode != Arguments::Mode::Record && recordOptions)
        throw BadArguments{"--seconds, --app and --microphone go with --record"};
    if (parsed.mode == Arguments::Mode::Record && !parsed.seconds)
        throw BadArguments{"--record needs --seconds"};
    return parsed;
}

// A line of the app list holds no tabs or line breaks of a name, and no text that is not
// UTF-8 (which the recorder channel leaves out too).
std::string field(const std::string &text) {
    // Text that is not valid UTF-8 gives an empty field, so the line still has its three columns.
    if (!isValidUtf8(text)) return {};
    std::string clean = text;
    for (char &c : clean) {
        // Control characters and DEL become spaces; for example, a tab inside a name would
        // otherwise split the column.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return clean;
}

int listApps(CapturePlatform &platform, std::ostream &out) {
    std::vector<AppSourceEntry> entries = platform.enumerateSources();
    // Sorted as the channel sorts its listing, so ids appear in the same order the picker shows.
    sortSources(entries);
    for (const AppSourceEntry &entry : entries) {
        out << entry.processId << '\t' << field(entry.displayName) << '\t'
            << field(entry.executableName) << '\n';
    }
    return kExitOk;
}

// The recorder channel's "runPreflight", check for check: the system, the source, the
// encoder. None: ready.
int preflight(CapturePlatform &platform, const std::string &sourceId, std::ostream &out) {
    const std::optional<std::string> reason = preflightReason(platform, sourceId);
    out << (reason ? *reason : std::string("ready")) << '\n';
    return reason ? kExitFailed : kExitOk;
}

// The platform's writer, counting the frames it accepted.
class CountingWriter final : public AudioFileWriter {
public:
    // The counter is declared before the session in record, so it outlives the writer the session
    // holds.
    explicit CountingWriter(std::unique_ptr<AudioFileWriter> writer,
                            std::atomic<std::uint64_t> &frames)
        : writer_(std::move(writer)), frames_(frames) {}
    StatusCode open(const std::filesystem::path &path, const EncodingSettings &settings) override {
        return writer_->open(path, settings);
    }
    StatusCode writeChunk(std::span<const std::int16_t> samples, std::uint32_t frames,
                          const ChunkTime &time) override {
        const StatusCode status = writer_->writeChunk(samples, frames, time);
        // Only successful chunks that carry samples are counted, so an empty chunk adds no frames.
        if (!failed(status) && !samples.empty()) frames_ += frames;
        return status;
    }
    void finalise() override { writer_->finalise(); }

private:
    std::unique_ptr<AudioFileWriter> writer_;
    std::atomic<std::uint64_t> &frames_;
};

int record(CapturePlatform &platform, const Arguments &arguments, std::ostream &out,
           std::ostream &err) {
    std::optional<std::uint32_t> processId;
    if (arguments.app) {
        // An unparsable id is a bad argument, reported before any device is opened.
        processId = parseSourceId(*arguments.app);
        if (!processId) {
            err << "quillmark_capture: --app needs a process id (as --list-apps shows)\n";
            return kExitBadArguments;
        }
    }
    const std::filesystem::path path = pathFromUtf8(arguments.outputPath);
    // An empty path here means the conversion refused the text, since --record already rejects an
    // empty name.
    if (path.empty()) {
        err << "quillmark_capture: the file name is not valid UTF-8 text\n";
        return kExitBadArguments;
    }

    MicAppCaptureSession::Settings settings;
    // With an app the take is mixed in stereo; without one the microphone is recorded alone in
    // mono.
    settings.encoding = processId ? kMicAppEncoding : kMicrophoneEncoding;
    settings.microphone = arguments.microphone.value_or(std::string());
    std::atomic<std::uint64_t> frames{0};
    MicAppCaptureSession session(
        platform.createStreamSource(),
        std::make_unique<CountingWriter>(platform.createFileWriter(), frames), settings);

    // Installed before the warm-up, so Ctrl+C during it cuts the wait short and the take ends
    // right after it starts.
    std::signal(SIGINT, onInterrupt);
    // As the app's dashboard does before Record: the microphone and the app already flow when
    // the take begins, so the file holds both from its first moment (on an idle source a new
    // stream gets its first audio up to 2 s late). They end once the take's own streams flow
    // beside them.
    auto check = std::make_unique<MicrophoneLevelCheck>(platform.createStreamSource(), settings.microphone);
    check->start();
    std::unique_ptr<AppAudioWatch> watch;
    // No app means no watch. A null watch source also leaves watch null, and the wait below then
    // ignores it.
    if (std::unique_ptr<AudioStreamSource> source = processId ? platform.createWatchSource() : nullptr) {
        watch = std::make_unique<AppAudioWatch>(std::move(source), *processId);
        watch->start();
    }
    // Waits at most 5 s, polling every 10 ms, until the microphone check flows and the watch, if
    // any, flows too. A failed check or Ctrl+C ends the wait early, and the take starts anyway.
    const auto givenUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!interrupted.load() && std::chrono::steady_clock::now() < givenUp &&
           !failed(check->failure()) && !(check->flowing() && (!watch || watch->flowing()))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const StatusCode started = session.start(processId, path);
    // Released only after start returns, so the streams they keep flowing cover the session's
    // opening.
    check.reset();
    watch.reset();
    if (failed(started)) {
        err << "quillmark_capture: the capture did not start: " << formatStatus(started) << '\n';
        return kExitFailed;
    }
    // Converted from fractional seconds, for example 2.5 becomes 2500 ms in the clock's own ticks,
    // and counted from after start.
    const auto length = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(*arguments.seconds));
    const auto end = std::chrono::steady_clock::now() + length;
    // Stops at the deadline, on Ctrl+C, or when the session ends by itself; each sleep lasts at
    // most 20 ms, so an interrupt is noticed quickly.
    while (!interrupted.load() && session.running()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(20)));
    }
    session.stop();
    // Default Ctrl+C handling comes back only once the file is finished.
    std::signal(SIGINT, SIG_DFL);

    const std::uint64_t written = frames.load();
    const std::uint32_t rate = settings.encoding.format.sampleRate;
    std::ostringstream seconds;
    // Seconds are derived from the frames written; for example, 120000 frames at 48000 Hz prints
    // 2.500.
    seconds << std::fixed << std::setprecision(3) << static_cast<double>(written) / rate;
    // The u8string is copied byte by byte so the name prints as UTF-8 on either platform.
    const std::u8string name = path.u8string();
    out << "file\t" << std::string(name.begin(), name.end()) << '\n'
        << "frames\t" << written << '\n'
        << "seconds\t" << seconds.str() << '\n';

    // The summary is printed first even on failure, since the file may hold audio written before
    // it.
    if (const StatusCode failure = session.failure(); failed(failure)) {
        err << "quillmark_capture: " << captureEndedReason(failure) << '\n';
        return kExitFailed;
    }
    // Ctrl+C still gives status 1, after the file has been completed.
    if (interrupted.load()) {
        err << "quillmark_capture: interrupted; the file holds what was recorded until then\n";
        return kExitFailed;
    }
    return kExitOk;
}

// A parse error prints its message and the usage to err and returns status 2.
int runProbe(CapturePlatform &platform, const std::vector<std::string> &args, std::ostream &out,
             std::ostream &err) {
    Arguments arguments;
    try {
        arguments = parseArguments(args);
    } catch (const BadArguments &bad) {
        err << "quillmark_capture: " << bad.message << "\n\n" << kUsage;
        return kExitBadArguments;
    }
    switch (arguments.mode) {
    case Arguments::Mode::Help:
        out << kUsage;
        return kExitOk;
    case Arguments::Mode::ListApps:
        return listApps(platform, out);
    case Arguments::Mode::Preflight:
        return preflight(platform, arguments.preflightSource, out);
    case Arguments::Mode::Record:
        return record(platform, arguments, out, err);
    case Arguments::Mode::None:
        break;
    }
    // Mode::None does not reach here because parsing throws "nothing to do" for it; the fallback
    // keeps every path returning.
    return kExitBadArguments;
}

} // namespace

} // namespace quillmark::capture

#if defined(_WIN32)

// The arguments as the system gives them (UTF-16), converted strictly: text that is not valid
// is refused rather than guessed at.
int wmain(int argc, wchar_t **argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        // Each argument is converted strictly, and the first invalid one ends the run before
        // anything is opened.
        std::optional<std::string> text = quillmark::host::windows::toUtf8(argv[i]);
        if (!text) {
            std::cerr << "quillmark_capture: argument " << i << " is not valid Unicode text\n";
            return 2;
        }
        args.push_back(std::move(*text));
    }
    // Names of apps and devices are printed as UTF-8.
    SetConsoleOutputCP(CP_UTF8);
    // As on the recorder's UI thread, which drives the capture engine there.
    const quillmark::host::windows::ComApartment apartment;
    // Declared after the apartment, so the platform is destroyed before the apartment ends.
    quillmark::capture::windows_audio::WindowsCapturePlatform platform;
    return quillmark::capture::runProbe(platform, args, std::cout, std::cerr);
}

#else

int main(int argc, char **argv) {
    // The program name is skipped and the arguments go through as given bytes; the path conversion
    // in record refuses a file name that is not valid UTF-8.
    const std::vector<std::string> args(argv + 1, argv + argc);
    quillmark::capture::linux_audio::LinuxCapturePlatform platform;
    return quillmark::capture::runProbe(platform, args, std::cout, std::cerr);
}

#endif
