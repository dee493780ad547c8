/*
 * Turns interleaved signed 16-bit PCM into an AAC-LC fragmented MP4 file through a Media
 * Foundation sink writer. open builds the container attributes, gets a writer from the injected
 * factory, adds the AAC output stream, sets the PCM input type and begins writing; it keeps the
 * writer only if every step succeeded. writeChunk copies each chunk into a memory buffer and wraps
 * it in a sample stamped with the chunk's time. finalise completes the file and drops the writer;
 * open and the destructor both call it, so opening again first finishes the previous file.
 */
#include "host/capture/windows/writer/media_foundation_aac_writer.h"

// Media Foundation before anything that includes audioclient.h (see the platform's sources).
#include "host/capture/windows/writer/sink_writer_factory.h"

#include <wrl/client.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>

#include "host/capture/capture_log.h"
#include "host/capture/windows/windows_status.h"

namespace quillmark::capture::windows_audio {

namespace {

using Microsoft::WRL::ComPtr;

// The result is returned unchanged, so a call can be wrapped inline; only failures are logged.
HRESULT logged(const char *what, HRESULT result) {
    if (FAILED(result))
        logWarning("Media Foundation:", what, "failed:", formatStatus(statusFromHresult(result)));
    return result;
}

// Sets the major type, the subtype, then each UINT32 in order, and returns the first failure; the
// values after a failure are never set.
HRESULT setAttributes(IMFMediaType *type, const GUID &subtype,
                      std::initializer_list<std::pair<const GUID *, UINT32>> values) {
    HRESULT result = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    if (SUCCEEDED(result)) result = type->SetGUID(MF_MT_SUBTYPE, subtype);
    for (const auto &[key, value] : values) {
        if (FAILED(result)) break;
        result = type->SetUINT32(*key, value);
    }
    return result;
}

// What the encoder writes: AAC-LC at the settings' rate and channels. The encoder takes its
// bit rate from the bytes per second (without them it picks 96 kbit/s); the average bit rate
// says the same to the container.
HRESULT outputType(const EncodingSettings &settings, ComPtr<IMFMediaType> &type) {
    HRESULT result = MFCreateMediaType(&type);
    if (FAILED(result)) return result;
    const UINT32 bytesPerSecond = aacBytesPerSecond(settings.bitRate);
    return setAttributes(type.Get(), MFAudioFormat_AAC,
                         {{&MF_MT_AUDIO_BITS_PER_SAMPLE, 16},
                          {&MF_MT_AUDIO_SAMPLES_PER_SECOND, settings.format.sampleRate},
                          {&MF_MT_AUDIO_NUM_CHANNELS, settings.format.channels},
                          {&MF_MT_AUDIO_AVG_BYTES_PER_SECOND, bytesPerSecond},
                          {&MF_MT_AVG_BITRATE, bytesPerSecond * 8},
                          {&MF_MT_AAC_PAYLOAD_TYPE, kAacRawPayload},
                          {&MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION, kAacProfileLevel}});
}

// What the writer is fed: interleaved signed 16-bit PCM.
HRESULT inputType(const AudioFormat &format, ComPtr<IMFMediaType> &type) {
    HRESULT result = MFCreateMediaType(&type);
    if (FAILED(result)) return result;
    return setAttributes(
        type.Get(), MFAudioFormat_PCM,
        {{&MF_MT_AUDIO_BITS_PER_SAMPLE, 16},
         {&MF_MT_AUDIO_SAMPLES_PER_SECOND, format.sampleRate},
         {&MF_MT_AUDIO_NUM_CHANNELS, format.channels},
         {&MF_MT_AUDIO_BLOCK_ALIGNMENT, format.bytesPerFrame()},
         {&MF_MT_AUDIO_AVG_BYTES_PER_SECOND, format.sampleRate * format.bytesPerFrame()},
         {&MF_MT_ALL_SAMPLES_INDEPENDENT, 1}});
}

class MediaFoundationAacWriter final : public AudioFileWriter {
public:
    explicit MediaFoundationAacWriter(SinkWriterFactory factory) : factory_(std::move(factory)) {}
    ~MediaFoundationAacWriter() override { finalise(); }

    StatusCode open(const std::filesystem::path &path, const EncodingSettings &settings) override {
        // A writer left over from an earlier open is completed first, so a failed open below
        // leaves no writer behind.
        finalise();
        // A zero channel count or zero rate is rejected before any Media Foundation call.
        if (path.empty() || settings.format.channels == 0 || settings.format.sampleRate == 0)
            return kErrorInvalidArg;

        ComPtr<IMFAttributes> attributes;
        HRESULT result = logged("the writer's attributes", createSinkWriterAttributes(&attributes));
        ComPtr<IMFSinkWriter> writer;
        if (SUCCEEDED(result)) {
            result = logged("creating the sink writer",
                            factory_(path.wstring(), attributes.Get(), &writer));
        }
        // A factory that reports success but hands back no writer counts as E_POINTER, so the
        // writer-> calls below are never made on null.
        if (SUCCEEDED(result) && !writer) result = E_POINTER;
        DWORD stream = 0;
        ComPtr<IMFMediaType> output;
        ComPtr<IMFMediaType> input;
        if (SUCCEEDED(result)) result = logged("the output type", outputType(settings, output));
        if (SUCCEEDED(result))
            result = logged("adding the stream", writer->AddStream(output.Get(), &stream));
        if (SUCCEEDED(result)) result = logged("the input type", inputType(settings.format, input));
        if (SUCCEEDED(result)) {
            result = logged("setting the input type",
                            writer->SetInputMediaType(stream, input.Get(), nullptr));
        }
        if (SUCCEEDED(result)) result = logged("beginning to write", writer->BeginWriting());
        if (FAILED(result)) {
            // Nothing was written: the sink writer goes without Finalize.
            return statusFromHresult(result);
        }
        // The members are set only after BeginWriting succeeded; after a failed open writer_ stays
        // empty and writeChunk writes nothing.
        writer_ = std::move(writer);
        stream_ = stream;
        channels_ = settings.format.channels;
        return kOk;
    }

