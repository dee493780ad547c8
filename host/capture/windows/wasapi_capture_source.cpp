#include "host/capture/windows/wasapi_capture_source.h"

#include <avrt.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <utility>

#include "host/capture/capture_log.h"
#include "host/capture/windows/windows_status.h"
#include "host/windows/text_conversion.h"

namespace quillmark::capture::windows_audio {

namespace {

constexpr DWORD kMicrophoneFlags =
    AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
constexpr DWORD kLoopbackFlags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_LOOPBACK |
                                 AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
static_assert(kMicrophoneFlags == 0x80040000 && kLoopbackFlags == 0x80060000);

WAVEFORMATEX waveFormat(const AudioFormat &format) {
    WAVEFORMATEX wave{};
    wave.wFormatTag = WAVE_FORMAT_PCM;
    wave.nChannels = format.channels;
    wave.nSamplesPerSec = format.sampleRate;
    wave.wBitsPerSample = 16;
    wave.nBlockAlign = static_cast<WORD>(format.bytesPerFrame());
    wave.nAvgBytesPerSec = format.sampleRate * format.bytesPerFrame();
    wave.cbSize = 0;
    return wave;
}

DWORD waitMilliseconds(std::chrono::milliseconds timeout) {
    return static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1));
}

StatusCode check(HRESULT result, const char *what) {
    if (FAILED(result)) logWarning(what, "failed:", formatStatus(statusFromHresult(result)));
    return statusFromHresult(result);
}

// The named microphone among the capture endpoints in use, and no other: an id of a speaker,
// of an unplugged or disabled device or of none at all is E_NOTFOUND, as Windows answers an
// unknown id (and unlike wine, which says E_INVALIDARG).
StatusCode findActiveMicrophone(IMMDeviceEnumerator *devices, const std::wstring &id,
                                IMMDevice **found) {
    ComRef<IMMDeviceCollection> microphones;
    StatusCode status =
        check(devices->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, microphones.put()),
              "listing the microphones");
    if (failed(status)) return status;
    UINT count = 0;
    status = check(microphones->GetCount(&count), "counting the microphones");
    if (failed(status)) return status;
    for (UINT i = 0; i < count; ++i) {
        ComRef<IMMDevice> device;
        LPWSTR deviceId = nullptr;
        if (FAILED(microphones->Item(i, device.put())) || FAILED(device->GetId(&deviceId)))
            continue;
        const bool match = id == deviceId;
        CoTaskMemFree(deviceId);
        if (match) {
            *found = device.detach();
            return kOk;
        }
    }
    logWarning("the chosen microphone is not among the active ones");
    return statusFromHresult(HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
// How long the last drain waits for the microphone's audio heard before the stop: the engine
// hands a packet over a period or so after it was recorded.
constexpr DWORD kLastAudioWaitMs = 300;
constexpr std::int64_t kLastAudioSlackUs = 20'000;

std::int64_t steadyMicros(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

// The stream's device is gone for good: unplugged or disabled, or the audio service restarted.
bool streamGone(HRESULT result) {
    return result == AUDCLNT_E_DEVICE_INVALIDATED || result == AUDCLNT_E_SERVICE_NOT_RUNNING;
}

// Reported gaps are logged, but not each of many on a machine that keeps glitching.
bool worthLogging(std::uint64_t count) {
    return count <= 10 || count % 100 == 0;
}

void closeEvent(HANDLE &event) {
    if (event != nullptr) CloseHandle(std::exchange(event, nullptr));
}

} // namespace

StatusCode activateSystemMicrophone(const std::string &endpointId, IAudioClient **client) {
    ComRef<IMMDeviceEnumerator> devices;
    StatusCode status = check(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                               __uuidof(IMMDeviceEnumerator), devices.putVoid()),
                              "creating the device enumerator");
    if (failed(status)) return status;
    ComRef<IMMDevice> device;
    if (endpointId.empty()) {
        status = check(devices->GetDefaultAudioEndpoint(eCapture, eConsole, device.put()),
                       "finding the default microphone");
    } else {
        const std::optional<std::wstring> id = host::windows::toUtf16(endpointId);
        if (!id) return kErrorInvalidArg;
        status = findActiveMicrophone(devices.get(), *id, device.put());
    }
    if (failed(status)) return status;
    return check(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                  reinterpret_cast<void **>(client)),
                 "activating the microphone");
}

std::int64_t performanceCounterNow() {
    static const std::int64_t frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return static_cast<std::int64_t>(value.QuadPart);
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // In two steps, so that the product cannot overflow however long the machine has run.
    const std::int64_t ticks = counter.QuadPart;
    return ticks / frequency * 10'000'000 + ticks % frequency * 10'000'000 / frequency;
}

