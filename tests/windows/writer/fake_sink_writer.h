#pragma once

// A sink writer that keeps what it is given: the media types, and every sample's time,
// duration and bytes. Its steps can be made to fail. Media types, samples and buffers are
// Media Foundation's own, so what the writer builds is read back as the system would read it.

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmark::test {

// The reference count of a COM object, read by adding and dropping one.
inline ULONG referenceCount(IUnknown *object) {
    object->AddRef();
    return object->Release();
}

class FakeSinkWriter final : public IMFSinkWriter {
public:
    struct Written {
        DWORD stream = 0;
        LONGLONG time = -1;
        LONGLONG duration = -1;
        DWORD buffers = 0;
        std::vector<std::int16_t> samples;
    };

    // What the writer did, in order ("AddStream", "SetInputMediaType", ...).
    std::vector<std::string> calls;
    Microsoft::WRL::ComPtr<IMFMediaType> output;
    Microsoft::WRL::ComPtr<IMFMediaType> input;
    bool encodingParameters = false;
    DWORD inputStream = ~DWORD{0};
    std::vector<Written> written;
    int finalizeCalls = 0;

    // The stream index AddStream hands out (not 0, so a writer that assumes 0 is caught).
    DWORD streamIndex = 3;
    HRESULT addStreamResult = S_OK;
    HRESULT setInputResult = S_OK;
    HRESULT beginResult = S_OK;
    HRESULT finalizeResult = S_OK;
    // The next `writeFailures` WriteSample calls fail with `writeFailure`.
    int writeFailures = 0;
    HRESULT writeFailure = E_FAIL;
    int failedWrites = 0;

    ULONG references() const { return references_.load(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void **object) override {
        if (object == nullptr) return E_POINTER;
        if (id == __uuidof(IUnknown) || id == __uuidof(IMFSinkWriter)) {
            *object = static_cast<IMFSinkWriter *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the test's stack: the count is only watched, never frees.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }

    HRESULT STDMETHODCALLTYPE AddStream(IMFMediaType *type, DWORD *index) override {
        calls.emplace_back("AddStream");
        output = type;
        if (FAILED(addStreamResult)) return addStreamResult;
        *index = streamIndex;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetInputMediaType(DWORD stream, IMFMediaType *type,
                                                IMFAttributes *parameters) override {
        calls.emplace_back("SetInputMediaType");
        inputStream = stream;
        input = type;
        encodingParameters = parameters != nullptr;
        return setInputResult;
    }
    HRESULT STDMETHODCALLTYPE BeginWriting() override {
        calls.emplace_back("BeginWriting");
        return beginResult;
    }
    HRESULT STDMETHODCALLTYPE WriteSample(DWORD stream, IMFSample *sample) override {
        calls.emplace_back("WriteSample");
        if (writeFailures > 0) {
            --writeFailures;
            ++failedWrites;
            return writeFailure;
        }
        Written entry;
        entry.stream = stream;
        sample->GetSampleTime(&entry.time);
        sample->GetSampleDuration(&entry.duration);
        sample->GetBufferCount(&entry.buffers);
        Microsoft::WRL::ComPtr<IMFMediaBuffer> buffer;
        if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
            BYTE *data = nullptr;
            DWORD length = 0;
            if (SUCCEEDED(buffer->Lock(&data, nullptr, &length))) {
                const auto *values = reinterpret_cast<const std::int16_t *>(data);
                entry.samples.assign(values, values + length / 2);
                buffer->Unlock();
            }
        }
        written.push_back(std::move(entry));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SendStreamTick(DWORD, LONGLONG) override {
        calls.emplace_back("SendStreamTick");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PlaceMarker(DWORD, LPVOID) override {
        calls.emplace_back("PlaceMarker");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyEndOfSegment(DWORD) override {
        calls.emplace_back("NotifyEndOfSegment");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Flush(DWORD) override {
        calls.emplace_back("Flush");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Finalize() override {
        calls.emplace_back("Finalize");
        ++finalizeCalls;
        return finalizeResult;
    }
    HRESULT STDMETHODCALLTYPE GetServiceForStream(DWORD, REFGUID, REFIID, LPVOID *object) override {
        if (object != nullptr) *object = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetStatistics(DWORD, MF_SINK_WRITER_STATISTICS *) override {
        return E_NOTIMPL;
    }

private:
    std::atomic<ULONG> references_{1};
};

} // namespace quillmark::test
