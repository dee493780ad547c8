#include "host/capture/linux/pulse_capture_source.h"

#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>

#include "host/capture/capture_log.h"
#include "host/capture/linux/linux_status.h"

namespace quillmark::capture::linux_audio {

namespace {

// Small fragments keep the mix close behind the microphone; without a request the server
// hands out two seconds at a time.
constexpr pa_usec_t kFragmentUsec = 20'000;
// How long the microphone may take to deliver its first audio before the take gives up on it.
// An idle sound server may hand a new stream its first data only when its current long render
// ends (up to 2 s).
constexpr std::int64_t kFirstAudioWaitUs = 5'000'000;
// How long a stop waits for the microphone audio heard before it, and what may be missing.
constexpr auto kLastAudioWait = std::chrono::milliseconds(1500);
constexpr std::int64_t kLastAudioSlackUs = 20'000;

// Microseconds on the monotonic clock, the one stream times are given in.
std::int64_t steadyMicros(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

std::int64_t microsNow() {
    return steadyMicros(std::chrono::steady_clock::now());
}

} // namespace

struct PulseCaptureSource::Stream {
    PulseCaptureSource *owner = nullptr;
    pa_stream *stream = nullptr;
    std::optional<std::uint32_t> sinkInput; // none: the microphone
    std::uint32_t track = 0;                // app streams: the aligner's id
    bool ended = false;
    bool delivered = false;
};

struct PulseCallbacks {
    static void onWake(pa_mainloop_api *, pa_io_event *, int fd, pa_io_event_flags_t, void *) {
        std::uint64_t count = 0;
        // Non-blocking; only empties the counter so the next poll sleeps again.
        [[maybe_unused]] const ssize_t ignored = ::read(fd, &count, sizeof count);
    }

    static void onStreamState(pa_stream *stream, void *userdata) {
        auto *entry = static_cast<PulseCaptureSource::Stream *>(userdata);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            if (entry->sinkInput) {
                logInfo("app stream of sink input", *entry->sinkInput, "ended");
            } else {
                logWarning("microphone stream ended:",
                           pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
            }
            entry->ended = true;
            entry->owner->reapPending_ = true;
        }
    }

    static void onStreamRead(pa_stream *, std::size_t, void *userdata) {
        auto *entry = static_cast<PulseCaptureSource::Stream *>(userdata);
        entry->owner->readStream(*entry);
    }

    static void onSubscription(pa_context *context, pa_subscription_event_type_t type,
                               std::uint32_t index, void *userdata) {
        auto *source = static_cast<PulseCaptureSource *>(userdata);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT)
            return;
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            source->endSinkInput(index);
            return;
        }
        // New, or changed (it may have moved to another sink, which ends our capture of it).
        if (pa_operation *operation =
                pa_context_get_sink_input_info(context, index, onSinkInput, source)) {
            pa_operation_unref(operation);
        }
    }

    static void onSinkInput(pa_context *, const pa_sink_input_info *info, int eol, void *userdata) {
        if (eol != 0 || info == nullptr) return;
        static_cast<PulseCaptureSource *>(userdata)->considerSinkInput(sinkInputInfoFrom(*info));
    }

    static void onInitialSinkInput(pa_context *, const pa_sink_input_info *info, int eol,
                                   void *userdata) {
        auto *source = static_cast<PulseCaptureSource *>(userdata);
        if (eol != 0) {
            source->initialListingDone_ = true;
            return;
        }
        source->considerSinkInput(sinkInputInfoFrom(*info));
    }

    static void onClientInfo(pa_context *, const pa_client_info *info, int eol, void *userdata) {
        auto *lookup = static_cast<PulseCaptureSource::ClientLookup *>(userdata);
        if (eol == 0 && info != nullptr) {
            completeFromClient(lookup->info, info->proplist);
            return;
        }
        // The end of the answer, or a client that is gone.
        lookup->owner->onClientLookupDone(lookup);
    }