TrackAligner::Tuning WasapiCaptureSource::alignerTuning() {
    TrackAligner::Tuning tuning;
    // The stamps count from the first packet: nothing waits for them to settle.
    tuning.settleUs = 0;
    // They jitter by about a millisecond, where a sound server's wander by tens: a smaller
    // disagreement counts, and an app's is averaged over less time. With two clocks 200 ppm
    // apart the app then stays within about 10 ms of the microphone.
    tuning.toleranceUs = 5'000;
    tuning.smoothingUs = 2'000'000;
    return tuning;
}

WasapiCaptureSource::WasapiCaptureSource() : WasapiCaptureSource(Options{}) {}

WasapiCaptureSource::WasapiCaptureSource(Options options)
    : options_(std::move(options)), wakeEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (wakeEvent_ == nullptr)
        logWarning("cannot create the wake event:", formatStatus(lastErrorStatus()));
}

WasapiCaptureSource::~WasapiCaptureSource() {
    close();
    closeEvent(wakeEvent_);
}

StatusCode WasapiCaptureSource::enterCaptureThread() {
    const StatusCode entered = threadScope_.enter();
    if (failed(entered)) return entered;
    // The scheduler then serves this thread ahead of ordinary work, so a busy machine does not
    // leave the streams undrained. Without it the capture still runs.
    DWORD taskIndex = 0;
    mmcssTask_ = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
    if (mmcssTask_ == nullptr)
        logWarning("the capture thread runs without MMCSS:", formatStatus(lastErrorStatus()));
    return kOk;
}

void WasapiCaptureSource::leaveCaptureThread() {
    if (mmcssTask_ != nullptr) AvRevertMmThreadCharacteristics(std::exchange(mmcssTask_, nullptr));
    threadScope_.leave();
}

void WasapiCaptureSource::wake() {
    if (wakeEvent_ != nullptr) SetEvent(wakeEvent_);
}

StatusCode WasapiCaptureSource::open(const CaptureTarget &target,
                                     const std::atomic<bool> &cancelled) {
    close();
    if (wakeEvent_ == nullptr) return kErrorOutOfMemory;
    if (cancelled.load()) return kErrorAbort;
    format_ = target.format;
    micPosition_ = appPosition_ = StreamPosition{};
    discontinuities_ = 0;
    failure_ = kOk;
    endUs_.reset();
    const std::int64_t now = nowUs();
    steadyToClockUs_ = now - steadyMicros(std::chrono::steady_clock::now());
    // The take counts from the moment it was asked for: what the streams deliver is placed by
    // time from there.
    aligner_.emplace(format_.channels, format_.sampleRate, target.processId.has_value(),
                     alignerTuning());
    aligner_->reset(target.startAt ? clockUs(*target.startAt) : now);
    appTrack_ = aligner_->addAppStream();
    arrivingPeak_ = 0;
    arrivingLevel_ = 0.0;
    levelWindowStartUs_ = now;
    micEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (micEvent_ == nullptr) return lastErrorStatus();
    StatusCode status = openMicrophone(target.microphone);
    if (failed(status) || !target.processId) return status;
    appEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (appEvent_ == nullptr) return lastErrorStatus();
    return openLoopback(*target.processId, cancelled);
}

StatusCode WasapiCaptureSource::openMicrophone(const std::string &endpointId) {
    StatusCode status = options_.activateMicrophone(endpointId, micClient_.put());
    if (failed(status)) return status;
    if (!micClient_) return kErrorPointer;
    const WAVEFORMATEX wave = waveFormat(format_);
    status = check(micClient_->Initialize(AUDCLNT_SHAREMODE_SHARED, kMicrophoneFlags,
                                          kBufferDuration, 0, &wave, nullptr),
                   "initialising the microphone stream");
    if (failed(status)) return status;
    status = check(micClient_->SetEventHandle(micEvent_), "setting the microphone event");
    if (failed(status)) return status;
    return check(micClient_->GetService(__uuidof(IAudioCaptureClient), micCapture_.putVoid()),
                 "getting the microphone capture client");
}

StatusCode WasapiCaptureSource::openLoopback(std::uint32_t processId,
                                             const std::atomic<bool> &cancelled) {
    StatusCode status =
        activateProcessLoopback(options_.activate, processId, options_.activationTimeout,
                                wakeEvent_, cancelled, appClient_.put());
    if (failed(status)) return status;
    const WAVEFORMATEX wave = waveFormat(format_);
    status = check(appClient_->Initialize(AUDCLNT_SHAREMODE_SHARED, kLoopbackFlags, kBufferDuration,
                                          0, &wave, nullptr),
                   "initialising the app stream");
    if (failed(status)) return status;
    status = check(appClient_->SetEventHandle(appEvent_), "setting the app event");
    if (failed(status)) return status;
    return check(appClient_->GetService(__uuidof(IAudioCaptureClient), appCapture_.putVoid()),
                 "getting the app capture client");
}