    StatusCode writeChunk(std::span<const std::int16_t> samples, std::uint32_t frames,
                          const ChunkTime &time) override {
        // With no open writer, zero frames or no samples, nothing is written and the result is
        // still kOk.
        if (!writer_ || frames == 0 || samples.empty()) return kOk;
        // Samples are frames times channels: 480 stereo frames are 960 samples, 1920 bytes. The
        // span must hold that many samples, and the byte count must fit the DWORD the buffer
        // takes.
        const std::size_t count = std::size_t{frames} * channels_;
        if (samples.size() < count || count * 2 > std::numeric_limits<DWORD>::max())
            return kErrorInvalidArg;
        const auto bytes = static_cast<DWORD>(count * 2);

        ComPtr<IMFMediaBuffer> buffer;
        HRESULT result = MFCreateMemoryBuffer(bytes, &buffer);
        if (SUCCEEDED(result)) {
            BYTE *data = nullptr;
            result = buffer->Lock(&data, nullptr, nullptr);
            if (SUCCEEDED(result)) {
                // Only the first count samples are copied; anything beyond them in the span is
                // ignored.
                std::memcpy(data, samples.data(), bytes);
                buffer->Unlock();
                result = buffer->SetCurrentLength(bytes);
            }
        }
        ComPtr<IMFSample> sample;
        if (SUCCEEDED(result)) result = MFCreateSample(&sample);
        if (SUCCEEDED(result)) result = sample->AddBuffer(buffer.Get());
        if (SUCCEEDED(result)) {
            // The chunk's start and duration go to Media Foundation as they are, and it reads them
            // in 100-ns units; the results of these two setters are not checked.
            sample->SetSampleTime(time.start);
            sample->SetSampleDuration(time.duration);
            result = writer_->WriteSample(stream_, sample.Get());
        }
        // The caller keeps a chunk that failed and offers it again; it is logged there.
        return statusFromHresult(result);
    }

    void finalise() override {
        if (writer_) {
            // A failed Finalize is only logged; the writer is released either way, and finalise
            // has no result to report.
            logged("completing the file", writer_->Finalize());
            writer_.Reset();
        }
    }

private:
    SinkWriterFactory factory_;
    ComPtr<IMFSinkWriter> writer_;
    DWORD stream_ = 0;
    unsigned channels_ = 0;
};

} // namespace

// Integer division truncates the bit rate to bytes per second (128 000 bit/s gives 16 000), and
// the loop keeps the table entry closest to it. Because of `<=`, a tie goes to the later entry.
// The differences are taken in 64 bits, so a candidate below the wanted rate does not wrap around.
std::uint32_t aacBytesPerSecond(std::uint32_t bitRate) {
    const std::int64_t wanted = bitRate / 8;
    std::uint32_t nearest = kAacBytesPerSecond[0];
    for (const std::uint32_t candidate : kAacBytesPerSecond) {
        if (std::llabs(candidate - wanted) <= std::llabs(nearest - wanted)) nearest = candidate;
    }
    return nearest;
}

HRESULT createSinkWriterAttributes(IMFAttributes **attributes) {
    ComPtr<IMFAttributes> created;
    // The 1 only sizes the store initially; it holds the single container-type attribute set
    // below.
    HRESULT result = MFCreateAttributes(&created, 1);
    if (SUCCEEDED(result))
        result = created->SetGUID(MF_TRANSCODE_CONTAINERTYPE, MFTranscodeContainerType_FMPEG4);
    // Detach hands the reference to the caller only on success; on failure *attributes is left as
    // it was.
    if (SUCCEEDED(result)) *attributes = created.Detach();
    return result;
}

HRESULT createSinkWriterFromUrl(const std::wstring &path, IMFAttributes *attributes,
                                IMFSinkWriter **writer) {
    // With no byte stream, the sink writer creates the file at the path itself.
    return MFCreateSinkWriterFromURL(path.c_str(), nullptr, attributes, writer);
}

std::unique_ptr<AudioFileWriter> createMediaFoundationAacWriter(SinkWriterFactory factory) {
    return std::make_unique<MediaFoundationAacWriter>(std::move(factory));
}

std::unique_ptr<AudioFileWriter> createMediaFoundationAacWriter() {
    // The default writer opens its file by path; the other overload takes any factory with the
    // same signature.
    return createMediaFoundationAacWriter(&createSinkWriterFromUrl);
}

} // namespace quillmark::capture::windows_audio
