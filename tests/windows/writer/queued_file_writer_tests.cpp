// The writer thread behind its bounded queue, with a writer that takes as long as the test
// lets it: the capture thread's calls return at once, a full queue or a failing file refuses
// the chunk so the mixer keeps it, and every chunk reaches the file once, in order, with its
// time, on the writer thread.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/capture/capture_mixer.h"
#include "host/capture/windows/queued_file_writer.h"

using namespace std::chrono_literals;
using namespace quillmark::capture;
using namespace quillmark::capture::windows_audio;

namespace {

constexpr EncodingSettings kStereo{{48000, 2}, 192000};

struct Written {
    std::int64_t time = 0;
    std::vector<std::int16_t> samples;
};

// Writes only while its gate is open; fails while `failures` is above 0.
class SlowWriter final : public AudioFileWriter {
public:
    std::mutex mutex;
    std::condition_variable changed;
    bool gateOpen = true;
    int failures = 0;
    int attempts = 0;
    std::vector<Written> written;
    std::vector<std::string> calls;
    std::thread::id openedOn;
    std::thread::id writtenOn;

    StatusCode open(const std::filesystem::path &, const EncodingSettings &) override {
        std::lock_guard lock(mutex);
        calls.push_back("open");
        openedOn = std::this_thread::get_id();
        return openResult;
    }
    StatusCode writeChunk(std::span<const std::int16_t> samples, std::uint32_t,
                          const ChunkTime &time) override {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return gateOpen; });
        ++attempts;
        writtenOn = std::this_thread::get_id();
        changed.notify_all();
        if (failures > 0) {
            --failures;
            return 0x80070070; // ERROR_DISK_FULL
        }
        written.push_back({time.start, {samples.begin(), samples.end()}});
        return kOk;
    }
    void finalise() override {
        std::lock_guard lock(mutex);
        calls.push_back("finalise");
    }
    template <typename Predicate> bool waitFor(Predicate predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, predicate);
    }
    void setGate(bool open) {
        std::lock_guard lock(mutex);
        gateOpen = open;
        changed.notify_all();
    }

    StatusCode openResult = kOk;
};

std::vector<std::int16_t> ramp(std::size_t samples, int from) {
    std::vector<std::int16_t> values(samples);
    for (std::size_t i = 0; i < samples; ++i)
        values[i] = static_cast<std::int16_t>(from + i);
    return values;
}

struct Harness {
    // The writer thread has taken everything queued (it counts a chunk off just after the
    // inner writer returns).
    bool drained() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (writer->queuedFrames() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return writer->queuedFrames() == 0;
    }
    explicit Harness(std::chrono::milliseconds capacity = 300ms) {
        auto inner = std::make_unique<SlowWriter>();
        slow = inner.get();
        QueuedFileWriter::Options options;
        options.capacity = capacity;
        options.enterThread = [this] {
            std::lock_guard lock(slow->mutex);
            slow->calls.push_back("enter");
            return kOk;
        };
        options.leaveThread = [this] {
            std::lock_guard lock(slow->mutex);
            slow->calls.push_back("leave");
        };
        writer = std::make_unique<QueuedFileWriter>(std::move(inner), std::move(options));
    }
    SlowWriter *slow = nullptr;
    std::unique_ptr<QueuedFileWriter> writer;
};

} // namespace