StatusCode WasapiCaptureSource::start(const std::atomic<bool> &cancelled) {
    if (!micCapture_) return kErrorPointer;
    if (cancelled.load()) return kErrorAbort;
    StatusCode status = check(micClient_->Start(), "starting the microphone");
    if (failed(status)) return status;
    micStarted_ = true;
    micHeardUs_ = nowUs();
    if (appCapture_) {
        status = check(appClient_->Start(), "starting the app stream");
        if (failed(status)) return status;
        appStarted_ = true;
    }
    // Nothing to wait for: audio that comes late lands where it was heard, and what never
    // comes is silence, so the file runs from the start moment whenever the first audio comes.
    return kOk;
}

std::int64_t WasapiCaptureSource::clockUs(std::chrono::steady_clock::time_point at) const {
    return steadyMicros(at) + steadyToClockUs_;
}

bool WasapiCaptureSource::setPaused(bool paused, std::chrono::steady_clock::time_point at) {
    if (!aligner_) return false;
    if (paused) {
        aligner_->pause(clockUs(at));
    } else {
        aligner_->resume(clockUs(at));
    }
    return true;
}

void WasapiCaptureSource::endAt(std::chrono::steady_clock::time_point at) {
    endUs_ = clockUs(at);
    // The timeline is cut by time from there on, as a pause that never resumes.
    if (aligner_) aligner_->pause(*endUs_);
}

void WasapiCaptureSource::wait(std::chrono::milliseconds timeout) {
    HANDLE events[3];
    DWORD count = 0;
    if (wakeEvent_ != nullptr) events[count++] = wakeEvent_;
    if (micEvent_ != nullptr) events[count++] = micEvent_;
    if (appEvent_ != nullptr) events[count++] = appEvent_;
    if (count == 0) return;
    WaitForMultipleObjects(count, events, FALSE, waitMilliseconds(timeout));
}

HRESULT WasapiCaptureSource::drainStream(IAudioCaptureClient *capture, bool microphone,
                                         StreamPosition &position, bool &delivered) {
    if (capture == nullptr || !aligner_) return S_OK;
    const std::size_t channels = format_.channels;
    const std::int64_t rate = format_.sampleRate;
    // A gap longer than this is a position gone wrong, not audio lost.
    const UINT64 longestGap = UINT64{format_.sampleRate} * 2;
    std::vector<Piece> pieces;
    UINT32 packet = 0;
    HRESULT result = capture->GetNextPacketSize(&packet);
    while (SUCCEEDED(result) && packet != 0) {
        BYTE *data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 devicePosition = 0;
        UINT64 counterPosition = 0;
        result = capture->GetBuffer(&data, &frames, &flags, &devicePosition, &counterPosition);
        if (FAILED(result) || result == AUDCLNT_S_BUFFER_EMPTY) break;
        delivered = true;
        const bool positionKnown = (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) == 0;
        std::optional<std::int64_t> timeUs =
            positionKnown
                ? std::optional<std::int64_t>(static_cast<std::int64_t>(counterPosition / 10))
                : position.nextUs;
        // The first packet after the start carries the flag too; only a gap within the stream
        // counts. Its silence keeps the frame count in step with the stamps.
        if ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0 && position.next) {
            ++discontinuities_;
            UINT64 gap = 0;
            if (positionKnown && devicePosition > *position.next)
                gap = std::min(devicePosition - *position.next, longestGap);
            if (gap > 0) {
                const auto gapUs = static_cast<std::int64_t>(gap) * kMicrosPerSecond / rate;
                pieces.push_back(
                    {std::vector<std::int16_t>(static_cast<std::size_t>(gap) * channels),
                     timeUs ? std::optional<std::int64_t>(*timeUs - gapUs) : std::nullopt});
            }
            if (worthLogging(discontinuities_)) {
                logWarning("the audio engine lost", gap, "frames of a stream (gap",
                           discontinuities_, "of this take)");
            }
        }
        const std::size_t samples = std::size_t{frames} * channels;
        Piece piece{{}, timeUs};
        // A silent packet's data is not to be read: it stands for zeros.
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr) {
            piece.samples.assign(samples, 0);
        } else {
            const auto *first = reinterpret_cast<const std::int16_t *>(data);
            piece.samples.assign(first, first + samples);
        }
        pieces.push_back(std::move(piece));
        if (positionKnown) {
            position.next = devicePosition + frames;
        } else if (position.next) {
            *position.next += frames;
        }
        if (timeUs) position.nextUs = *timeUs + std::int64_t{frames} * kMicrosPerSecond / rate;
        capture->ReleaseBuffer(frames);
        result = capture->GetNextPacketSize(&packet);
    }

    // By arrival, what was read now was heard just before now, the newest last.
    std::int64_t arrivedUs = nowUs();
    for (const Piece &piece : pieces)
        arrivedUs -=
            static_cast<std::int64_t>(piece.samples.size() / channels) * kMicrosPerSecond / rate;
    for (Piece &piece : pieces) {
        for (const std::int16_t sample : piece.samples)
            arrivingPeak_ = std::max(arrivingPeak_, std::abs(static_cast<int>(sample)));
        const std::int64_t timeUs = piece.timeUs.value_or(arrivedUs);
        if (microphone) {
            aligner_->addMic(piece.samples, timeUs, arrivedUs);
        } else {
            aligner_->addApp(appTrack_, piece.samples, timeUs, arrivedUs);
        }
        arrivedUs +=
            static_cast<std::int64_t>(piece.samples.size() / channels) * kMicrosPerSecond / rate;
    }
    if (!pieces.empty() && !position.nextUs) position.nextUs = arrivedUs;
    return result;
}

