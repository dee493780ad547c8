#pragma once

// Places the microphone and the app streams on one timeline by time, so that what was said
// and what was heard line up in the file, and hands both to the mixer in step.
//
// The timeline begins at the moment the take was asked for: its frame 0 is what was heard
// then, and the file counts from there, as the timer does. Every chunk arrives with two
// moments its first frame was heard (captured by the microphone, played by the app), on the
// monotonic clock: the stream's own timing, and its arrival (now, less what is readable). Sound
// servers report timings hundreds of ms off for a new stream's first second or so, so the
// microphone's first chunk lands by its arrival and the rest follow it frame by frame; once its
// timing has settled, that timing ties the timeline to the clock. A stretch the server never
// delivered (a new stream on an idle source gets its first audio up to 2 s late) is silence:
// the file keeps the take's length. An app stream is placed where its time says, whenever it
// joins, and followed by its own frame count; it is moved only when its time disagrees for a
// while (it stalled, or its clock drifts). A microphone that falls behind its time (a stall, a
// lost device) is filled with silence.
//
// The microphone is handed on only as far as every live app stream has reached, unless one
// lags by more than `maxLag`: its late audio then lands where its time says, and what falls
// before the part already handed on is dropped. Nothing waits without bound: a stream whose
// timing has not settled is placed by what it has measured once it has been around for
// `settleUs`. Pauses cut the timeline by time too.
//
// Both platforms' sources feed it: on Linux the stamps come from PulseAudio's stream timing, on
// Windows from WASAPI's performance-counter positions, which are right from the first packet
// and get a tuning of their own (WasapiCaptureSource::alignerTuning).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "host/capture/sample_buffer.h"

namespace quillmark::capture {

class TrackAligner {
public:
    struct Tuning {
        // How long the microphone waits for app packets that are a little late.
        std::int64_t maxLagUs = 200'000;
        // How far a stream's time may disagree with its frame count before it is moved.
        std::int64_t toleranceUs = 20'000;
        // ... and for how long the disagreement must last (one odd measurement is noise).
        std::int64_t persistUs = 60'000;
        // Over about how long an app stream's disagreement is averaged before it is followed.
        std::int64_t smoothingUs = 10'000'000;
        // A jump in the microphone's timing larger than this is a stall filled with silence;
        // smaller ones only move the timeline: sound servers report jumps of up to their
        // largest latency (2 s) while they lower a new stream's latency, without losing audio.
        std::int64_t micGapUs = 2'500'000;
        // A new stream's timing counts once it has delivered this much audio, or has been
        // around this long: sound servers report latencies hundreds of ms off for about the
        // first second of a stream, then settle. Until then an app stream's audio waits (and
        // so does the microphone's), and is placed by the settled timing afterwards.
        std::int64_t settleUs = 2'000'000;
        // A microphone that delivered nothing for this long is filled with silence up to
        // `now` minus this much. Longer than any latency a sound server uses (2 s), so a
        // microphone that delivers in large blocks is never taken for a stalled one.
        std::int64_t micStallUs = 3'000'000;
    };

    // Without `appTrack` only the microphone is handed on.
    TrackAligner(unsigned channels, std::uint32_t sampleRate, bool appTrack);
    TrackAligner(unsigned channels, std::uint32_t sampleRate, bool appTrack, Tuning tuning);

    // Back to an empty timeline whose frame 0 is what was heard at `startUs`; what was heard
    // before is dropped. The app streams stay (they are placed again from their next chunk).
    void reset(std::int64_t startUs);
    // Whether any microphone audio has come in since the reset.
    bool micHeard() const noexcept { return micHeard_; }
    // When the microphone frame that comes next was heard (the start while none came).
    std::int64_t micEndUs() const noexcept { return lastMicUs_; }

    std::uint32_t addAppStream();
    void removeAppStream(std::uint32_t id);

    // `timeUs`: when the chunk's first frame was heard by the stream's timing; `arrivedUs`: by
    // its arrival (the moment it was read, less what was readable then).
    void addMic(std::span<const std::int16_t> samples, std::int64_t timeUs, std::int64_t arrivedUs);
    void addApp(std::uint32_t id, std::span<const std::int16_t> samples, std::int64_t timeUs,
                std::int64_t arrivedUs);

    // From `timeUs` on, nothing is handed on until resume(); both may be given late.
    void pause(std::int64_t timeUs);
    void resume(std::int64_t timeUs);

