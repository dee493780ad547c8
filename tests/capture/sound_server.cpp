/*
 * Runs a private sound server for the capture tests, PulseAudio from a generated script or
 * PipeWire with its own session bus, session manager and pulse layer, and points this process at
 * it through PULSE_SERVER, which later pactl, paplay, parec and pa_simple clients follow. start()
 * launches the daemons in order, waits until the server answers, loads the same devices in both
 * cases and sets the defaults; stop() ends them in reverse and restores the environment. The
 * helpers then play into that server (tone and click files, the microphone feed) or read from it
 * (DeliveryWatch measures lost time, SourceTap keeps samples and their timing), so they need
 * start() to have run first.
 */
#include "sound_server.h"


#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <pulse/simple.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <memory>
#include <cstdint>
#include <numbers>
#include <stdexcept>

namespace quillmark::test {

namespace {

// A test binary that crashes never runs its tear-down; the processes it started end with it.
void endWithParent(QProcess &process) {
    // The modifier runs in the child between fork and exec, so the request covers the started
    // program: the kernel sends it SIGTERM once the thread that started it is gone.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

} // namespace

// Nothing is started here; start() does the work.
SoundServer::SoundServer() = default;

SoundServer::~SoundServer() {
    // stop() also restores PULSE_SERVER and PIPEWIRE_RUNTIME_DIR, so a test that never calls it
    // still leaves this process as it found it.
    stop();
}

QString SoundServer::serverAddress() const {
    // pipewire-pulse puts its socket under XDG_RUNTIME_DIR/pulse, while the PulseAudio script
    // names the socket itself, so a folder D gives "unix:D/run/pulse/native" or
    // "unix:D/run/native".
    return QStringLiteral("unix:") +
           dir_.filePath(pipeWire_ ? QStringLiteral("run/pulse/native") : QStringLiteral("run/native"));
}

namespace {

// The sinks and sources both servers get. The microphone is mono (as most are), so a mono
// recording needs no down-mix, which the two servers do at different levels.
const char *const kDevices[] = {
    "module-null-sink sink_name=speakers rate=48000",
    "module-null-sink sink_name=micfeed rate=48000 channels=1",
    "module-remap-source source_name=mic master=micfeed.monitor channels=1",
    "module-remap-source source_name=roommic master=speakers.monitor channels=2 "
    "master_channel_map=front-right,front-left channel_map=front-left,front-right remix=no",
};

} // namespace

// Plays the microphone's tone into "micfeed" from this process, so that it is never listed as
// an app (the recorder leaves out its own process).
class MicrophoneFeed {
public:
    MicrophoneFeed() {
        // 16-bit, 48 kHz, mono, matching the one-channel "micfeed" sink.
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
        pa_buffer_attr attributes{};
        // -1 lets the server pick each value it is not given.
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        // Half a second queued: a busy machine that holds up this thread for a moment must not
        // starve the server of tone (a real microphone never goes quiet that way).
        attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(500'000, &spec));
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        int error = 0;
        // A null server means the default, which follows the PULSE_SERVER set by start().
        stream_ = pa_simple_new(nullptr, "Test microphone", PA_STREAM_PLAYBACK, "micfeed",
                                "Microphone tone", &spec, nullptr, &attributes, &error);
        if (stream_ == nullptr)
            throw std::runtime_error(std::string("cannot feed the microphone: ") + pa_strerror(error));
        // pa_simple_write blocks until the server takes the block, so the server's pace, not this
        // loop, sets the rate.
        thread_ = std::thread([this] {
            // 480 frames are 10 ms at 48 kHz.
            std::vector<std::int16_t> block(480);
            std::uint64_t frame = 0;
            while (!stop_.load()) {
                for (std::int16_t &sample : block) {
                    // Half of full scale; the frame count runs on across blocks, so the sine has
                    // no jump where one block meets the next.
                    sample = static_cast<std::int16_t>(std::lround(
                        0.5 * 32767.0 * std::sin(2.0 * std::numbers::pi * kMicToneHz * frame / 48000)));
                    ++frame;
                }
                int error = 0;
                // Two bytes a sample. A failed write ends the thread and the tone stops with no
                // report.
                if (pa_simple_write(stream_, block.data(), block.size() * 2, &error) < 0) break;
            }
        });
    }
    // The thread sees the flag only after its current write returns, which waits for room on the
    // server.
    ~MicrophoneFeed() {
        stop_.store(true);
        thread_.join();
        // Freed after the join, so the thread never writes into a freed stream.
        pa_simple_free(stream_);
    }

private:
    pa_simple *stream_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

QProcess &SoundServer::startDaemon(const QString &program, const QStringList &arguments,
                                   const QProcessEnvironment &environment) {
    // Each daemon is owned through a unique_ptr, so the reference returned stays valid while
    // daemons_ grows.
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    endWithParent(*process);
    // deathReport() reads this log by the same name.
    process->setStandardErrorFile(dir_.filePath(program + QStringLiteral(".log")));
    process->start(program, arguments);
    if (!process->waitForStarted(10000))
        throw std::runtime_error(program.toStdString() + " did not start");
    // The push order is the start order, which stop() walks backwards.
    daemons_.push_back(std::move(process));
    return *daemons_.back();
}

void SoundServer::start() {
    if (!dir_.isValid()) throw std::runtime_error("cannot create a folder for the sound server");
    const QString runtime = dir_.filePath(QStringLiteral("run"));
    // This folder is XDG_RUNTIME_DIR for every daemon; the XDG rules ask a runtime folder to be
    // readable by its owner only.
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Any other value, or none, picks PulseAudio.
    pipeWire_ = qEnvironmentVariable("QUILLMARK_TEST_SOUND_SERVER") == QStringLiteral("pipewire");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("HOME"), dir_.path());
    // Set before any daemon starts, so a stop() after a later failure still ends whatever did
    // start.
    running_ = true;
    if (pipeWire_) {
        // PipeWire's session manager needs a session bus; everything private to this run.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_STATE_HOME"), dir_.filePath(QStringLiteral("state")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dir_.filePath(QStringLiteral("data")));
        // The daemons must not inherit an address of another server.
        environment.remove(QStringLiteral("PULSE_SERVER"));
        // No Bluetooth here: its monitor would bring the session manager's seat watch along,
        // which needs the login manager's run-time folder; without it (a chroot, a small
        // container) the session manager quits and no device can be chosen.
        const QString bluetooth = dir_.filePath(QStringLiteral("config/wireplumber/bluetooth.lua.d"));
        QDir().mkpath(bluetooth);
        // Lands in XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d, the settings folder given to the
        // session manager above.
        QFile noBluetooth(bluetooth + QStringLiteral("/51-no-bluetooth.lua"));
        if (!noBluetooth.open(QIODevice::WriteOnly) || noBluetooth.write("bluez_monitor.enabled = false\n") < 0)
            throw std::runtime_error("cannot write the session manager's settings");
        noBluetooth.close();
        // --print-address=1 writes the bus address to standard output once the bus is up.
        QProcess &bus = startDaemon(QStringLiteral("dbus-daemon"),
                                    {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                     QStringLiteral("--print-address=1")},
                                    environment);
        if (!bus.waitForReadyRead(10000)) throw std::runtime_error("no session bus");
        // The address, trimmed of its newline, goes into the environment of the three daemons
        // started after it.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QString::fromUtf8(bus.readLine().trimmed()));
        // The graph daemon first, then its session manager, then the pulse layer that pactl and
        // the helpers talk to.
        startDaemon(QStringLiteral("pipewire"), {}, environment);
        startDaemon(QStringLiteral("wireplumber"), {}, environment);
        startDaemon(QStringLiteral("pipewire-pulse"), {}, environment);
        // Players started by tests (pw-play) find this PipeWire.
        hadPreviousRuntime_ = qEnvironmentVariableIsSet("PIPEWIRE_RUNTIME_DIR");
        previousRuntime_ = qgetenv("PIPEWIRE_RUNTIME_DIR");
        qputenv("PIPEWIRE_RUNTIME_DIR", runtime.toUtf8());
    } else {
        // Anonymous access on a socket at run/native, the path serverAddress() gives when not on
        // PipeWire.
        QString script = QStringLiteral(
                             "load-module module-native-protocol-unix auth-anonymous=1 socket=%1/native\n")
                             .arg(runtime);
        for (const char *device : kDevices)
            script += QStringLiteral("load-module ") + QString::fromLatin1(device) + QStringLiteral("\n");
        // Here the server itself plays the tone into micfeed; on PipeWire MicrophoneFeed does it.
        // The frequency is passed as a whole number, so any fraction of kMicToneHz is dropped.
        script += QStringLiteral("load-module module-sine sink=micfeed frequency=%1\n"
                                 "set-default-sink speakers\nset-default-source mic\n")
                      .arg(static_cast<int>(kMicToneHz));
        QFile file(dir_.filePath(QStringLiteral("server.pa")));
        if (!file.open(QIODevice::WriteOnly) || file.write(script.toUtf8()) < 0) {
            throw std::runtime_error("cannot write the sound server's script");
        }
        file.close();
        // Run as root (as in CI), the daemon makes its audio threads realtime itself, as rtkit
        // does for a user's, but under its own 200 ms watchdog, after which the kernel kills it
        // without a word. Realtime stays (without it a loaded machine starves the server and the
        // recordings lose time the user's server would not); the watchdog goes.
        QFile settings(dir_.filePath(QStringLiteral("daemon.conf")));
        // -1 takes away the realtime time limit that the watchdog enforces.
        if (!settings.open(QIODevice::WriteOnly) || settings.write("rlimit-rttime = -1\n") < 0)
            throw std::runtime_error("cannot write the sound server's settings");
        settings.close();
        // Points the daemon at the settings file just written.
        environment.insert(QStringLiteral("PULSE_CONFIG"), settings.fileName());
        // -n skips the default script and -F runs ours; the remaining options keep it in the
        // foreground as the tracked child, never quitting when idle or when a client asks.
        startDaemon(QStringLiteral("pulseaudio"),
                    {QStringLiteral("-n"), QStringLiteral("-F"), file.fileName(),
                     QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--daemonize=no"),
                     QStringLiteral("--use-pid-file=no"), QStringLiteral("--disallow-exit"),
                     QStringLiteral("--log-time=yes"),
                     QStringLiteral("--log-target=stderr")},
                    environment);
    }

    // Saved for stop() to restore; from here on every client of this process reaches the new
    // server.
    hadPreviousServer_ = qEnvironmentVariableIsSet("PULSE_SERVER");
    previousServer_ = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", serverAddress().toUtf8());

    // The server announces readiness nowhere, so ask it until it answers.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // A successful "pactl info" is the readiness signal.
        if (pactl({QStringLiteral("info")})) break;
        // A daemon that has already ended ends the wait at once instead of after the full 15 s.
        const bool alive = std::all_of(daemons_.begin(), daemons_.end(), [](const auto &daemon) {
            return daemon->state() == QProcess::Running;
        });
        // The same clock bounds the PipeWire wait for default devices below, so both waits share
        // one 15 s budget.
        if (clock.elapsed() > 15000 || !alive) {
            stop();
            throw std::runtime_error("the sound server did not become ready");
        }
        QThread::msleep(20);
    }
    if (pipeWire_) {
        for (const char *device : kDevices) {
            QStringList arguments{QStringLiteral("load-module")};
            // Splitting on spaces works because no device option holds a space: "module-null-sink
            // sink_name=speakers rate=48000" becomes three arguments after "load-module".
            arguments += QString::fromLatin1(device).split(QLatin1Char(' '));
            if (!pactl(arguments)) {
                stop();
                throw std::runtime_error(std::string("cannot load ") + device);
            }
        }
        // The loaded devices appear in the graph a moment later; until then they cannot be
        // chosen.
        for (;;) {
            // Both defaults must succeed in the same pass before the loop ends.
            if (pactl({QStringLiteral("set-default-sink"), QStringLiteral("speakers")}) &&
                pactl({QStringLiteral("set-default-source"), QStringLiteral("mic")})) {
                break;
            }
            if (clock.elapsed() > 15000) {
                stop();
                throw std::runtime_error("cannot choose the default devices");
            }
            QThread::msleep(20);
        }
        // Started only once the mic devices exist and PULSE_SERVER points here, since the feed
        // connects to the default server.
        feed_ = std::make_unique<MicrophoneFeed>();
        // PipeWire runs its graph at low latency: no keepers needed (nor wanted: it is what
        // users run).
        withKeepers_ = false;
        return;
    }

