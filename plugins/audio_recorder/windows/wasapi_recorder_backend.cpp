/*
 * Implements the recorder's system queries on Windows: permission comes from the microphone
 * consent values in the registry, and the device list from the active capture endpoints of the
 * audio device enumerator. Each list call enters COM only for its own duration through
 * ComForThisCall. Endpoint ids and friendly names are converted from UTF-16 with the strict
 * converter, and ids that do not convert are dropped. Sources and writers come from the shared
 * Windows capture code.
 */
#include "plugins/audio_recorder/windows/wasapi_recorder_backend.h"

#include <windows.h>

#include <mmdeviceapi.h>
#include <objbase.h>
#include <propidl.h>

#include <string>

#include "host/capture/capture_log.h"
#include "host/capture/windows/com_ref.h"
#include "host/capture/windows/system_checks.h"
#include "host/capture/windows/wasapi_capture_source.h"
#include "host/capture/windows/windows_capture_platform.h"
#include "host/capture/windows/windows_status.h"
#include "host/windows/text_conversion.h"

namespace quillmark::plugins {

namespace windows_recorder {

namespace {

using capture::windows_audio::ComRef;

// PKEY_Device_FriendlyName ("Microphone (USB Audio Device)"); spelled out here so that this
// file needs no GUID definitions from elsewhere.
constexpr PROPERTYKEY kFriendlyName{
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// The plug-in asks from a worker thread that has not entered COM: the multithreaded apartment
// for the duration of the call. A thread already in an apartment stays in it.
class ComForThisCall {
public:
    ComForThisCall() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ComForThisCall(const ComForThisCall &) = delete;
    ComForThisCall &operator=(const ComForThisCall &) = delete;
    ~ComForThisCall() {
        // S_OK and S_FALSE both succeed, and each must be balanced by its own CoUninitialize.
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    // RPC_E_CHANGED_MODE means the thread is already in another apartment: COM still works there,
    // but since the call failed it must not be balanced by CoUninitialize.
    bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
    HRESULT result() const { return result_; }

private:
    HRESULT result_;
};

bool denied(HKEY root, const std::wstring &path) {
    // The value is read as REG_SZ into 16 wide characters; a missing value, another type or a
    // longer string fails the read and counts as not denied.
    wchar_t value[16] = {};
    DWORD size = sizeof value;
    const LSTATUS read =
        RegGetValueW(root, path.c_str(), L"Value", RRF_RT_REG_SZ, nullptr, value, &size);
    // The comparison ignores case, so "deny" also denies.
    return read == ERROR_SUCCESS && _wcsicmp(value, L"Deny") == 0;
}

std::string friendlyName(IMMDevice *device) {
    ComRef<IPropertyStore> properties;
    if (FAILED(device->OpenPropertyStore(STGM_READ, properties.put()))) return {};
    PROPVARIANT name;
    PropVariantInit(&name);
    std::string label;
    if (SUCCEEDED(properties->GetValue(kFriendlyName, &name)) && name.vt == VT_LPWSTR &&
        name.pwszVal != nullptr) {
        // A name that is not well-formed UTF-16 gives an empty label.
        label = host::windows::toUtf8(name.pwszVal).value_or(std::string());
    }
    PropVariantClear(&name);
    return label;
}

class WasapiRecorderBackend final : public RecorderBackend {
public:
    bool hasPermission() override { return microphoneAllowedByPrivacySettings(); }

    // The active capture endpoints, in the system's order; the id is what the capture source
    // takes as its microphone.
    std::vector<InputDevice> inputDevices() override {
        std::vector<InputDevice> found;
        const ComForThisCall com;
        if (!com.usable()) {
            capture::logWarning(
                "listing microphones: COM is not available:",
                capture::formatStatus(capture::windows_audio::statusFromHresult(com.result())));
            return found;
        }
        ComRef<IMMDeviceEnumerator> devices;
        ComRef<IMMDeviceCollection> microphones;
        UINT count = 0;
        HRESULT result = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                          __uuidof(IMMDeviceEnumerator), devices.putVoid());
        if (SUCCEEDED(result))
            result = devices->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, microphones.put());
        if (SUCCEEDED(result)) result = microphones->GetCount(&count);
        if (FAILED(result)) {
            capture::logWarning(
                "listing microphones failed:",
                capture::formatStatus(capture::windows_audio::statusFromHresult(result)));
            return found;
        }
        for (UINT i = 0; i < count; ++i) {
            ComRef<IMMDevice> device;
            LPWSTR id = nullptr;
            // An endpoint whose id cannot be read is skipped rather than failing the whole list.
            if (FAILED(microphones->Item(i, device.put())) || FAILED(device->GetId(&id))) continue;
            std::string text = host::windows::toUtf8(id).value_or(std::string());
            // The id is freed before the empty check, so a skipped id is released too.
            CoTaskMemFree(id);
            // Ids that are not valid UTF-16 convert to empty and are left out.
            if (text.empty()) continue;
            found.push_back({std::move(text), friendlyName(device.get())});
        }
        return found;
    }

    bool aacSupported() override {
        return capture::windows_audio::aacEncoderAvailability().available;
    }

    std::unique_ptr<capture::AudioStreamSource> createSource() override {
        return std::make_unique<capture::windows_audio::WasapiCaptureSource>();
    }

    std::unique_ptr<capture::AudioFileWriter> createWriter() override {
        return capture::windows_audio::createCaptureFileWriter();
    }
};

} // namespace

bool microphoneAllowedByPrivacySettings() {
    const std::wstring key = kMicrophoneConsentKey;
    // Any one of the three deny values blocks recording; when none is set, recording is allowed.
    return !denied(HKEY_LOCAL_MACHINE, key) && !denied(HKEY_CURRENT_USER, key) &&
           !denied(HKEY_CURRENT_USER, key + L"\\NonPackaged");
}

} // namespace windows_recorder

std::unique_ptr<RecorderBackend> createPlatformRecorderBackend() {
    return std::make_unique<windows_recorder::WasapiRecorderBackend>();
}

} // namespace quillmark::plugins
