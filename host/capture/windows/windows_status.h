#pragma once

// Windows results as capture status codes: HRESULTs already have the layout, so they pass
// through unchanged (the recorder channel shows them as "0x…").

#include <windows.h>

#include "host/capture/capture_status.h"

namespace quillmark::capture::windows_audio {

inline StatusCode statusFromHresult(HRESULT result) noexcept {
    return static_cast<StatusCode>(result);
}

// HRESULT_FROM_WIN32 of the calling thread's last error; a call that failed without setting
// one still counts as a failure.
inline StatusCode lastErrorStatus() noexcept {
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? kErrorFail : statusFromHresult(HRESULT_FROM_WIN32(error));
}

} // namespace quillmark::capture::windows_audio