    // Keepers are on unless the variable is exactly "0".
    withKeepers_ = qEnvironmentVariable("QUILLMARK_TEST_SOUND_KEEPERS") != QStringLiteral("0");
    if (!withKeepers_) return;
    // An idle null sink renders far ahead; one low-latency reader on each source keeps new
    // record streams' first data within tens of milliseconds.
    startKeeper(QStringLiteral("speakers.monitor"));
    startKeeper(QStringLiteral("micfeed.monitor"));
    // The microphone is fed from that monitor through its own reader, which otherwise asks
    // for the largest latency and so delays a new recording's first data by up to 2 s.
    startKeeper(QStringLiteral("mic"));
    // Until each sink's first long render runs out, a new stream still waits for it. A fresh
    // reader's first data shows that the low latency has taken over.
    std::vector<std::unique_ptr<QProcess>> probes;
    // Both probes start before either is waited on, so their waits overlap.
    for (const char *source : {"speakers.monitor", "mic"}) {
        auto probe = std::make_unique<QProcess>();
        endWithParent(*probe);
        probe->start(QStringLiteral("parec"), {QStringLiteral("--latency-msec=10"),
                                               QStringLiteral("-d"), QString::fromLatin1(source)});
        probes.push_back(std::move(probe));
    }
    for (const auto &probe : probes) {
        // Up to 10 s for the probe's first output, which shows its source is delivering.
        const bool flowing = probe->waitForReadyRead(10000);
        ::kill(static_cast<pid_t>(probe->processId()), SIGTERM);
        probe->waitForFinished(5000);
        if (!flowing) {
            // Ends keepers and daemons before the throw, so nothing of the failed start outlives
            // it.
            stop();
            throw std::runtime_error("the sound server delivers no audio");
        }
    }
}

// Kept on the heap so the reading thread's pointer stays valid however the watch is moved; frames
// is written by that thread and read by mark() and lostSeconds().
struct DeliveryWatch::Reader {
    pa_simple *stream = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> frames{0};
    std::thread thread;
};

DeliveryWatch::DeliveryWatch(const SoundServer &server, const char *source) {
    // On PulseAudio nothing is watched: reader_ stays empty, and lostSeconds() answers 0.
    if (!server.isPipeWire()) return;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    // 20 ms of 16-bit mono at 48 kHz: 960 frames, 1920 bytes.
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
    int error = 0;
    auto reader = std::make_unique<Reader>();
    reader->stream = pa_simple_new(nullptr, "Delivery watch", PA_STREAM_RECORD, source,
                                   "Delivery watch", &spec, nullptr, &attributes, &error);
    if (reader->stream == nullptr)
        throw std::runtime_error(std::string("cannot watch the source: ") + pa_strerror(error));
    // Counting starts once audio flows: the first read returns with the first audio.
    std::vector<std::int16_t> first(480);
    if (pa_simple_read(reader->stream, first.data(), first.size() * 2, &error) < 0) {
        // The reader is not yet stored in reader_, so the destructor would not free this stream.
        pa_simple_free(reader->stream);
        throw std::runtime_error(std::string("the watched source delivers nothing: ") + pa_strerror(error));
    }
    Reader *r = reader.get();
    r->thread = std::thread([r] {
        std::vector<std::int16_t> block(480);
        while (!r->stop.load()) {
            int error = 0;
            if (pa_simple_read(r->stream, block.data(), block.size() * 2, &error) < 0) break;
            // Each successful read adds 480 frames, 10 ms of audio.
            r->frames.fetch_add(block.size());
        }
    });
    reader_ = std::move(reader);
    // The baseline is taken after the first read, so time spent waiting for audio to start is not
    // counted as lost.
    mark();
}

DeliveryWatch::~DeliveryWatch() {
    if (!reader_) return;
    reader_->stop.store(true);
    reader_->thread.join();
    pa_simple_free(reader_->stream);
}

void DeliveryWatch::mark() {
    markedAt_ = std::chrono::steady_clock::now();
    // Without a reader the baseline is 0 and unused.
    markedFrames_ = reader_ ? reader_->frames.load() : 0;
}

// Wall time since mark() minus the audio time delivered since then: 2.0 s passed with 91200 frames
// (1.9 s) delivered gives 0.1 s lost; a negative result, with more audio than time, becomes 0.
double DeliveryWatch::lostSeconds() const {
    if (!reader_) return 0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - markedAt_).count();
    const double delivered = static_cast<double>(reader_->frames.load() - markedFrames_) / 48000;
    return std::max(0.0, wall - delivered);
}

// The mutex guards samples and zero, which the reading thread writes and the const accessors read;
// samples are interleaved by channel.
struct SourceTap::Reader {
    pa_simple *stream = nullptr;
    unsigned channels = 1;
    std::atomic<bool> stop{false};
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<std::int16_t> samples;
    // The earliest moment frame 0 can have been heard, over every read so far: a read returns
    // once its last frame has arrived, so that frame was heard no later than the return.
    std::optional<std::chrono::steady_clock::time_point> zero;
};

SourceTap::SourceTap(const char *source, unsigned channels) : reader_(std::make_unique<Reader>()) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, static_cast<std::uint8_t>(channels)};
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    // 20 ms per fragment; with two channels that is 3840 bytes.
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
    int error = 0;
    reader_->channels = channels;
    reader_->stream = pa_simple_new(nullptr, "Source tap", PA_STREAM_RECORD, source, "Source tap",
                                    &spec, nullptr, &attributes, &error);
    if (reader_->stream == nullptr)
        throw std::runtime_error(std::string("cannot tap the source: ") + pa_strerror(error));
    Reader *r = reader_.get();
    r->thread = std::thread([r] {
        // Reads of 240 frames, 5 ms each, whatever the channel count.
        std::vector<std::int16_t> block(std::size_t{240} * r->channels);
        std::uint64_t frames = 0;
        while (!r->stop.load()) {
            int error = 0;
            if (pa_simple_read(r->stream, block.data(), block.size() * 2, &error) < 0) break;
            const auto arrived = std::chrono::steady_clock::now();
            frames += 240;
            // After three reads frames is 720, so frame 0 is placed 15 ms before this read
            // returned; keeping the smallest such time over all reads gives the tightest bound.
            const auto zero = arrived - std::chrono::microseconds(frames * 1'000'000 / 48000);
            std::lock_guard lock(r->mutex);
            // Samples are kept for the tap's whole life and never trimmed.
            r->samples.insert(r->samples.end(), block.begin(), block.end());
            if (!r->zero || zero < *r->zero) r->zero = zero;
        }
    });
}

