#include "host/capture/windows/wasapi_capture_source.h"

#include <avrt.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <span>
#include <utility>

#include "host/capture/capture_log.h"
#include "host/capture/windows/text_conversion.h"
#include "host/capture/windows/windows_status.h"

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
    micEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (micEvent_ == nullptr) return lastErrorStatus();
    StatusCode status = openMicrophone(target.microphone);
    if (failed(status) || !target.processId) return status;
    appEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (appEvent_ == nullptr) return lastErrorStatus();
    return openLoopback(*target.processId, cancelled);
}

StatusCode WasapiCaptureSource::openMicrophone(const std::string &endpointId) {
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
        const std::optional<std::wstring> id = utf16FromUtf8(endpointId);
        if (!id) return kErrorInvalidArg;
        status = findActiveMicrophone(devices.get(), *id, device.put());
    }
    if (failed(status)) return status;
    status =
        check(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, micClient_.putVoid()),
              "activating the microphone");
    if (failed(status)) return status;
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
    StatusCode status = check(micClient_->Start(), "starting the microphone");
    if (failed(status)) return status;
    micStarted_ = true;
    micHeardAt_ = std::chrono::steady_clock::now();
    if (appCapture_) {
        status = check(appClient_->Start(), "starting the app stream");
        if (failed(status)) return status;
        appStarted_ = true;
    }

    // The recording counts from the microphone's first audio, which the engine hands over one
    // period after the start. A microphone that delivers nothing does not hold the start up
    // for long: the recording then begins with what comes later.
    const HANDLE events[] = {wakeEvent_, micEvent_};
    const auto deadline = std::chrono::steady_clock::now() + options_.firstAudioWait;
    for (;;) {
        if (cancelled.load()) return kErrorAbort;
        UINT32 frames = 0;
        if (SUCCEEDED(micCapture_->GetNextPacketSize(&frames)) && frames > 0) {
            micHeardAt_ = std::chrono::steady_clock::now();
            return kOk;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const DWORD waited = left.count() > 0
                                 ? WaitForMultipleObjects(2, events, FALSE, waitMilliseconds(left))
                                 : WAIT_TIMEOUT;
        if (waited != WAIT_OBJECT_0 && waited != WAIT_OBJECT_0 + 1) {
            logWarning("no microphone audio within", options_.firstAudioWait.count(),
                       "ms; recording from now on");
            return kOk;
        }
    }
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

HRESULT WasapiCaptureSource::drainStream(IAudioCaptureClient *capture, SampleBuffer &buffer,
                                         StreamPosition &position, bool &delivered) {
    if (capture == nullptr) return S_OK;
    const std::size_t channels = format_.channels;
    // A gap longer than this is a position gone wrong, not audio lost.
    const UINT64 longestGap = UINT64{format_.sampleRate} * 2;
    UINT32 packet = 0;
    HRESULT result = capture->GetNextPacketSize(&packet);
    while (SUCCEEDED(result) && packet != 0) {
        BYTE *data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 devicePosition = 0;
        result = capture->GetBuffer(&data, &frames, &flags, &devicePosition, nullptr);
        if (FAILED(result) || result == AUDCLNT_S_BUFFER_EMPTY) break;
        delivered = true;
        const bool positionKnown = (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) == 0;
        // The first packet after the start carries the flag too; only a gap within the stream
        // counts.
        if ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0 && position.next) {
            ++discontinuities_;
            UINT64 gap = 0;
            if (positionKnown && devicePosition > *position.next)
                gap = std::min(devicePosition - *position.next, longestGap);
            buffer.appendSilence(static_cast<std::size_t>(gap) * channels);
            if (worthLogging(discontinuities_)) {
                logWarning("the audio engine lost", gap, "frames of a stream (gap",
                           discontinuities_, "of this take)");
            }
        }
        const std::size_t samples = std::size_t{frames} * channels;
        // A silent packet's data is not to be read: it stands for zeros.
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr) {
            buffer.appendSilence(samples);
        } else {
            buffer.append(std::span(reinterpret_cast<const std::int16_t *>(data), samples));
        }
        if (positionKnown) {
            position.next = devicePosition + frames;
        } else if (position.next) {
            *position.next += frames;
        }
        capture->ReleaseBuffer(frames);
        result = capture->GetNextPacketSize(&packet);
    }
    return result;
}

void WasapiCaptureSource::drain(SampleBuffer &mic, SampleBuffer &app, bool last) {
    // Both streams hand over everything they hold at every pass, so the last one is no
    // different.
    (void)last;
    bool heard = false;
    const HRESULT micResult = drainStream(micCapture_.get(), mic, micPosition_, heard);
    const auto now = std::chrono::steady_clock::now();
    if (heard) micHeardAt_ = now;
    if (micStarted_ && !failed(failure_)) {
        if (streamGone(micResult)) {
            logWarning("the microphone is gone:", formatStatus(statusFromHresult(micResult)));
            failure_ = kErrorMicrophoneLost;
        } else if (now - micHeardAt_ >= options_.silenceLimit) {
            logWarning("the microphone delivered nothing for", options_.silenceLimit.count(), "ms");
            failure_ = kErrorMicrophoneLost;
        }
    }

    bool appHeard = false;
    const HRESULT appResult = drainStream(appCapture_.get(), app, appPosition_, appHeard);
    if (streamGone(appResult)) {
        // The microphone goes on alone, as when the app stops playing.
        logWarning("the app's audio stream is gone:", formatStatus(statusFromHresult(appResult)));
        if (appStarted_) appClient_->Stop();
        appStarted_ = false;
        appCapture_.reset();
        appClient_.reset();
    }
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
}

} // namespace quillmark::capture::windows_audio
