#pragma once

// Stand-ins for what the system hands out around process loopback, which wine cannot do: the
// asynchronous activation (ActivateAudioInterfaceAsync and its operation object), the
// activated audio client and its capture client. Each fake starts with one reference, the
// test's own, and is never freed by Release, so a test can see that everything the code under
// test took was given back.

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/capture/windows/loopback_activation.h"
#include "host/capture/windows/process_loopback_compat.h"

namespace fakes {

template <typename Interface> class FakeUnknown : public Interface {
public:
    ULONG references() const { return references_.load(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void **object) override {
        if (id == __uuidof(IUnknown) || id == __uuidof(Interface)) {
            *object = static_cast<Interface *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }

private:
    std::atomic<ULONG> references_{1};
};

class FakeCaptureClient final : public FakeUnknown<IAudioCaptureClient> {
public:
    struct Packet {
        std::vector<std::int16_t> samples; // interleaved; empty with `frames` set: no data
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 position = 0; // the device position of its first frame
        UINT64 counter = 0;  // when its first frame was recorded (performance counter, 100 ns)
    };
    std::deque<Packet> packets;
    // Once the packets are taken: what the stream answers then (a device that is gone).
    HRESULT afterPackets = S_OK;

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE **data, UINT32 *frames, DWORD *flags, UINT64 *position,
                                        UINT64 *counter) override {
        if (packets.empty()) return FAILED(afterPackets) ? afterPackets : AUDCLNT_S_BUFFER_EMPTY;
        Packet &packet = packets.front();
        *data = packet.samples.empty() ? nullptr : reinterpret_cast<BYTE *>(packet.samples.data());
        *frames = packet.frames;
        *flags = packet.flags;
        if (position != nullptr) *position = packet.position;
        if (counter != nullptr) *counter = packet.counter;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override {
        if (packets.empty() || packets.front().frames != frames) return AUDCLNT_E_INVALID_SIZE;
        packets.pop_front();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32 *frames) override {
        *frames = packets.empty() ? 0 : packets.front().frames;
        return packets.empty() ? afterPackets : S_OK;
    }
};

class FakeAudioClient final : public FakeUnknown<IAudioClient> {
public:
    // What Initialize was given.
    bool initialized = false;
    AUDCLNT_SHAREMODE shareMode{};
    DWORD streamFlags = 0;
    REFERENCE_TIME bufferDuration = -1;
    REFERENCE_TIME periodicity = -1;
    WAVEFORMATEX format{};
    bool sessionGuid = false;
    HANDLE event = nullptr;
    int starts = 0;
    int stops = 0;
    // Results to give.
    HRESULT initializeResult = S_OK;
    HRESULT getServiceResult = S_OK;
    FakeCaptureClient capture;

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags,
                                         REFERENCE_TIME duration, REFERENCE_TIME period,
                                         const WAVEFORMATEX *wave, LPCGUID guid) override {
        initialized = true;
        shareMode = mode;
        streamFlags = flags;
        bufferDuration = duration;
        periodicity = period;
        format = *wave;
        sessionGuid = guid != nullptr;
        return initializeResult;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32 *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32 *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX *,
                                                WAVEFORMATEX **) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME *, REFERENCE_TIME *) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Start() override {
        ++starts;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        ++stops;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE handle) override {
        event = handle;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetService(REFIID id, void **object) override {
        *object = nullptr;
        if (FAILED(getServiceResult)) return getServiceResult;
        if (id != __uuidof(IAudioCaptureClient)) return E_NOINTERFACE;
        capture.AddRef();
        *object = static_cast<IAudioCaptureClient *>(&capture);
        return S_OK;
    }
};

class FakeOperation final : public FakeUnknown<IActivateAudioInterfaceAsyncOperation> {
public:
    HRESULT callResult = S_OK;
    HRESULT activationResult = S_OK;
    IUnknown *activated = nullptr;

    HRESULT STDMETHODCALLTYPE GetActivateResult(HRESULT *result, IUnknown **object) override {
        *result = activationResult;
        *object = activated;
        if (activated != nullptr) activated->AddRef();
        return callResult;
    }
};

// ActivateAudioInterfaceAsync as the system does it: it keeps a reference to the completion
// handler and answers on a worker thread of its own (or not at all, or only when told).
class FakeActivation {
public:
    enum class Answer { OnWorker, Never };
    HRESULT callResult = S_OK;
    Answer answer = Answer::OnWorker;
    FakeOperation operation;
    // What the call was given.
    int calls = 0;
    std::wstring devicePath;
    IID interfaceId{};
    VARTYPE variantType = VT_EMPTY;
    ULONG blobSize = 0;
    AUDIOCLIENT_ACTIVATION_PARAMS parameters{};

    ~FakeActivation() { finish(); }

    quillmark::capture::windows_audio::ActivateAudioInterface function() {
        return [this](const wchar_t *path, REFIID id, PROPVARIANT *variant,
                      IActivateAudioInterfaceCompletionHandler *completion,
                      IActivateAudioInterfaceAsyncOperation **result) -> HRESULT {
            ++calls;
            devicePath = path;
            interfaceId = id;
            variantType = variant->vt;
            blobSize = variant->blob.cbSize;
            if (variant->vt == VT_BLOB && variant->blob.cbSize == sizeof parameters)
                std::memcpy(&parameters, variant->blob.pBlobData, sizeof parameters);
            *result = nullptr;
            if (FAILED(callResult)) return callResult;
            completion->AddRef();
            handler_ = completion;
            operation.AddRef();
            *result = &operation;
            if (answer == Answer::OnWorker) worker_ = std::thread([this] { answerNow(); });
            return S_OK;
        };
    }
    // Answers now, on the calling thread (an answer that comes after the wait gave up).
    void answerNow() { handler_->ActivateCompleted(&operation); }
    // Lets go of the handler as the system does once it has answered; returns what its
    // Release returned (0: the handler was freed), or -1 when it never had one.
    long finish() {
        if (worker_.joinable()) worker_.join();
        if (handler_ == nullptr) return -1;
        return static_cast<long>(std::exchange(handler_, nullptr)->Release());
    }
    IActivateAudioInterfaceCompletionHandler *handler() const { return handler_; }

private:
    IActivateAudioInterfaceCompletionHandler *handler_ = nullptr;
    std::thread worker_;
};

} // namespace fakes