SourceTap::~SourceTap() {
    reader_->stop.store(true);
    reader_->thread.join();
    // Freed only after the join, so the thread never reads from a freed stream.
    pa_simple_free(reader_->stream);
}

std::vector<float> SourceTap::channel(unsigned index) const {
    std::lock_guard lock(reader_->mutex);
    std::vector<float> out;
    out.reserve(reader_->samples.size() / reader_->channels);
    // De-interleaves: with two channels, index 1 takes samples 1, 3, 5 and so on.
    for (std::size_t i = index; i < reader_->samples.size(); i += reader_->channels)
        out.push_back(static_cast<float>(reader_->samples[i]) / 32768.0f);
    return out;
}

double SourceTap::seconds() const {
    std::lock_guard lock(reader_->mutex);
    // Whole frames over the rate: 96000 stereo samples are 48000 frames, 1.0 s.
    return static_cast<double>(reader_->samples.size() / reader_->channels) / 48000;
}

std::optional<std::chrono::steady_clock::time_point> SourceTap::firstHeard() const {
    std::lock_guard lock(reader_->mutex);
    // Empty until the first read has returned.
    return reader_->zero;
}

bool SourceTap::waitFor(double wanted, int timeoutMs) const {
    QElapsedTimer clock;
    clock.start();
    while (seconds() < wanted) {
        if (clock.elapsed() > timeoutMs) return false;
        // spin() keeps the Qt event loop turning between checks, unlike a plain sleep.
        spin(20);
    }
    return true;
}