    // Appends what is complete to the mixer's buffers, the same number of frames to both
    // (app silence where no app played). `last` (at stop) hands on all the microphone has, up
    // to `nowUs` (silence where it has nothing), and the app only as far as that.
    void release(SampleBuffer &mic, SampleBuffer &app, bool last, std::int64_t nowUs);

    // The timeline frame whose audio was heard at `timeUs`, as the microphone's timing ties
    // them (negative before the start).
    std::int64_t frameAt(std::int64_t timeUs) const;

private:
    // Whether a stream's timing has settled, and the moment its frame 0 was heard as its
    // newest measurement says.
    struct Settling {
        std::int64_t frames = 0; // frames it delivered
        std::optional<std::int64_t> firstArrivedUs;
        std::optional<std::int64_t> zeroUs;
        // The mean of the measurements over the second half of settling: a single one may be
        // tens of ms off (PipeWire's wander), their mean much less.
        std::optional<std::int64_t> meanBaseUs;
        std::int64_t meanSumUs = 0;
        std::int64_t meanCount = 0;
        bool settled = false;
        std::optional<std::int64_t> settledZeroUs() const {
            if (meanCount == 0) return zeroUs;
            return *meanBaseUs + meanSumUs / meanCount;
        }
        // Its frame `position` was heard at `timeUs`; true once settled.
        bool measure(std::int64_t timeUs, std::int64_t arrivedUs, std::int64_t position,
                     std::size_t chunkFrames, std::uint32_t rate, const Tuning &tuning);
        // Settled by age alone: it has been around for the settling time.
        bool aged(std::int64_t nowUs, const Tuning &tuning) const {
            return firstArrivedUs && nowUs - *firstArrivedUs >= tuning.settleUs;
        }
    };
    struct Pending {
        std::vector<std::int16_t> samples;
        std::int64_t frame;  // its first frame's number within the stream
        std::int64_t zeroUs; // when frame 0 was heard, as measured with this chunk
    };
    struct Stream {
        std::optional<std::int64_t> cursor; // timeline frame of its next frame
        double averageOffset = 0; // frames its time and its count disagree by, on average
        Settling settling;
        std::vector<Pending> pending; // audio that came before its timing settled
    };
    struct Cut {
        std::int64_t from = 0;
        std::optional<std::int64_t> to; // open while paused
    };

    std::int64_t framesIn(std::int64_t us) const;
    // The timeline frame that `timeUs` is by the clock alone: where the take's own moments (a
    // pause, its end) fall, so the file is exactly as long as the take. The two part by how far
    // the microphone's first arrival misjudged when it was heard (a few ms).
    std::int64_t wallFrame(std::int64_t timeUs) const { return framesIn(timeUs - startUs_); }
    // Whether a disagreement of `offsetFrames` at `timeUs` has lasted long enough to act on.
    bool persists(std::optional<std::int64_t> &since, std::int64_t offsetFrames,
                  std::int64_t timeUs) const;
    void appendMic(std::span<const std::int16_t> samples);
    void appendMicSilence(std::int64_t frames);
    void placeApp(Stream &stream, std::span<const std::int16_t> samples, std::int64_t timeUs);
    // Places what a stream held back, by its settled (or newest) timing.
    void placePending(Stream &stream);
    void settleMicrophone();
    void handOn(SampleBuffer &mic, SampleBuffer &app, std::int64_t end);

    unsigned channels_;
    std::uint32_t rate_;
    bool appTrack_;
    Tuning tuning_;
    std::int64_t startUs_ = 0;

    // The newest tie between the clocks: timeline frame `anchorFrame_` was heard at
    // `anchorUs_`.
    std::int64_t anchorFrame_ = 0;
    std::int64_t anchorUs_ = 0;
    std::optional<std::int64_t> micDisagreeSinceUs_;
    Settling micSettling_;
    bool micHeard_ = false;
    std::int64_t lastMicUs_ = 0;

    std::vector<std::int16_t> mic_; // frames released_ .. micHead_
    std::uint64_t micHead_ = 0;
    std::uint64_t released_ = 0;
    std::vector<std::int32_t> appSum_; // frames released_ onwards
    std::map<std::uint32_t, Stream> streams_;
    std::uint32_t nextId_ = 0;
    std::vector<Cut> cuts_;
};

} // namespace quillmark::capture
