/*
 * Runs short blocking queries against a PulseAudio-compatible sound server on a private
 * pa_mainloop that the calling thread iterates itself. connect creates the loop and context, then
 * spins the loop until the context is ready or has failed. Each query starts an introspection
 * operation whose callback fills a local struct through its userdata pointer, and finish spins the
 * loop until that struct reports done or kStepTimeLimit passes. sinkInputInfoFrom and
 * completeFromClient turn the server's property lists into SinkInputInfo values.
 */
#include "host/capture/linux/pulse_client.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "host/capture/capture_log.h"

namespace quillmark::capture::linux_audio {

namespace {

// Gives an empty string both when the property list is null and when the key is missing, so
// callers treat empty as unknown without telling the two apart.
std::string property(const pa_proplist *properties, const char *key) {
    const char *value = properties != nullptr ? pa_proplist_gets(properties, key) : nullptr;
    return value != nullptr ? std::string(value) : std::string();
}

// Accepts only a property that parses entirely as a nonzero unsigned 32-bit decimal: "1234" gives
// 1234, while "", "12a", "0" or a value above 4294967295 give nullopt.
std::optional<std::uint32_t> processIdOf(const pa_proplist *properties) {
    const std::string pid = property(properties, PA_PROP_APPLICATION_PROCESS_ID);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    if (error == std::errc() && end == pid.data() + pid.size() && value != 0) return value;
    return std::nullopt;
}

} // namespace

SinkInputInfo sinkInputInfoFrom(const pa_sink_input_info &info) {
    SinkInputInfo result;
    result.index = info.index;
    result.sink = info.sink;
    // PA_INVALID_INDEX marks a stream without an owning client; client then stays empty, and
    // sinkInputs relies on that to skip the client lookup for such a stream.
    if (info.client != PA_INVALID_INDEX) result.client = info.client;
    result.applicationName = property(info.proplist, PA_PROP_APPLICATION_NAME);
    result.processBinary = property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    result.processId = processIdOf(info.proplist);
    result.corked = info.corked != 0;
    return result;
}

void completeFromClient(SinkInputInfo &info, const pa_proplist *clientProperties) {
    // A stream that carried its own process id keeps every field as it is; only a stream without
    // one takes the client's id, and also its name and binary where those are empty.
    if (info.processId) return;
    info.processId = processIdOf(clientProperties);
    if (info.applicationName.empty())
        info.applicationName = property(clientProperties, PA_PROP_APPLICATION_NAME);
    if (info.processBinary.empty())
        info.processBinary = property(clientProperties, PA_PROP_APPLICATION_PROCESS_BINARY);
}

// Iterates the loop by hand, passing the remaining time in microseconds as the poll timeout, so no
// single wait can outlast the deadline. done is checked before each iteration, so a condition that
// is already true costs no loop step. Returns false on time-out or on any loop error.
template <typename Done>
bool PulseClient::runUntil(Done done, std::chrono::milliseconds timeLimit) {
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 ||
            pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
            return false;
        }
    }
    return true;
}

template <typename Done>
bool PulseClient::finish(pa_operation *operation, Done done) {
    // A null operation means the request was never sent, so there is nothing to wait for or to
    // release.
    if (operation == nullptr) return false;
    const bool finished = runUntil(done, kStepTimeLimit);
    // Cancelling keeps the callback from running later and writing into the caller's stack struct
    // after it is gone.
    if (!finished) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return finished;
}

namespace {
// What a list operation's callbacks fill in; the end-of-list call sets `done`.
template <typename Entry>
struct Listing {
    std::vector<Entry> entries;
    bool done = false;
};
} // namespace