ClickPlayer::ClickPlayer(const SoundServer &server, double period) {
    // The file is cached by period in the server's scratch folder and reused by later players with
    // the same period.
    const QString wav = server.scratchPath(QStringLiteral("clicks-%1.wav").arg(period));
    // Thirty seconds of clicks; the period is converted from seconds to milliseconds.
    if (!QFile::exists(wav)) writeClickWav(wav, period * 1000, 30);
    endWithParent(process_);
    // No device is named, so paplay plays to the default sink, "speakers".
    process_.start(QStringLiteral("paplay"), {QStringLiteral("--client-name=Clicks"), wav});
    if (!process_.waitForStarted(5000)) throw std::runtime_error("paplay did not start");
}

ClickPlayer::~ClickPlayer() {
    // QProcess::kill sends SIGKILL, so paplay gets no chance to drain.
    process_.kill();
    process_.waitForFinished(5000);
}

QString SoundServer::deathReport() const {
    // Reports only the first daemon found not running; an empty string means every daemon still
    // runs.
    for (const auto &daemon : daemons_) {
        if (daemon->state() == QProcess::Running) continue;
        const QString program = daemon->program();
        QString report = program + (daemon->exitStatus() == QProcess::CrashExit
                                        ? QStringLiteral(" ended by a signal")
                                        : QStringLiteral(" exited with %1").arg(daemon->exitCode()));
        QFile log(dir_.filePath(program + QStringLiteral(".log")));
        if (log.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> lines = log.readAll().split('\n');
            report += QStringLiteral("; the end of its log:\n");
            for (qsizetype i = std::max<qsizetype>(0, lines.size() - 40); i < lines.size(); ++i)
                report += QString::fromUtf8(lines[i]) + QLatin1Char('\n');
        }
        return report;
    }
    return {};
}

