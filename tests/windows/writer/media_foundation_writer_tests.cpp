// The Media Foundation AAC writer against a fake sink writer (wine has neither the AAC encoder
// nor the MPEG-4 sink): the media types it asks for, the samples it hands over, and how it opens,
// fails and finishes. The last test runs the real sink writer as far as the system allows.

#include <gtest/gtest.h>

#include <windows.h>

#include "fake_sink_writer.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/capture/capture_log.h"
#include "host/capture/capture_mixer.h"
#include "host/capture/windows/media_foundation_scope.h"
#include "host/capture/windows/system_checks.h"
#include "host/capture/windows/writer/media_foundation_aac_writer.h"
#include "host/capture/windows/writer/sink_writer_factory.h"

using namespace quillmark::capture;
using namespace quillmark::capture::windows_audio;
using quillmark::test::FakeSinkWriter;
using quillmark::test::referenceCount;

namespace {

// The tests run where the capture thread runs the writer: in COM's multithreaded apartment
// with Media Foundation started.
class CaptureThreadEnvironment : public testing::Environment {
public:
    // enter must succeed before any test runs, and leave undoes it once the whole run is over.
    void SetUp() override { ASSERT_EQ(scope_.enter(), kOk); }
    void TearDown() override { scope_.leave(); }

private:
    // The scope is held for the whole program run, matching the one thread the writer works on.
    MediaFoundationScope scope_;
};
// gtest takes ownership of the environment; the pointer is kept only so the registration happens
// during static initialisation.
const auto *const environment = testing::AddGlobalTestEnvironment(new CaptureThreadEnvironment);

// The format is sample rate then channels, followed by the bit rate in bits per second: 192000
// bits/s is what the writer turns into 24000 bytes/s.
constexpr EncodingSettings kStereo{{48000, 2}, 192000};
constexpr EncodingSettings kMono{{48000, 1}, 128000};

// A writer whose factory hands out `fake` and remembers the paths and the container it was
// asked for.
struct Harness {
    // The fake starts with a reference count of 1 that is its own, so any count above 1 belongs to
    // the writer.
    FakeSinkWriter fake;
    std::vector<std::wstring> paths;
    std::vector<GUID> containers;
    HRESULT factoryResult = S_OK;
    // Declared last, the writer is destroyed before fake and the vectors, so its destructor can
    // still finalise and release the fake.
    std::unique_ptr<AudioFileWriter> writer =
        createMediaFoundationAacWriter([this](const std::wstring &path, IMFAttributes *attributes,
                                              IMFSinkWriter **out) -> HRESULT {
            paths.push_back(path);
            GUID container = GUID_NULL;
            // GUID_NULL is recorded when no attributes are passed or the container attribute is
            // missing.
            if (attributes != nullptr) attributes->GetGUID(MF_TRANSCODE_CONTAINERTYPE, &container);
            containers.push_back(container);
            // The path and container are recorded before the failure is returned, so a failing
            // factory still shows what it was asked for.
            if (FAILED(factoryResult)) return factoryResult;
            // The writer takes ownership of *out, so handing it over adds one reference that the
            // writer's release later removes.
            fake.AddRef();
            *out = &fake;
            return S_OK;
        });
};

// Every attribute of a media type, keyed by GUID (UINT32 and GUID values only).
struct TypeContents {
    std::map<std::string, UINT32> numbers;
    std::map<std::string, GUID> guids;
    UINT32 count = 0;
};

// GUID has no ordering, so its braced text form (38 characters plus the terminator, within 64)
// serves as the map key.
std::string key(const GUID &id) {
    wchar_t text[64] = {};
    StringFromGUID2(id, text, 64);
    return std::string(text, text + wcslen(text));
}

// Only UINT32 and GUID values are kept, but count includes every attribute, so an attribute of any
// other type still shows up as a wrong count.
TypeContents contents(IMFMediaType *type) {
    TypeContents result;
    type->GetCount(&result.count);
    for (UINT32 i = 0; i < result.count; ++i) {
        GUID id;
        PROPVARIANT value;
        PropVariantInit(&value);
        if (FAILED(type->GetItemByIndex(i, &id, &value))) continue;
        if (value.vt == VT_UI4) result.numbers[key(id)] = value.ulVal;
        // For VT_CLSID the GUID belongs to the PROPVARIANT, so it is copied before
        // PropVariantClear frees it.
        if (value.vt == VT_CLSID) result.guids[key(id)] = *value.puuid;
        PropVariantClear(&value);
    }
    return result;
}

// Wrapping at 30000 keeps each value within int16_t, and a different start per call makes
// misplaced or repeated samples visible.
std::vector<std::int16_t> ramp(std::size_t samples, int from) {
    std::vector<std::int16_t> values(samples);
    for (std::size_t i = 0; i < samples; ++i)
        values[i] = static_cast<std::int16_t>((from + static_cast<int>(i)) % 30000);
    return values;
}

// Installs a log sink that collects lines and removes it on destruction, so the sink never calls
// into a destroyed object; the mutex guards lines_ between the sink and lines().
class LogCapture {
public:
    LogCapture() {
        setLogSink([this](LogLevel, const std::string &text) {
            std::lock_guard lock(mutex_);
            lines_.push_back(text);
        });
    }
    ~LogCapture() { setLogSink({}); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The output and the input type of one encoding, attribute by attribute and nothing else.
void expectTypes(const FakeSinkWriter &fake, const EncodingSettings &settings,
                 UINT32 aacBytesPerSecond) {
    // An ASSERT here only returns from this helper; the calling test goes on.
    ASSERT_TRUE(fake.output);
    ASSERT_TRUE(fake.input);
    const TypeContents output = contents(fake.output.Get());
    // Nine attributes: the two GUIDs plus the seven numbers below, so any extra attribute fails
    // the count.
    EXPECT_EQ(output.count, 9u);
    EXPECT_TRUE(output.guids.at(key(MF_MT_MAJOR_TYPE)) == MFMediaType_Audio);
    EXPECT_TRUE(output.guids.at(key(MF_MT_SUBTYPE)) == MFAudioFormat_AAC);
    // The average bit rate is the byte rate times 8; for stereo that is 24000 × 8 = 192000.
    const std::map<std::string, UINT32> outputNumbers{
        {key(MF_MT_AUDIO_BITS_PER_SAMPLE), 16},
        {key(MF_MT_AUDIO_SAMPLES_PER_SECOND), settings.format.sampleRate},
        {key(MF_MT_AUDIO_NUM_CHANNELS), settings.format.channels},
        {key(MF_MT_AUDIO_AVG_BYTES_PER_SECOND), aacBytesPerSecond},
        {key(MF_MT_AVG_BITRATE), aacBytesPerSecond * 8},
        {key(MF_MT_AAC_PAYLOAD_TYPE), 0},
        {key(MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION), 0x29},
    };
    EXPECT_EQ(output.numbers, outputNumbers);

    const TypeContents input = contents(fake.input.Get());
    // Eight attributes: the two GUIDs plus the six numbers below.
    EXPECT_EQ(input.count, 8u);
    EXPECT_TRUE(input.guids.at(key(MF_MT_MAJOR_TYPE)) == MFMediaType_Audio);
    EXPECT_TRUE(input.guids.at(key(MF_MT_SUBTYPE)) == MFAudioFormat_PCM);
    // Two bytes per 16-bit sample per channel: stereo at 48 kHz gives a block of 4 and 192000
    // bytes per second.
    const UINT32 blockAlign = settings.format.channels * 2u;
    const std::map<std::string, UINT32> inputNumbers{
        {key(MF_MT_AUDIO_BITS_PER_SAMPLE), 16},
        {key(MF_MT_AUDIO_SAMPLES_PER_SECOND), settings.format.sampleRate},
        {key(MF_MT_AUDIO_NUM_CHANNELS), settings.format.channels},
        {key(MF_MT_AUDIO_BLOCK_ALIGNMENT), blockAlign},
        {key(MF_MT_AUDIO_AVG_BYTES_PER_SECOND), settings.format.sampleRate * blockAlign},
        {key(MF_MT_ALL_SAMPLES_INDEPENDENT), 1},
    };
    EXPECT_EQ(input.numbers, inputNumbers);
}

} // namespace

TEST(MediaFoundationAacWriter, OpensWithTheEncodedAndThePcmTypeThenBeginsWriting) {
    // Each setting is paired with the byte rate the writer should ask the encoder for: 192000
    // bits/s gives 24000, and 128000 gives 16000.
    for (const auto &[settings, bytesPerSecond] :
         {std::pair{kStereo, 24000u}, std::pair{kMono, 16000u}}) {
        // Labels any failure with the channel count of the current case.
        SCOPED_TRACE(settings.format.channels);
        Harness harness;
        ASSERT_EQ(harness.writer->open(L"C:\\recordings\\take\\000000.m4a", settings), kOk);
        EXPECT_EQ(harness.paths, std::vector<std::wstring>{L"C:\\recordings\\take\\000000.m4a"});
        // Fragmented, so a take cut off before Finalize still plays.
        ASSERT_EQ(harness.containers.size(), 1u);
        EXPECT_TRUE(harness.containers[0] == MFTranscodeContainerType_FMPEG4);
        EXPECT_EQ(harness.fake.calls,
                  (std::vector<std::string>{"AddStream", "SetInputMediaType", "BeginWriting"}));
        // SetInputMediaType must use the index AddStream returned (3), not an assumed 0.
        EXPECT_EQ(harness.fake.inputStream, harness.fake.streamIndex);
        // No encoder parameter attributes are passed to SetInputMediaType.
        EXPECT_FALSE(harness.fake.encodingParameters);
        expectTypes(harness.fake, settings, bytesPerSecond);
        // The writer let go of both types once the stream was set up.
        EXPECT_EQ(referenceCount(harness.fake.output.Get()), 1u);
        EXPECT_EQ(referenceCount(harness.fake.input.Get()), 1u);
    }
}

TEST(MediaFoundationAacWriter, AsksForTheNearestBitRateTheEncoderTakes) {
    // The results seen here are 12000, 16000, 20000 and 24000 bytes/s; out-of-range requests
    // clamp, with 8000 giving 12000 and 512000 giving 24000.
    EXPECT_EQ(aacBytesPerSecond(192000), 24000u);
    EXPECT_EQ(aacBytesPerSecond(128000), 16000u);
    EXPECT_EQ(aacBytesPerSecond(8000), 12000u);
    EXPECT_EQ(aacBytesPerSecond(512000), 24000u);
    // 150000 / 8 = 18750, which is nearer 20000 than 16000.
    EXPECT_EQ(aacBytesPerSecond(150000), 20000u);
    // 144000 / 8 = 18000, exactly between 16000 and 20000, and the higher rate is chosen.
    EXPECT_EQ(aacBytesPerSecond(144000), 20000u) << "halfway goes up";
}

TEST(MediaFoundationAacWriter, SamplesFollowTheFrameCountWithoutDrift) {
    // 44.1 kHz: a 333-frame chunk lasts 75510.2 units, so durations alone would drift.
    const EncodingSettings settings{{44100, 2}, 128000};
    Harness harness;
    ASSERT_EQ(harness.writer->open(L"take.m4a", settings), kOk);
    std::atomic<double> level{0.0};
    CaptureMixer mixer(*harness.writer, settings.format, level);

    std::vector<std::uint32_t> chunkFrames;
    std::vector<std::int16_t> fed;
    // 200 passes, each appending stereo frames and writing whatever the mixer then has ready.
    for (int pass = 0; pass < 200; ++pass) {
        const std::uint32_t frames = pass == 7 ? 9000 : 333; // one pass spans three chunks
        // Interleaved stereo, so the sample count is twice the frame count; the pass * 11 start
        // keeps each pass distinct.
        const std::vector<std::int16_t> samples = ramp(std::size_t{frames} * 2, pass * 11);
        fed.insert(fed.end(), samples.begin(), samples.end());
        mixer.mic().append(samples);
        ASSERT_EQ(mixer.mixAndWrite(false), kOk);
    }

    std::uint64_t frames = 0;
    std::vector<std::int16_t> written;
    std::int64_t summedDurations = 0;
    for (const FakeSinkWriter::Written &sample : harness.fake.written) {
        // Two interleaved samples per stereo frame.
        const std::uint64_t count = sample.samples.size() / 2;
        EXPECT_EQ(sample.stream, harness.fake.streamIndex);
        EXPECT_EQ(sample.buffers, 1u);
        // The time comes from the frames written before this sample, truncated: the second
        // 333-frame sample starts at 333 × 10^7 / 44100 = 75510.
        EXPECT_EQ(sample.time, static_cast<LONGLONG>(frames * 10'000'000 / 44100));
        EXPECT_EQ(sample.duration, static_cast<LONGLONG>(count * 10'000'000 / 44100));
        summedDurations += sample.duration;
        frames += count;
        written.insert(written.end(), sample.samples.begin(), sample.samples.end());
    }
    // 199 passes of 333 frames give one sample each, and pass 7 gives three.
    EXPECT_EQ(harness.fake.written.size(), 199u + 3u);
    EXPECT_EQ(frames, 199u * 333u + 9000u);
    EXPECT_EQ(written, fed) << "every frame once, in order";
    const auto &last = harness.fake.written.back();
    // Each truncated 333-frame duration drops about 0.2 units, so about 199 × 0.2 ≈ 40 units are
    // lost; an end time more than 20 above the sum shows the times were not summed.
    EXPECT_GT(last.time + last.duration, summedDurations + 20)
        << "the times come from the frame count, not from adding durations";

    // At 48 kHz a 100 ms chunk lasts exactly 1 000 000 units.
    Harness exact;
    ASSERT_EQ(exact.writer->open(L"take.m4a", kStereo), kOk);
    std::atomic<double> exactLevel{0.0};
    CaptureMixer exactMixer(*exact.writer, kStereo.format, exactLevel);
    // 4800 × 2 × 2 samples are two 100 ms stereo chunks, hence two written samples.
    exactMixer.mic().append(ramp(4800 * 2 * 2, 0));
    ASSERT_EQ(exactMixer.mixAndWrite(false), kOk);
    ASSERT_EQ(exact.fake.written.size(), 2u);
    EXPECT_EQ(exact.fake.written[0].duration, 1'000'000);
    EXPECT_EQ(exact.fake.written[1].time, 1'000'000);
}

TEST(MediaFoundationAacWriter, AFailedWriteLeavesTheChunkToBeOfferedAgain) {
    Harness harness;
    ASSERT_EQ(harness.writer->open(L"take.m4a", kStereo), kOk);
    std::atomic<double> level{0.0};
    CaptureMixer mixer(*harness.writer, kStereo.format, level);
    // This first 4800-frame chunk is written at time 0.
    mixer.mic().append(ramp(4800 * 2, 0));
    ASSERT_EQ(mixer.mixAndWrite(false), kOk);

    // The fake fails only the next WriteSample, with the disk-full HRESULT.
    harness.fake.writeFailures = 1;
    harness.fake.writeFailure = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    const std::vector<std::int16_t> second = ramp(1200 * 2, 500);
    mixer.mic().append(second);
    // HRESULT_FROM_WIN32(ERROR_DISK_FULL) is 0x80070070, and it comes back as the status
    // unchanged.
    EXPECT_EQ(mixer.mixAndWrite(false), 0x80070070u) << "the system's code as it is";
    EXPECT_TRUE(isDiskFull(0x80070070u));
    EXPECT_EQ(harness.fake.failedWrites, 1);
    EXPECT_EQ(harness.fake.written.size(), 1u);
    // The failed chunk is not counted and stays in the mixer's mic buffer.
    EXPECT_EQ(mixer.framesWritten(), 4800u);
    EXPECT_EQ(mixer.mic().frames(), 1200u) << "the chunk waits in the mixer";

    // The retry places 1200 frames at 4800 frames in: 10^6 units, lasting 1200 × 10^7 / 48000 =
    // 250000.
    ASSERT_EQ(mixer.mixAndWrite(false), kOk);
    ASSERT_EQ(harness.fake.written.size(), 2u);
    EXPECT_EQ(harness.fake.written[1].time, 1'000'000) << "the same place as the failed try";
    EXPECT_EQ(harness.fake.written[1].duration, 250'000);
    EXPECT_EQ(harness.fake.written[1].samples, second);
}

TEST(MediaFoundationAacWriter, WritesNothingBeforeOpenAndAfterFinalise) {
    Harness harness;
    const std::vector<std::int16_t> samples = ramp(480 * 2, 0);
    // chunkTime takes the first frame, the frame count and the rate, as its uses here show; before
    // open a chunk is accepted with kOk but dropped.
    EXPECT_EQ(harness.writer->writeChunk(samples, 480, chunkTime(0, 480, 48000)), kOk);
    harness.writer->finalise();
    EXPECT_TRUE(harness.paths.empty()) << "no sink writer was made";
    EXPECT_TRUE(harness.fake.calls.empty());

    ASSERT_EQ(harness.writer->open(L"take.m4a", kStereo), kOk);
    // A chunk with no frames produces no WriteSample, as the single WriteSample in the recorded
    // calls shows.
    EXPECT_EQ(harness.writer->writeChunk({}, 0, chunkTime(0, 0, 48000)), kOk);
    EXPECT_EQ(harness.writer->writeChunk(samples, 480, chunkTime(0, 480, 48000)), kOk);
    harness.writer->finalise();
    // After finalise, chunks are again accepted with kOk and no call reaches the sink writer.
    EXPECT_EQ(harness.writer->writeChunk(samples, 480, chunkTime(480, 480, 48000)), kOk);
    EXPECT_EQ(harness.fake.calls,
              (std::vector<std::string>{"AddStream", "SetInputMediaType", "BeginWriting",
                                        "WriteSample", "Finalize"}));
}

TEST(MediaFoundationAacWriter, FinalisesOnceAndLetsGoOfEverything) {
    LogCapture log;
    {
        Harness harness;
        ASSERT_EQ(harness.writer->open(L"take.m4a", kStereo), kOk);
        // The fake's own starting reference plus the one the factory handed to the writer.
        EXPECT_EQ(harness.fake.references(), 2u) << "the test's and the writer's";
        const std::vector<std::int16_t> samples = ramp(4800 * 2, 0);
        ASSERT_EQ(harness.writer->writeChunk(samples, 4800, chunkTime(0, 4800, 48000)), kOk);
        harness.fake.finalizeResult = E_FAIL;
        harness.writer->finalise();
        // Neither the second finalise nor destroying the writer calls Finalize again.
        harness.writer->finalise();
        harness.writer.reset();
        EXPECT_EQ(harness.fake.finalizeCalls, 1);
        // The writer released its reference even though Finalize failed.
        EXPECT_EQ(harness.fake.references(), 1u);
    }
    bool reported = false;
    for (const std::string &line : log.lines())
        reported = reported || line.find("0x80004005") != std::string::npos;
    EXPECT_TRUE(reported) << "a failed Finalize is logged";

    // A writer destroyed while open completes its file.
    Harness open;
    ASSERT_EQ(open.writer->open(L"take.m4a", kStereo), kOk);
    open.writer.reset();
    // Destruction called Finalize once and released the sink writer.
    EXPECT_EQ(open.fake.finalizeCalls, 1);
    EXPECT_EQ(open.fake.references(), 1u);
}

TEST(MediaFoundationAacWriter, AFailingStepOfOpenIsReturnedAndNothingIsKept) {
    struct Case {
        const char *name;
        HRESULT FakeSinkWriter::*step; // null: the factory fails
        // How many calls the fake records before open stops: 0 for the factory, and one more for
        // each later step, since each step is recorded before it returns its failure.
        std::size_t calls;
    };
    const HRESULT failure = static_cast<HRESULT>(0xC00D36B4); // MF_E_INVALIDMEDIATYPE
    for (const Case &c :
         {Case{"factory", nullptr, 0}, Case{"AddStream", &FakeSinkWriter::addStreamResult, 1},
          Case{"SetInputMediaType", &FakeSinkWriter::setInputResult, 2},
          Case{"BeginWriting", &FakeSinkWriter::beginResult, 3}}) {
        SCOPED_TRACE(c.name);
        Harness harness;
        if (c.step == nullptr) {
            harness.factoryResult = failure;
        } else {
            // Sets the fake's result field chosen by the member pointer.
            harness.fake.*c.step = failure;
        }
        // The failing HRESULT comes back as the status unchanged.
        EXPECT_EQ(harness.writer->open(L"take.m4a", kStereo), static_cast<StatusCode>(failure));
        EXPECT_EQ(harness.fake.calls.size(), c.calls);
        // A count of 1 means the writer released the sink writer when open failed.
        EXPECT_EQ(harness.fake.references(), 1u) << "the sink writer was released";
        // output is set only if AddStream was reached, and input only if SetInputMediaType was.
        if (harness.fake.output) {
            EXPECT_EQ(referenceCount(harness.fake.output.Get()), 1u);
        }
        if (harness.fake.input) {
            EXPECT_EQ(referenceCount(harness.fake.input.Get()), 1u);
        }
        // Not open: chunks are not taken, and there is nothing to finalise.
        const std::vector<std::int16_t> samples = ramp(480 * 2, 0);
        EXPECT_EQ(harness.writer->writeChunk(samples, 480, chunkTime(0, 480, 48000)), kOk);
        harness.writer->finalise();
        // The call count is unchanged, so the closed writer made no calls.
        EXPECT_EQ(harness.fake.calls.size(), c.calls);
    }

    // A factory that claims success without a writer.
    std::unique_ptr<AudioFileWriter> empty = createMediaFoundationAacWriter(
        [](const std::wstring &, IMFAttributes *, IMFSinkWriter **) -> HRESULT { return S_OK; });
    // A factory that reports success without setting *out gives kErrorPointer instead of a writer.
    EXPECT_EQ(empty->open(L"take.m4a", kStereo), kErrorPointer);
    // Arguments no encoder can take are refused before the system is asked.
    Harness refused;
    EXPECT_EQ(refused.writer->open(L"", kStereo), kErrorInvalidArg);
    EXPECT_EQ(refused.writer->open(L"take.m4a", EncodingSettings{{48000, 0}, 128000}),
              kErrorInvalidArg);
    // Neither refusal reached the factory.
    EXPECT_TRUE(refused.paths.empty());
}

// The real sink writer, as far as this system goes: where an AAC encoder exists (Windows), a
// second of tone becomes a file; where none does (wine), opening reports a failure status and
// the writer stays closed.
TEST(MediaFoundationAacWriter, TheRealWriterAgreesWithTheEncoderQuery) {
    // status says the query itself worked, apart from whether an encoder was found.
    const EncoderAvailability encoder = aacEncoderAvailability();
    ASSERT_EQ(encoder.status, kOk) << "the system could not be asked";

    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / L"quillmark-writer-test.m4a";
    std::filesystem::remove(path);
    // Created without a factory, this writer uses the system's own sink writer.
    std::unique_ptr<AudioFileWriter> writer = createMediaFoundationAacWriter();
    const StatusCode opened = writer->open(path, kStereo);
    std::printf("AAC encoder %s; opening the real writer: %s\n",
                encoder.available ? "found" : "not found", formatStatus(opened).c_str());
    if (encoder.available) {
        ASSERT_EQ(opened, kOk);
        // The buffer holds 4800 stereo frames, 100 ms, so ten chunks make one second.
        std::vector<std::int16_t> tone(4800 * 2);
        for (std::uint64_t chunk = 0; chunk < 10; ++chunk) {
            for (std::size_t i = 0; i < 4800; ++i) {
                // t comes from the absolute frame index, so the 440 Hz sine continues across
                // chunks; both channels get the same value at amplitude 8000.
                const double t = static_cast<double>(chunk * 4800 + i) / 48000;
                tone[i * 2] = tone[i * 2 + 1] =
                    static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265358979 * 440 * t));
            }
            ASSERT_EQ(writer->writeChunk(tone, 4800, chunkTime(chunk * 4800, 4800, 48000)), kOk);
        }
        writer->finalise();
        // A second at 24000 bytes/s is well above 4000 bytes, so this is a loose check that audio
        // was written.
        EXPECT_GT(std::filesystem::file_size(path), 4000u);
    } else {
        EXPECT_TRUE(failed(opened)) << "a system without an AAC encoder cannot open the file";
        const std::vector<std::int16_t> samples(960);
        // A writer that failed to open still accepts chunks with kOk and finalise does nothing
        // harmful.
        EXPECT_EQ(writer->writeChunk(samples, 480, chunkTime(0, 480, 48000)), kOk);
        writer->finalise();
    }
    // The error_code overload keeps remove from throwing if the file is missing or cannot be
    // deleted.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}