    static void onSinkInfo(pa_context *, const pa_sink_info *info, int eol, void *userdata) {
        auto *source = static_cast<PulseCaptureSource *>(userdata);
        if (eol > 0) return;
        if (eol < 0 || info == nullptr || info->monitor_source_name == nullptr) {
            source->onMonitorLookupFailed();
        } else {
            source->onMonitorFound(info->monitor_source_name);
        }
    }
};

PulseCaptureSource::PulseCaptureSource() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wakeFd_ < 0) logWarning("eventfd failed:", std::strerror(errno));
}

PulseCaptureSource::~PulseCaptureSource() {
    close();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void PulseCaptureSource::wake() {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
}

StatusCode PulseCaptureSource::contextStatus() const {
    return statusFromPulse(context_ != nullptr ? pa_context_errno(context_) : PA_ERR_INTERNAL);
}

void PulseCaptureSource::iterate(std::chrono::milliseconds timeout) {
    const int usec =
        static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    if (pa_mainloop_prepare(loop_, usec) >= 0 && pa_mainloop_poll(loop_) >= 0)
        pa_mainloop_dispatch(loop_);
}

template <typename Done>
bool PulseCaptureSource::waitUntil(Done done, const std::atomic<bool> &cancelled) {
    for (;;) {
        if (cancelled.load()) return false;
        if (done()) return true;
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return false;
        // wake() interrupts the poll, so a stop is seen at once; the time-out is only a backstop.
        iterate(std::chrono::milliseconds(100));
    }
}

StatusCode PulseCaptureSource::open(const CaptureTarget &target,
                                    const std::atomic<bool> &cancelled) {
    close();
    if (wakeFd_ < 0) return statusFromErrno(EMFILE);
    format_ = target.format;
    endUs_.reset();
    // The take counts from the moment it was asked for: what the streams deliver from their
    // first data on is placed by time from there.
    startUs_ = target.startAt ? steadyMicros(*target.startAt) : microsNow();
    aligner_.emplace(format_.channels, format_.sampleRate, target.processId.has_value());
    aligner_->reset(startUs_);

    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return kErrorOutOfMemory;
    pa_mainloop_api *api = pa_mainloop_get_api(loop_);
    wakeEvent_ = api->io_new(api, wakeFd_, PA_IO_EVENT_INPUT, &PulseCallbacks::onWake, this);
    context_ = pa_context_new(api, "Quillmark Recorder");
    if (wakeEvent_ == nullptr || context_ == nullptr) return kErrorOutOfMemory;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return contextStatus();
    if (!waitUntil([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
                   cancelled)) {
        return cancelled.load() ? kErrorAbort : contextStatus();
    }

    if (target.withMicrophone) {
        mic_.reset(createStream(target.microphone.empty() ? nullptr : target.microphone.c_str(),
                                std::nullopt));
        if (!mic_) return contextStatus();
        if (!waitUntil(
                [this] { return mic_->ended || pa_stream_get_state(mic_->stream) == PA_STREAM_READY; },
                cancelled)) {
            return cancelled.load() ? kErrorAbort : contextStatus();
        }
        if (mic_->ended) return contextStatus();
    }

    if (target.processId) {
        tree_.emplace(*target.processId);
        initialListingDone_ = false;
        pa_context_set_subscribe_callback(context_, &PulseCallbacks::onSubscription, this);
        pa_operation *subscribe =
            pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
        pa_operation *list = pa_context_get_sink_input_info_list(
            context_, &PulseCallbacks::onInitialSinkInput, this);
        if (subscribe == nullptr || list == nullptr) {
            if (subscribe != nullptr) pa_operation_unref(subscribe);
            if (list != nullptr) pa_operation_unref(list);
            return contextStatus();
        }
        pa_operation_unref(subscribe);
        pa_operation_unref(list);
        // The app's streams that exist now are open before the capture starts; their failure
        // is not fatal (the app may just have stopped playing).
        const bool settled = waitUntil(
            [this] {
                if (!initialListingDone_ || !monitorLookups_.empty() || !clientLookups_.empty())
                    return false;
                return std::all_of(
                    apps_.begin(), apps_.end(), [](const std::unique_ptr<Stream> &app) {
                        return app->ended || pa_stream_get_state(app->stream) == PA_STREAM_READY;
                    });
            },
            cancelled);
        if (!settled) return cancelled.load() ? kErrorAbort : contextStatus();
    }
    reap();
    return kOk;
}

StatusCode PulseCaptureSource::start(const std::atomic<bool> &cancelled) {
    // Nothing to wait for: audio that comes late lands where it was heard, and what never
    // comes is silence, so the file runs from the start moment whenever the first audio comes.
    return cancelled.load() ? kErrorAbort : kOk;
}

bool PulseCaptureSource::flowing() {
    return (!mic_ || mic_->delivered) &&
           std::all_of(apps_.begin(), apps_.end(),
                       [](const std::unique_ptr<Stream> &app) { return app->delivered; });
}

StatusCode PulseCaptureSource::failure() {
    if (!mic_ || !aligner_) return kOk;
    if (mic_->ended) return kErrorMicrophoneLost;
    if (!aligner_->micHeard() && microsNow() - startUs_ > kFirstAudioWaitUs) {
        logWarning("no microphone audio within", kFirstAudioWaitUs / 1000, "ms of the start");
        return kErrorMicrophoneLost;
    }
    return kOk;
}

bool PulseCaptureSource::setPaused(bool paused, std::chrono::steady_clock::time_point at) {
    if (!aligner_) return false;
    if (paused) {
        aligner_->pause(steadyMicros(at));
    } else {
        aligner_->resume(steadyMicros(at));
    }
    return true;
}

void PulseCaptureSource::endAt(std::chrono::steady_clock::time_point at) {
    endUs_ = steadyMicros(at);
    // The timeline is cut by time from there on, as a pause that never resumes.
    if (aligner_) aligner_->pause(*endUs_);
}

PulseCaptureSource::Stream *
PulseCaptureSource::createStream(const char *device, std::optional<std::uint32_t> sinkInput) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, format_.sampleRate,
                              static_cast<std::uint8_t>(format_.channels)};
    pa_stream *stream =
        pa_stream_new(context_, sinkInput ? "App audio" : "Microphone", &spec, nullptr);
    if (stream == nullptr) return nullptr;
    auto entry = std::make_unique<Stream>();
    entry->owner = this;
    entry->stream = stream;
    entry->sinkInput = sinkInput;
    pa_stream_set_state_callback(stream, &PulseCallbacks::onStreamState, entry.get());
    pa_stream_set_read_callback(stream, &PulseCallbacks::onStreamRead, entry.get());

    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    // The stream's timing tells when each frame was heard, which places it on the timeline.
    auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (sinkInput) {
        // Only this stream of the sink, and never re-routed elsewhere when it ends.
        pa_stream_set_monitor_stream(stream, *sinkInput);
        flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    } else if (device != nullptr) {
        // A microphone the user named, and no other: PipeWire would otherwise record the
        // default one when the named one does not exist.
        flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    }
    if (pa_stream_connect_record(stream, device, &attributes, flags) < 0) {
        logWarning("cannot connect a record stream:", pa_strerror(pa_context_errno(context_)));
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return nullptr;
    }
    return entry.release();
}

