#pragma once

// Activation of a process-loopback audio client: the audio that one process and its child
// processes play. The system answers asynchronously on a worker thread of its own; the capture
// thread waits for that answer, bounded, and gives up early when the capture is cancelled.

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "host/capture/capture_status.h"

namespace quillmark::capture::windows_audio {

// Starts an activation, with ActivateAudioInterfaceAsync's parameters. Tests put a fake here:
// process loopback exists only on a real Windows 10 build 20348 or newer.
using ActivateAudioInterface =
    std::function<HRESULT(const wchar_t *devicePath, REFIID interfaceId, PROPVARIANT *parameters,
                          IActivateAudioInterfaceCompletionHandler *handler,
                          IActivateAudioInterfaceAsyncOperation **operation)>;

// ActivateAudioInterfaceAsync itself.
ActivateAudioInterface systemActivateAudioInterface();

inline constexpr std::chrono::milliseconds kLoopbackActivationTimeout{10000};

// Activates an IAudioClient on the process-loopback device for `processId` including its
// process tree, and stores it in `*client` (a reference the caller owns). Fails with the
// activation's own result, kErrorTimeout when no answer came within `timeout`, or kErrorAbort
// when `wakeEvent` is signalled while `cancelled` is set.
StatusCode activateProcessLoopback(const ActivateAudioInterface &activate, std::uint32_t processId,
                                   std::chrono::milliseconds timeout, HANDLE wakeEvent,
                                   const std::atomic<bool> &cancelled, IAudioClient **client);

} // namespace quillmark::capture::windows_audio