bool SoundServer::pactl(const QStringList &arguments) {
    QProcess process;
    // pactl inherits this process's PULSE_SERVER, so it talks to the server set up by start().
    process.start(QStringLiteral("pactl"), arguments);
    // True only for a normal exit with code 0 within 5 s; a hang counts as failure.
    return process.waitForFinished(5000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

void SoundServer::startKeeper(const QString &monitor) {
    auto keeper = std::make_unique<QProcess>();
    endWithParent(*keeper);
    // Its audio is thrown away; only the low-latency reading matters.
    keeper->setStandardOutputFile(QProcess::nullDevice());
    keeper->start(QStringLiteral("parec"),
                  {QStringLiteral("--latency-msec=10"), QStringLiteral("-d"), monitor});
    if (!keeper->waitForStarted(5000)) throw std::runtime_error("parec did not start");
    keepers_.push_back(std::move(keeper));
}

void SoundServer::stop() {
    // The feed and keepers are clients of the server, so they end first; this part runs even when
    // running_ is already false.
    feed_.reset();
    for (const auto &keeper : keepers_) {
        if (keeper->state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(keeper->processId()), SIGTERM);
            keeper->waitForFinished(5000);
        }
    }
    keepers_.clear();
    // A second call, or one after a failed start that already stopped, does nothing more.
    if (!running_) return;
    running_ = false;
    // The sound server first, its session bus last.
    for (auto daemon = daemons_.rbegin(); daemon != daemons_.rend(); ++daemon) {
        QProcess &process = **daemon;
        if (process.state() == QProcess::NotRunning) continue;
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        // A daemon that ignores SIGTERM for 5 s gets SIGKILL.
        if (!process.waitForFinished(5000)) {
            ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
            process.waitForFinished(5000);
        }
    }
    daemons_.clear();
    if (hadPreviousServer_) {
        qputenv("PULSE_SERVER", previousServer_);
    } else {
        qunsetenv("PULSE_SERVER");
    }
    // Only PipeWire mode changed PIPEWIRE_RUNTIME_DIR.
    if (pipeWire_) {
        if (hadPreviousRuntime_) {
            qputenv("PIPEWIRE_RUNTIME_DIR", previousRuntime_);
        } else {
            qunsetenv("PIPEWIRE_RUNTIME_DIR");
        }
    }
}

namespace {

// A 48 kHz 16-bit PCM WAV file; `sample(frame, channel)` gives each sample from -1 to 1.
template <typename Sample>
void writeWav(const QString &path, std::uint16_t channels, double seconds, Sample sample) {
    constexpr std::uint32_t rate = 48000;
    // Truncated to whole frames: 0.5 s gives 24000.
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    // Two bytes per sample per channel.
    const std::uint32_t frameBytes = 2u * channels;
    QByteArray data;
    const auto put32 = [&data](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            data.append(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto put16 = [&data](std::uint16_t v) {
        data.append(static_cast<char>(v & 0xFF));
        data.append(static_cast<char>(v >> 8));
    };
    data.append("RIFF");
    // The 44-byte header minus the 8 bytes of "RIFF" and this size, plus the data: one second of
    // mono gives 36 + 96000.
    put32(36 + frames * frameBytes);
    data.append("WAVEfmt ");
    // Size of the PCM format block that follows.
    put32(16);
    put16(1); // PCM
    put16(channels);
    put32(rate);
    // Bytes per second: 48000 × 4 = 192000 for stereo.
    put32(rate * frameBytes);
    // Bytes per frame, the block alignment.
    put16(static_cast<std::uint16_t>(frameBytes));
    put16(16);
    data.append("data");
    put32(frames * frameBytes);
    // Frames are written one after another, each with its channels in order.
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (std::uint16_t channel = 0; channel < channels; ++channel) {
            const double value = sample(i, channel);
            // The signed value's bit pattern passes through unsigned so put16 writes it
            // little-endian.
            put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value * 32767.0))));
        }
    }
    QFile file(path);
    // A short write counts as failure, as does a failed open.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

} // namespace