void WasapiCaptureSource::drain(SampleBuffer &mic, SampleBuffer &app, bool last) {
    bool heard = false;
    HRESULT micResult = drainStream(micCapture_.get(), true, micPosition_, heard);
    std::int64_t now = nowUs();
    if (last && endUs_) now = std::min(now, *endUs_);
    if (last && aligner_ && aligner_->micHeard()) {
        // The file ends where the stop came: wait (briefly) for the microphone's audio heard
        // up to then. What does not come in time is silence.
        const ULONGLONG deadline = GetTickCount64() + kLastAudioWaitMs;
        while (SUCCEEDED(micResult) && micEvent_ != nullptr &&
               aligner_->micEndUs() < now - kLastAudioSlackUs) {
            const ULONGLONG tick = GetTickCount64();
            if (tick >= deadline ||
                WaitForSingleObject(micEvent_, static_cast<DWORD>(deadline - tick)) !=
                    WAIT_OBJECT_0)
                break;
            micResult = drainStream(micCapture_.get(), true, micPosition_, heard);
        }
    }
    if (heard) micHeardUs_ = nowUs();
    if (micStarted_ && !failed(failure_)) {
        if (streamGone(micResult)) {
            logWarning("the microphone is gone:", formatStatus(statusFromHresult(micResult)));
            failure_ = kErrorMicrophoneLost;
        } else if (nowUs() - micHeardUs_ >=
                   std::chrono::duration_cast<std::chrono::microseconds>(options_.silenceLimit)
                       .count()) {
            logWarning("the microphone delivered nothing for", options_.silenceLimit.count(), "ms");
            failure_ = kErrorMicrophoneLost;
        }
    }

    bool appHeard = false;
    const HRESULT appResult = drainStream(appCapture_.get(), false, appPosition_, appHeard);
    if (streamGone(appResult)) {
        // The microphone goes on alone, as when the app stops playing.
        logWarning("the app's audio stream is gone:", formatStatus(statusFromHresult(appResult)));
        if (appStarted_) appClient_->Stop();
        appStarted_ = false;
        appCapture_.reset();
        appClient_.reset();
        if (aligner_) aligner_->removeAppStream(appTrack_);
    }
    if (aligner_) aligner_->release(mic, app, last, now);
}

std::optional<double> WasapiCaptureSource::arrivingLevel() {
    // The meter shows what is heard now (the file waits up to the lag limit for app audio):
    // the peak of each 100 ms, as the written chunks would give it.
    const std::int64_t now = nowUs();
    if (now - levelWindowStartUs_ >= 100'000) {
        arrivingLevel_ = std::min(arrivingPeak_ / 32767.0, 1.0);
        arrivingPeak_ = 0;
        levelWindowStartUs_ = now;
    }
    return arrivingLevel_;
}

void WasapiCaptureSource::close() {
    if (micStarted_) micClient_->Stop();
    if (appStarted_) appClient_->Stop();
    micStarted_ = appStarted_ = false;
    micCapture_.reset();
    appCapture_.reset();
    micClient_.reset();
    appClient_.reset();
    closeEvent(micEvent_);
    closeEvent(appEvent_);
    aligner_.reset();
}

} // namespace quillmark::capture::windows_audio