TEST(QueuedFileWriter, ASlowWriterNeverHoldsUpTheCaptureThread) {
    Harness harness; // 300 ms: three chunks of 100 ms
    ASSERT_EQ(harness.writer->open("take.m4a", kStereo), kOk);
    harness.slow->setGate(false);
    std::atomic<double> level{0.0};
    CaptureMixer mixer(*harness.writer, kStereo.format, level);
    const std::vector<std::int16_t> fed = ramp(4 * 4800 * 2, 0);
    mixer.mic().append(fed);

    // The writer is stuck: three chunks wait in the queue, the fourth is refused and kept.
    EXPECT_EQ(mixer.mixAndWrite(false), kErrorWriterBehind);
    EXPECT_EQ(harness.writer->queuedFrames(), 3u * 4800u);
    EXPECT_EQ(mixer.mic().frames(), 4800u);
    EXPECT_EQ(mixer.framesWritten(), 3u * 4800u);

    harness.slow->setGate(true);
    ASSERT_TRUE(harness.drained());
    EXPECT_EQ(mixer.mixAndWrite(false), kOk);
    harness.writer->finalise();

    ASSERT_EQ(harness.slow->written.size(), 4u);
    std::vector<std::int16_t> written;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(harness.slow->written[i].time, static_cast<std::int64_t>(i) * 1'000'000);
        written.insert(written.end(), harness.slow->written[i].samples.begin(),
                       harness.slow->written[i].samples.end());
    }
    EXPECT_EQ(written, fed) << "every frame once, in order";
    EXPECT_NE(harness.slow->writtenOn, std::this_thread::get_id());
    EXPECT_EQ(harness.slow->openedOn, harness.slow->writtenOn);
    EXPECT_EQ(harness.slow->calls,
              (std::vector<std::string>{"enter", "open", "finalise", "leave"}));
}

TEST(QueuedFileWriter, AFailingFileRefusesChunksUntilItsChunkIsWritten) {
    Harness harness;
    ASSERT_EQ(harness.writer->open("take.m4a", kStereo), kOk);
    harness.slow->failures = 1;
    const std::vector<std::int16_t> first = ramp(4800 * 2, 0);
    const std::vector<std::int16_t> second = ramp(4800 * 2, 100);
    ASSERT_EQ(harness.writer->writeChunk(first, 4800, chunkTime(0, 4800, 48000)), kOk);
    // Until the writer thread has taken the failure in, the next offer could still be queued.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!failed(harness.writer->failure()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(harness.slow->attempts, 1);

    // The disk's own code reaches the session, which keeps the chunk and ends the take if it
    // goes on; the offer is also what makes the writer try its chunk again.
    EXPECT_EQ(harness.writer->writeChunk(second, 4800, chunkTime(4800, 4800, 48000)), 0x80070070u);
    ASSERT_TRUE(harness.drained());
    EXPECT_EQ(harness.writer->writeChunk(second, 4800, chunkTime(4800, 4800, 48000)), kOk);
    harness.writer->finalise();
    ASSERT_EQ(harness.slow->written.size(), 2u);
    EXPECT_EQ(harness.slow->written[0].samples, first);
    EXPECT_EQ(harness.slow->written[1].time, 1'000'000);
    EXPECT_EQ(harness.slow->written[1].samples, second);

    // A file that never recovers: finalise tries once more, drops the rest and completes.
    Harness stuck;
    ASSERT_EQ(stuck.writer->open("take.m4a", kStereo), kOk);
    stuck.slow->failures = 1000;
    // Both queued before the first write can fail (it would refuse the second offer).
    stuck.slow->setGate(false);
    ASSERT_EQ(stuck.writer->writeChunk(first, 4800, chunkTime(0, 4800, 48000)), kOk);
    ASSERT_EQ(stuck.writer->writeChunk(second, 4800, chunkTime(4800, 4800, 48000)), kOk);
    stuck.slow->setGate(true);
    stuck.writer->finalise();
    EXPECT_TRUE(stuck.slow->written.empty());
    EXPECT_EQ(stuck.writer->queuedFrames(), 0u);
    EXPECT_EQ(stuck.slow->calls, (std::vector<std::string>{"enter", "open", "finalise", "leave"}));
}

TEST(QueuedFileWriter, AFailedOpenLeavesNothingRunning) {
    Harness harness;
    harness.slow->openResult = 0xC00D36B4; // MF_E_INVALIDMEDIATYPE
    EXPECT_EQ(harness.writer->open("take.m4a", kStereo), 0xC00D36B4u);
    EXPECT_EQ(harness.slow->calls, (std::vector<std::string>{"enter", "open", "leave"}));
    // Not open: chunks are not taken, and there is nothing to finalise.
    const std::vector<std::int16_t> samples = ramp(480 * 2, 0);
    EXPECT_EQ(harness.writer->writeChunk(samples, 480, chunkTime(0, 480, 48000)), kOk);
    harness.writer->finalise();
    EXPECT_TRUE(harness.slow->written.empty());
    EXPECT_EQ(harness.slow->calls.size(), 3u);
}