void writeToneWav(const QString &path, double hz, double seconds) {
    writeWav(path, 1, seconds, [hz](std::uint32_t frame, std::uint16_t) {
        // A mono sine at a quarter of full scale.
        return 0.25 * std::sin(2.0 * std::numbers::pi * hz * frame / 48000);
    });
}

void writeClickWav(const QString &path, double periodMs, double seconds) {
    // The click period in frames: 250 ms gives 12000.
    const auto period = static_cast<std::uint32_t>(periodMs * 48000 / 1000);
    // Each click lasts 240 frames, 5 ms.
    constexpr std::uint32_t clickFrames = 48000 / 200;
    writeWav(path, 2, seconds, [period](std::uint32_t frame, std::uint16_t channel) {
        const std::uint32_t phase = frame % period;
        // The left channel is silent throughout, and so is the first period, so with a 12000-frame
        // period the first click fills frames 12000 to 12239 on the right channel only.
        if (channel == 0 || frame < period || phase >= clickFrames) return 0.0;
        // A 3 kHz burst at half scale, starting at zero phase for each click.
        return 0.5 * std::sin(2.0 * std::numbers::pi * 3000.0 * phase / 48000);
    });
}

TonePlayer::TonePlayer(const SoundServer &server, double hz, double seconds,
                       const QString &clientName, bool asChildOfShell, double delaySeconds) {
    // Cached per frequency and length, like the click files.
    const QString wav = server.scratchPath(QStringLiteral("tone-%1-%2.wav").arg(hz).arg(seconds));
    if (!QFile::exists(wav)) writeToneWav(wav, hz, seconds);
    const QStringList playArguments{QStringLiteral("--client-name=") + clientName, wav};
    endWithParent(process_);
    // Either way the play arguments are the client name first and the file second.
    if (asChildOfShell) {
        // The shell reports its child's id, then waits for it; the child becomes paplay.
        const QString script =
            QStringLiteral("(sleep %1; exec paplay \"$@\") & echo $!; wait").arg(delaySeconds);
        // "sh" fills $0, so the two play arguments become "$@".
        process_.start(QStringLiteral("sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"),
                                              playArguments[0], playArguments[1]});
        if (!process_.waitForStarted(5000) || !process_.waitForReadyRead(5000)) {
            throw std::runtime_error("the tone player did not start");
        }
        // The first line of output is the player's id, which differs from the shell's processId().
        playerId_ = process_.readLine().trimmed().toUInt();
    } else {
        process_.start(QStringLiteral("paplay"), playArguments);
        if (!process_.waitForStarted(5000)) throw std::runtime_error("paplay did not start");
        // Without the shell the player is the started process itself.
        playerId_ = static_cast<std::uint32_t>(process_.processId());
    }
}

TonePlayer::~TonePlayer() {
    // The player first, then the shell that waits on it.
    if (playerId_ != 0) ::kill(static_cast<pid_t>(playerId_), SIGTERM);
    if (process_.state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
        process_.waitForFinished(5000);
    }
}

std::uint32_t TonePlayer::processId() const {
    // In shell mode this is the shell's id, not the player's.
    return static_cast<std::uint32_t>(process_.processId());
}

bool TonePlayer::waitForEnd(int milliseconds) {
    // Qt answers false for a process that has already ended.
    return process_.state() == QProcess::NotRunning || process_.waitForFinished(milliseconds);
}

void spin(int milliseconds) {
    // Runs a nested event loop for the given time, so timers and queued signals keep being handled
    // while the caller waits.
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace quillmark::test
