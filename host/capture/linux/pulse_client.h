#pragma once

// Short, blocking conversations with the sound server (PulseAudio or PipeWire's PulseAudio
// server) for the UI thread: every step is bounded by a time limit, so a hung server costs
// seconds, not the window.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pa_mainloop;
struct pa_context;
struct pa_operation;
struct pa_sink_input_info;
struct pa_proplist;

namespace quillmark::capture::linux_audio {

struct SinkInputInfo {
    std::uint32_t index = 0;
    std::uint32_t sink = 0;
    // From the stream's properties, else its client's (PipeWire puts them only on the client
    // of an app that plays through it directly); streams made inside the server have none.
    std::optional<std::uint32_t> processId;
    std::string applicationName;
    std::string processBinary;
    // The client that owns the stream; none for streams made inside the server.
    std::optional<std::uint32_t> client;
    // Paused by its app.
    bool corked = false;
};

SinkInputInfo sinkInputInfoFrom(const pa_sink_input_info &info);
// Fills what the stream's own properties left out from its client's properties.
void completeFromClient(SinkInputInfo &info, const pa_proplist *clientProperties);

struct SourceInfo {
    std::string name;
    std::string description;
    bool isMonitor = false;
};

class PulseClient {
public:
    static constexpr std::chrono::milliseconds kStepTimeLimit{3000};

    // Connects to the server the environment names (PULSE_SERVER, else the user's own),
    // never starting one. Returns null when it cannot be reached in time.
    static std::unique_ptr<PulseClient>
    connect(std::chrono::milliseconds timeLimit = kStepTimeLimit);
    ~PulseClient();

    // Null when the server did not answer in time.
    std::optional<std::vector<SinkInputInfo>> sinkInputs();
    std::optional<std::vector<SourceInfo>> sources();
    // The name of the default source; empty when unknown.
    std::string defaultSourceName();
    // The index of the default sink; none when unknown.
    std::optional<std::uint32_t> defaultSink();

private:
    PulseClient() = default;
    template <typename Done> bool runUntil(Done done, std::chrono::milliseconds timeLimit);
    // Waits for an introspection operation; one that does not finish in time is cancelled
    // (it then never calls back). False when it failed to start or did not finish.
    template <typename Done> bool finish(pa_operation *operation, Done done);

    pa_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
};

} // namespace quillmark::capture::linux_audio
