#pragma once

// The microphone recorder's system side on Windows: the capture endpoints through the MMDevice
// API, the privacy setting that lets desktop programs use the microphone, Media Foundation's
// AAC encoder, and the capture engine's WASAPI source and Media Foundation writer.
// createPlatformRecorderBackend() (recorder_backend.h) returns this backend on Windows.

#include "plugins/audio_recorder/recorder_backend.h"

namespace quillmark::plugins::windows_recorder {

// Where Windows keeps the microphone's privacy setting ("Value" is "Allow" or "Deny"), under
// HKEY_LOCAL_MACHINE for the whole device and under HKEY_CURRENT_USER for the user's apps;
// the "NonPackaged" subkey of the user's is the switch for desktop programs such as this one.
inline constexpr const wchar_t *kMicrophoneConsentKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\"
    L"microphone";

// False when any of the three switches says "Deny". A switch that is missing (older Windows,
// or one never touched) does not refuse.
bool microphoneAllowedByPrivacySettings();

} // namespace quillmark::plugins::windows_recorder