std::int64_t PulseCaptureSource::nextFrameTime(const Stream &entry) const {
    // For a record stream the latency is how long ago the next frame to read was heard; a
    // sink's monitor reports it negative (rendered ahead of being played).
    const std::int64_t now = microsNow();
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(entry.stream, &latency, &negative) == 0)
        return negative != 0 ? now + static_cast<std::int64_t>(latency)
                             : now - static_cast<std::int64_t>(latency);
    // No timing yet: take what is readable as just heard.
    const pa_sample_spec spec{PA_SAMPLE_S16LE, format_.sampleRate,
                              static_cast<std::uint8_t>(format_.channels)};
    return now - static_cast<std::int64_t>(
                     pa_bytes_to_usec(pa_stream_readable_size(entry.stream), &spec));
}

void PulseCaptureSource::readStream(Stream &entry) {
    const std::size_t frameBytes = format_.bytesPerFrame();
    const pa_sample_spec spec{PA_SAMPLE_S16LE, format_.sampleRate,
                              static_cast<std::uint8_t>(format_.channels)};
    std::int64_t timeUs = nextFrameTime(entry);
    // By arrival, everything readable now was heard just before now.
    std::int64_t arrivedUs =
        microsNow() -
        static_cast<std::int64_t>(pa_bytes_to_usec(pa_stream_readable_size(entry.stream), &spec));
    // Drain everything readable: app streams arrive in many small pieces.
    while (pa_stream_readable_size(entry.stream) > 0) {
        const void *data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(entry.stream, &data, &bytes) < 0 || bytes == 0) break;
        // data == nullptr is a hole in the stream: nothing to copy, but it must be dropped.
        if (data != nullptr && aligner_) {
            entry.delivered = true;
            const std::span samples(static_cast<const std::int16_t *>(data),
                                    bytes / frameBytes * format_.channels);
            for (const std::int16_t sample : samples)
                arrivingPeak_ = std::max(arrivingPeak_, std::abs(static_cast<int>(sample)));
            if (!entry.sinkInput) {
                if (!aligner_->micHeard())
                    logInfo("first microphone audio", (arrivedUs - startUs_) / 1000, "ms after the start");
                aligner_->addMic(samples, timeUs, arrivedUs);
            } else if (!entry.ended) {
                aligner_->addApp(entry.track, samples, timeUs, arrivedUs);
            }
        }
        const auto chunkUs =
            static_cast<std::int64_t>(bytes / frameBytes) * 1'000'000 / format_.sampleRate;
        timeUs += chunkUs;
        arrivedUs += chunkUs;
        pa_stream_drop(entry.stream);
    }
}

