/*
 * Enters COM and Media Foundation for the calling thread and undoes exactly what was entered. The
 * two flags record which steps took effect, so leave() calls only the matching shutdown calls, and
 * does so at most once.
 */
#include "host/capture/windows/media_foundation_scope.h"

#include <windows.h>

#include <mfapi.h>
#include <objbase.h>

#include "host/capture/capture_log.h"
#include "host/capture/windows/windows_status.h"

namespace quillmark::capture::windows_audio {

StatusCode MediaFoundationScope::enter() {
    // Re-entering first undoes any earlier enter(), so initialisations never pile up.
    leave();
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // A thread already in a single-threaded apartment still reaches COM; it is not ours to
    // change, nor to uninitialise.
    if (FAILED(com) && com != RPC_E_CHANGED_MODE) {
        logWarning("CoInitializeEx failed:", formatStatus(statusFromHresult(com)));
        return statusFromHresult(com);
    }
    // Both S_OK and S_FALSE count as successes and need a matching CoUninitialize;
    // RPC_E_CHANGED_MODE sets nothing.
    comInitialized_ = SUCCEEDED(com);
    const HRESULT started = MFStartup(MF_VERSION, MFSTARTUP_LITE);
    if (FAILED(started)) {
        logWarning("MFStartup failed:", formatStatus(statusFromHresult(started)));
        // Undoes the COM step, so a failed enter() leaves nothing behind.
        leave();
        return statusFromHresult(started);
    }
    mediaFoundationStarted_ = true;
    return kOk;
}

void MediaFoundationScope::leave() {
    if (mediaFoundationStarted_) {
        MFShutdown();
        mediaFoundationStarted_ = false;
    }
    if (comInitialized_) {
        CoUninitialize();
        comInitialized_ = false;
    }
}

} // namespace quillmark::capture::windows_audio
