#pragma once

#include <chrono>
#include <cstdint>

// A private sound server for tests and benchmarks, PulseAudio or PipeWire: a null sink "speakers" (the default
// output), a microphone "mic" (the default input) that plays a steady 440 Hz sine, and a
// "room microphone" that hears the speakers with its channels swapped (what an app plays on
// the right reaches it on the left), so one sound can be traced through both paths. It runs
// until stop() or destruction, which end it by its process id. While it runs, PULSE_SERVER
// points this process and its children at it.
//
// Users' servers have no low-latency readers on their sources, which delays a new stream's
// first audio by up to 2 s. Tests keep such "keeper" readers only when
// QUILLMARK_TEST_SOUND_KEEPERS is not 0; ctest runs the capture tests both ways.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillmark::test {

inline constexpr double kMicToneHz = 440.0;
inline constexpr const char *kRoomMicrophone = "roommic";

class SoundServer {
public:
    SoundServer();
    SoundServer(const SoundServer &) = delete;
    SoundServer &operator=(const SoundServer &) = delete;
    ~SoundServer();

    // Throws std::runtime_error when the server does not come up.
    void start();
    void stop();

    QString serverAddress() const;
    // Empty while every process of the server runs; otherwise which one ended, how, and the
    // end of its log, so that a server that dies under a test says why.
    QString deathReport() const;
    bool hasKeepers() const { return withKeepers_; }
    // PipeWire with its PulseAudio server (QUILLMARK_TEST_SOUND_SERVER=pipewire), else
    // PulseAudio.
    bool isPipeWire() const { return pipeWire_; }
    // A scratch folder that lives as long as the server.
    QString scratchPath(const QString &name) const { return dir_.filePath(name); }

private:
    void startKeeper(const QString &monitor);
    QProcess &startDaemon(const QString &program, const QStringList &arguments,
                          const QProcessEnvironment &environment);
    static bool pactl(const QStringList &arguments);

    QTemporaryDir dir_;
    // The server's processes in the order they started (PipeWire: bus, daemon, session
    // manager, PulseAudio server).
    std::vector<std::unique_ptr<QProcess>> daemons_;
    std::unique_ptr<class MicrophoneFeed> feed_;
    bool pipeWire_ = false;
    QByteArray previousRuntime_;
    bool hadPreviousRuntime_ = false;
    std::vector<std::unique_ptr<QProcess>> keepers_;
    QByteArray previousServer_;
    bool hadPreviousServer_ = false;
    bool running_ = false;
    bool withKeepers_ = true;
};

// The binary's one sound server: started before the first test of a binary that calls this,
// stopped after its last.
SoundServer &soundServer();

// Lets the event loop run for a while: recordings need wall-clock time.
void spin(int milliseconds);

// An "application" that plays a sine tone through the server with paplay. With
// `asChildOfShell`, paplay runs as the child of a shell, and processId() is the shell's: the
// app's audio then comes from a child process, as in browsers; that child may start playing
// only after `delaySeconds`.
class TonePlayer {
public:
    TonePlayer(const SoundServer &server, double hz, double seconds, const QString &clientName,
               bool asChildOfShell = false, double delaySeconds = 0);
    ~TonePlayer();

    // The process the user would pick (the shell when asChildOfShell).
    std::uint32_t processId() const;
    // The process that plays (paplay itself).
    std::uint32_t playerProcessId() const { return playerId_; }
    // Waits for paplay to end by itself.
    bool waitForEnd(int milliseconds);

private:
    QProcess process_;
    std::uint32_t playerId_ = 0;
};

// How much audio the server really delivers from a source, as a second reader of it sees it.
// PipeWire's headless graph, when this machine is starved, skips whole cycles (and its
// loopbacks drop more): that audio never exists, so no recorder can have it. On PipeWire this
// reads `source` in this process, at the recorder's fragment size so that the graph's cycle
// stays the same; on PulseAudio, whose tone is made inside a server that keeps its time, it
// reads nothing (a reader there would act as a keeper) and reports nothing lost.
class DeliveryWatch {
public:
    DeliveryWatch(const SoundServer &server, const char *source);
    ~DeliveryWatch();
    DeliveryWatch(const DeliveryWatch &) = delete;
    DeliveryWatch &operator=(const DeliveryWatch &) = delete;

    // Begins an interval.
    void mark();
    // The wall time since mark() minus the audio delivered since (seconds, never negative).
    double lostSeconds() const;

private:
    struct Reader;
    std::unique_ptr<Reader> reader_;
    std::chrono::steady_clock::time_point markedAt_;
    std::uint64_t markedFrames_ = 0;
};

// An "app" that plays a click every `period` seconds (700 ms unless told) on the right channel
// through the default output; the room microphone hears it on the left.
class ClickPlayer {
public:
    static constexpr double kPeriod = 0.7;
    explicit ClickPlayer(const SoundServer &server, double period = kPeriod);
    ~ClickPlayer();
    std::uint32_t processId() const { return static_cast<std::uint32_t>(process_.processId()); }

private:
    QProcess process_;
};

// Reads a source from the moment it is made and keeps what it hears with the moment each
// sample was heard, taken from its data's arrival (the earliest any reader has it), so a test
// can tell where in a take a sound belongs. It asks for a low latency as the recorder does, so
// made at the moment the recorder opens its own stream it changes nothing a user would meet;
// made earlier, on a server without keepers, it would be one. Its reader waits for data: tap
// only a source that delivers.
class SourceTap {
public:
    SourceTap(const char *source, unsigned channels);
    ~SourceTap();
    SourceTap(const SourceTap &) = delete;
    SourceTap &operator=(const SourceTap &) = delete;

    // The samples of one channel heard so far.
    std::vector<float> channel(unsigned index) const;
    double seconds() const;
    // When its first sample was heard; none before any audio came.
    std::optional<std::chrono::steady_clock::time_point> firstHeard() const;
    // Runs the event loop until `seconds` of audio are in; false after `timeoutMs`.
    bool waitFor(double seconds, int timeoutMs) const;

private:
    struct Reader;
    std::unique_ptr<Reader> reader_;
};

// Writes a mono 48 kHz 16-bit WAV file holding a sine at -12 dBFS.
void writeToneWav(const QString &path, double hz, double seconds);

// Writes a stereo 48 kHz 16-bit WAV file: silence with a 5 ms 3 kHz click every `periodMs`
// (the first at `periodMs`), on the right channel only.
void writeClickWav(const QString &path, double periodMs, double seconds);

} // namespace quillmark::test