void PulseCaptureSource::considerSinkInput(const SinkInputInfo &info) {
    if (!tree_) return;
    if (!info.processId) {
        // An app that plays through PipeWire directly names its process on its client only.
        if (!info.client) return;
        ClientLookup &lookup = clientLookups_.emplace_back(ClientLookup{this, info});
        if (pa_operation *operation = pa_context_get_client_info(
                context_, *info.client, &PulseCallbacks::onClientInfo, &lookup)) {
            pa_operation_unref(operation);
        } else {
            clientLookups_.pop_back();
        }
        return;
    }
    const bool tracked =
        std::any_of(apps_.begin(), apps_.end(), [&info](const std::unique_ptr<Stream> &app) {
            return !app->ended && app->sinkInput == info.index;
        });
    if (tracked || std::find(monitorLookups_.begin(), monitorLookups_.end(), info.index) !=
                       monitorLookups_.end()) {
        return;
    }
    if (!tree_->contains(*info.processId)) return;
    pa_operation *operation =
        pa_context_get_sink_info_by_index(context_, info.sink, &PulseCallbacks::onSinkInfo, this);
    if (operation == nullptr) return;
    pa_operation_unref(operation);
    monitorLookups_.push_back(info.index);
}

void PulseCaptureSource::onClientLookupDone(ClientLookup *lookup) {
    const SinkInputInfo info = lookup->info;
    clientLookups_.remove_if([lookup](const ClientLookup &entry) { return &entry == lookup; });
    if (info.processId) considerSinkInput(info);
}

void PulseCaptureSource::onMonitorFound(const char *monitorSource) {
    if (monitorLookups_.empty()) return;
    const std::uint32_t sinkInput = monitorLookups_.front();
    monitorLookups_.pop_front();
    Stream *stream = createStream(monitorSource, sinkInput);
    if (stream == nullptr) return;
    stream->track = aligner_->addAppStream();
    apps_.emplace_back(stream);
    logInfo("capturing sink input", sinkInput, "from", monitorSource);
}

void PulseCaptureSource::onMonitorLookupFailed() {
    if (!monitorLookups_.empty()) monitorLookups_.pop_front();
}