// Each early null return destroys the half-built client through the unique_ptr, and the destructor
// frees whatever was created so far.
std::unique_ptr<PulseClient> PulseClient::connect(std::chrono::milliseconds timeLimit) {
    std::unique_ptr<PulseClient> client(new PulseClient);
    client->loop_ = pa_mainloop_new();
    if (client->loop_ == nullptr) return nullptr;
    client->context_ = pa_context_new(pa_mainloop_get_api(client->loop_), "Quillmark Recorder");
    if (client->context_ == nullptr) return nullptr;
    // PA_CONTEXT_NOAUTOSPAWN starts no server when none is running; the null server name leaves
    // the choice of server to the library's defaults.
    if (pa_context_connect(client->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        logInfo("sound server not reachable:", pa_strerror(pa_context_errno(client->context_)));
        return nullptr;
    }
    pa_context *context = client->context_;
    const bool settled = client->runUntil(
        [context] {
            const pa_context_state_t state = pa_context_get_state(context);
            // The wait ends on READY and also on any failed or terminated state, so the state is
            // checked again after the loop to tell the two apart.
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        timeLimit);
    if (!settled || pa_context_get_state(context) != PA_CONTEXT_READY) {
        logInfo("sound server not reachable:", pa_strerror(pa_context_errno(context)));
        return nullptr;
    }
    return client;
}

PulseClient::~PulseClient() {
    if (context_ != nullptr) {
        // The context is disconnected and released before the loop it was created on is freed.
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
}

// Works in two passes. It first lists every sink input, and only when some stream lacks a process
// id but has a client does it list the clients and fill those streams from the matching client's
// properties. A failed first pass gives nullopt; a failed second pass still returns the first
// pass's entries, with their gaps left.
std::optional<std::vector<SinkInputInfo>> PulseClient::sinkInputs() {
    Listing<SinkInputInfo> listing;
    pa_operation *operation = pa_context_get_sink_input_info_list(
        context_,
        [](pa_context *, const pa_sink_input_info *info, int eol, void *userdata) {
            auto *listing = static_cast<Listing<SinkInputInfo> *>(userdata);
            if (eol != 0) {
                listing->done = true;
                return;
            }
            listing->entries.push_back(sinkInputInfoFrom(*info));
        },
        &listing);
    if (!finish(operation, [&listing] { return listing.done; })) return std::nullopt;
    const bool anonymous =
        std::any_of(listing.entries.begin(), listing.entries.end(),
                    [](const SinkInputInfo &entry) { return !entry.processId && entry.client; });
    if (!anonymous) return std::move(listing.entries);

    // Streams without a process id: their clients may name it.
    struct Clients {
        std::vector<SinkInputInfo> *entries;
        bool done = false;
    } clients{&listing.entries};
    pa_operation *clientList = pa_context_get_client_info_list(
        context_,
        [](pa_context *, const pa_client_info *info, int eol, void *userdata) {
            auto *clients = static_cast<Clients *>(userdata);
            if (eol != 0) {
                clients->done = true;
                return;
            }
            for (SinkInputInfo &entry : *clients->entries) {
                // Several streams may belong to one client, so every entry with that client index
                // is completed, not only the first.
                if (entry.client == info->index) completeFromClient(entry, info->proplist);
            }
        },
        &clients);
    finish(clientList, [&clients] { return clients.done; });
    return std::move(listing.entries);
}

std::optional<std::vector<SourceInfo>> PulseClient::sources() {
    Listing<SourceInfo> listing;
    pa_operation *operation = pa_context_get_source_info_list(
        context_,
        [](pa_context *, const pa_source_info *info, int eol, void *userdata) {
            auto *listing = static_cast<Listing<SourceInfo> *>(userdata);
            if (eol != 0) {
                listing->done = true;
                return;
            }
            listing->entries.push_back(
                SourceInfo{info->name != nullptr ? info->name : "",
                           info->description != nullptr ? info->description : "",
                           info->monitor_of_sink != PA_INVALID_INDEX});
        },
        &listing);
    if (!finish(operation, [&listing] { return listing.done; })) return std::nullopt;
    return std::move(listing.entries);
}

// Returns empty both when the server names no default source and when the query fails or times
// out.
std::string PulseClient::defaultSourceName() {
    struct Answer {
        std::string name;
        bool done = false;
    } answer;
    pa_operation *operation = pa_context_get_server_info(
        context_,
        [](pa_context *, const pa_server_info *info, void *userdata) {
            auto *answer = static_cast<Answer *>(userdata);
            if (info != nullptr && info->default_source_name != nullptr)
                answer->name = info->default_source_name;
            answer->done = true;
        },
        &answer);
    return finish(operation, [&answer] { return answer.done; }) ? answer.name : std::string();
}

// Needs two round trips, because server info gives only the default sink's name and a second
// lookup by that name yields its index. One Answer serves both requests, so done is reset in
// between, and name stays alive in it while the second request is pending.
std::optional<std::uint32_t> PulseClient::defaultSink() {
    struct Answer {
        std::string name;
        std::optional<std::uint32_t> index;
        bool done = false;
    } answer;
    pa_operation *operation = pa_context_get_server_info(
        context_,
        [](pa_context *, const pa_server_info *info, void *userdata) {
            auto *answer = static_cast<Answer *>(userdata);
            if (info != nullptr && info->default_sink_name != nullptr)
                answer->name = info->default_sink_name;
            answer->done = true;
        },
        &answer);
    if (!finish(operation, [&answer] { return answer.done; }) || answer.name.empty())
        return std::nullopt;
    answer.done = false;
    operation = pa_context_get_sink_info_by_name(
        context_, answer.name.c_str(),
        [](pa_context *, const pa_sink_info *info, int eol, void *userdata) {
            auto *answer = static_cast<Answer *>(userdata);
            if (eol != 0) {
                answer->done = true;
                return;
            }
            // If no sink answers to the name, the end-of-list call arrives without an entry and
            // index stays empty.
            if (info != nullptr) answer->index = info->index;
        },
        &answer);
    if (!finish(operation, [&answer] { return answer.done; })) return std::nullopt;
    return answer.index;
}

} // namespace quillmark::capture::linux_audio
