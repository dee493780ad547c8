/*
 * Activates a process-loopback IAudioClient and waits for the system's asynchronous answer.
 * activateProcessLoopback builds the activation parameters and starts the request through the
 * injected ActivateAudioInterface, handing it an AudioInterfaceActivator. The system later calls
 * ActivateCompleted on its own thread, which stores the outcome and the client in the activator's
 * fields and signals its event. The caller's thread waits on that event and the optional wake
 * event until an answer, a cancellation or the deadline, then reads those fields.
 */
#include "host/capture/windows/loopback_activation.h"

#include <algorithm>
#include <new>

#include "host/capture/capture_log.h"
#include "host/capture/windows/com_ref.h"
#include "host/capture/windows/process_loopback_compat.h"
#include "host/capture/windows/windows_status.h"

namespace quillmark::capture::windows_audio {

namespace {

// Receives the system's answer on its worker thread. Agile, as the system requires of a
// completion handler, so it is called directly whatever apartment the worker is in. Only its
// own fields are touched there; the event publishes them to the waiting thread, and the
// reference count keeps the object alive for an answer that comes after the wait gave up.
class AudioInterfaceActivator final : public IActivateAudioInterfaceCompletionHandler,
                                      public IAgileObject {
public:
    // Auto-reset and unsignalled; a failure leaves the handle null, which the caller checks before
    // starting an activation.
    AudioInterfaceActivator() : completed_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

    HANDLE completedEvent() const noexcept { return completed_; }
    HRESULT result() const noexcept { return result_; }
    IAudioClient *client() const noexcept { return client_.get(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void **object) override {
        if (object == nullptr) return E_POINTER;
        if (id == __uuidof(IUnknown) || id == __uuidof(IActivateAudioInterfaceCompletionHandler)) {
            *object = static_cast<IActivateAudioInterfaceCompletionHandler *>(this);
        } else if (id == __uuidof(IAgileObject)) {
            *object = static_cast<IAgileObject *>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // The count starts at one, the reference the creating ComRef owns; AddRef and Release may run
    // on the system's thread and on the caller's, so it is atomic.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE
    ActivateCompleted(IActivateAudioInterfaceAsyncOperation *operation) override {
        // GetActivateResult's own return only says whether the question could be answered;
        // `activation` holds the activation's outcome, and both must succeed before the client is
        // asked for.
        HRESULT activation = E_UNEXPECTED;
        ComRef<IUnknown> activated;
        HRESULT result = operation != nullptr
                             ? operation->GetActivateResult(&activation, activated.put())
                             : E_POINTER;
        if (SUCCEEDED(result)) result = activation;
        if (SUCCEEDED(result)) {
            result = activated
                         ? activated->QueryInterface(__uuidof(IAudioClient), client_.putVoid())
                         : E_POINTER;
        }
        // Written before SetEvent, so the waiting thread sees the final result and client once the
        // event fires.
        result_ = result;
        SetEvent(completed_);
        // The outcome travels in result_; the system gets S_OK whatever happened.
        return S_OK;
    }

private:
    ~AudioInterfaceActivator() {
        if (completed_ != nullptr) CloseHandle(completed_);
    }

    std::atomic<ULONG> references_{1};
    HANDLE completed_;
    HRESULT result_ = E_UNEXPECTED;
    ComRef<IAudioClient> client_;
};

} // namespace

// Wraps the system function in the std::function type that tests replace with a fake.
ActivateAudioInterface systemActivateAudioInterface() {
    return [](const wchar_t *devicePath, REFIID interfaceId, PROPVARIANT *parameters,
              IActivateAudioInterfaceCompletionHandler *handler,
              IActivateAudioInterfaceAsyncOperation **operation) {
        return ActivateAudioInterfaceAsync(devicePath, interfaceId, parameters, handler, operation);
    };
}

StatusCode activateProcessLoopback(const ActivateAudioInterface &activate, std::uint32_t processId,
                                   std::chrono::milliseconds timeout, HANDLE wakeEvent,
                                   const std::atomic<bool> &cancelled, IAudioClient **client) {
    if (client == nullptr) return kErrorPointer;
    *client = nullptr;
    // Checked before anything is allocated or started.
    if (cancelled.load()) return kErrorAbort;

    ComRef<AudioInterfaceActivator> activator(new (std::nothrow) AudioInterfaceActivator);
    if (!activator) return kErrorOutOfMemory;
    // CreateEventW failed in the constructor; its last error is the status.
    if (activator->completedEvent() == nullptr) return lastErrorStatus();

    AUDIOCLIENT_ACTIVATION_PARAMS parameters{};
    parameters.ActivationType = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
    parameters.ProcessLoopbackParams.TargetProcessId = processId;
    parameters.ProcessLoopbackParams.ProcessLoopbackMode =
        PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE;
    PROPVARIANT blob{};
    blob.vt = VT_BLOB;
    blob.blob.cbSize = sizeof parameters;
    // The blob points at the local parameters; this code makes no copy of them.
    blob.blob.pBlobData = reinterpret_cast<BYTE *>(&parameters);

    ComRef<IActivateAudioInterfaceAsyncOperation> operation;
    const HRESULT started = activate(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, __uuidof(IAudioClient),
                                     &blob, activator.get(), operation.put());
    if (FAILED(started)) {
        logWarning("process loopback activation refused:",
                   formatStatus(statusFromHresult(started)));
        return statusFromHresult(started);
    }

    const HANDLE events[] = {activator->completedEvent(), wakeEvent};
    // Without a wake event only the completion event is waited on, and the null second slot is
    // never looked at.
    const DWORD eventCount = wakeEvent != nullptr ? 2 : 1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The time left is recomputed on each pass, so a wake that is not a cancellation does not
    // extend the deadline. With a 10000 ms timeout, a wake at 3000 ms leads to a second wait of
    // about 7000 ms.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const DWORD waited = WaitForMultipleObjects(
            eventCount, events, FALSE, static_cast<DWORD>(std::max<long long>(left.count(), 0)));
        if (waited == WAIT_OBJECT_0) break;
        if (waited == WAIT_OBJECT_0 + 1) {
            if (cancelled.load()) return kErrorAbort;
            continue; // a wake meant for a later wait
        }
        if (waited == WAIT_TIMEOUT) {
            logWarning("process loopback activation did not answer within", timeout.count(), "ms");
            return kErrorTimeout;
        }
        return lastErrorStatus();
    }

    // Reached only after the completion event, so result_ and client_ are already written.
    if (FAILED(activator->result())) {
        logWarning("process loopback activation failed:",
                   formatStatus(statusFromHresult(activator->result())));
        return statusFromHresult(activator->result());
    }
    if (activator->client() == nullptr) return kErrorPointer;
    // The activator's ComRef keeps its own reference and releases it when the activator goes, so
    // the caller gets a reference of its own.
    activator->client()->AddRef();
    *client = activator->client();
    return kOk;
}

} // namespace quillmark::capture::windows_audio