void PulseCaptureSource::endSinkInput(std::uint32_t sinkInput) {
    for (const auto &app : apps_) {
        if (app->sinkInput == sinkInput) app->ended = true;
    }
    reapPending_ = true;
}

void PulseCaptureSource::reap() {
    if (!reapPending_) return;
    reapPending_ = false;
    const auto release = [](Stream &entry) {
        pa_stream_set_state_callback(entry.stream, nullptr, nullptr);
        pa_stream_set_read_callback(entry.stream, nullptr, nullptr);
        if (pa_stream_get_state(entry.stream) == PA_STREAM_READY ||
            pa_stream_get_state(entry.stream) == PA_STREAM_CREATING) {
            pa_stream_disconnect(entry.stream);
        }
        pa_stream_unref(entry.stream);
        entry.stream = nullptr;
    };
    std::erase_if(apps_, [this, &release](const std::unique_ptr<Stream> &app) {
        if (!app->ended) return false;
        aligner_->removeAppStream(app->track);
        release(*app);
        return true;
    });
    // A lost microphone stays in place (ended): the capture goes on with the app alone.
}

void PulseCaptureSource::wait(std::chrono::milliseconds timeout) {
    if (loop_ == nullptr) return;
    iterate(timeout);
    reap();
}

void PulseCaptureSource::drain(SampleBuffer &mic, SampleBuffer &app, bool last) {
    std::int64_t nowUs = microsNow();
    // Nothing after the stop request counts, not even silence.
    if (last && endUs_) nowUs = std::min(nowUs, *endUs_);
    if (last && loop_ != nullptr && aligner_ && aligner_->micHeard()) {
        // The file ends where the stop came: wait (briefly) for the microphone audio heard
        // up to then, which a microphone with a long latency delivers late. What does not come
        // in time is silence.
        const auto deadline = std::chrono::steady_clock::now() + kLastAudioWait;
        std::atomic<bool> never{false};
        waitUntil(
            [&] {
                return aligner_->micEndUs() >= nowUs - kLastAudioSlackUs || mic_->ended ||
                       std::chrono::steady_clock::now() >= deadline;
            },
            never);
        for (int round = 0; round < 64 && pa_mainloop_iterate(loop_, 0, nullptr) > 0; ++round) {
        }
    }
    reap();
    if (aligner_) aligner_->release(mic, app, last, nowUs);
}

std::optional<double> PulseCaptureSource::arrivingLevel() {
    // The meter shows what is heard now (the file may lag while stream timing settles): the
    // peak of each 100 ms, as the written chunks would give it.
    const std::int64_t now = microsNow();
    if (now - levelWindowStartUs_ >= 100'000) {
        arrivingLevel_ = std::min(arrivingPeak_ / 32767.0, 1.0);
        arrivingPeak_ = 0;
        levelWindowStartUs_ = now;
    }
    return arrivingLevel_;
}

void PulseCaptureSource::close() {
    const auto release = [](Stream &entry) {
        if (entry.stream == nullptr) return;
        pa_stream_set_state_callback(entry.stream, nullptr, nullptr);
        pa_stream_set_read_callback(entry.stream, nullptr, nullptr);
        pa_stream_disconnect(entry.stream);
        pa_stream_unref(entry.stream);
        entry.stream = nullptr;
    };
    for (const auto &app : apps_)
        release(*app);
    apps_.clear();
    if (mic_) release(*mic_);
    mic_.reset();
    if (context_ != nullptr) {
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    if (wakeEvent_ != nullptr) {
        pa_mainloop_get_api(loop_)->io_free(wakeEvent_);
        wakeEvent_ = nullptr;
    }
    if (loop_ != nullptr) {
        pa_mainloop_free(loop_);
        loop_ = nullptr;
    }
    tree_.reset();
    monitorLookups_.clear();
    clientLookups_.clear();
    aligner_.reset();
    initialListingDone_ = false;
    reapPending_ = false;
}

} // namespace quillmark::capture::linux_audio
