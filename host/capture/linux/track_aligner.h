#pragma once

// Places the microphone and the app streams on one timeline by time, so that what was said
// and what was heard line up in the file, and hands both to the mixer in step.
//
// Every chunk arrives with the moment its first frame was heard (captured by the microphone,
// played by the app), on the monotonic clock. The timeline starts at the microphone's first
// frame and follows the microphone's own clock; the newest microphone measurement ties the
// two clocks together. An app stream is placed where its time says, whenever it joins, and
// followed by its own frame count; it is moved only when its time disagrees for a while (it
// stalled, or its clock drifts). A microphone that falls behind its time (a stall, a lost
// device) is filled with silence, so the file keeps the length of the recorded time.
//
// The microphone is handed on only as far as every live app stream has reached, unless one
// lags by more than `maxLag`: its late audio then lands where its time says, and what falls
// before the part already handed on is dropped. Pauses cut the timeline by time too.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "host/capture/sample_buffer.h"

namespace quillmark::capture::linux_audio {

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
        // A new stream's timing counts once it has delivered this much audio: sound servers
        // report latencies hundreds of ms off for about the first second of a stream, then
        // settle. Until then its audio waits (and so does the microphone's, if an app stream
        // waits), and is placed by the settled timing afterwards.
        std::int64_t settleUs = 2'000'000;
        // A microphone that delivered nothing for this long is filled with silence up to
        // `now` minus this much. Longer than any latency a sound server uses (2 s), so a
        // microphone that delivers in large blocks is never taken for a stalled one.
        std::int64_t micStallUs = 3'000'000;
    };

    // Without `appTrack` only the microphone is handed on.
    TrackAligner(unsigned channels, std::uint32_t sampleRate, bool appTrack);
    TrackAligner(unsigned channels, std::uint32_t sampleRate, bool appTrack, Tuning tuning);

    // Back to an empty timeline; microphone frames heard before `notBeforeUs` are dropped.
    // The app streams stay (they are placed again from their next chunk).
    void reset(std::int64_t notBeforeUs);
    // The timeline has begun: the microphone's first frame is known.
    bool started() const noexcept { return origin_.has_value(); }
    // Begins the timeline at `timeUs` without microphone audio (it delivers nothing).
    void startAt(std::int64_t timeUs);

    // Keeps only the newest `keepUs` of the microphone audio that came in so far (nothing
    // has been handed on yet) and takes it as heard just before `nowUs`: the recording then
    // counts from the moment the caller is told. Arrival, not the stream's timing, decides
    // here: right after a stream connects, sound servers report latencies that are far too
    // large and fall to the true value within about a second.
    void keepNewest(std::int64_t nowUs, std::int64_t keepUs);
    // When the microphone frame that comes next was heard.
    std::int64_t micEndUs() const noexcept { return lastMicUs_; }

    std::uint32_t addAppStream();
    void removeAppStream(std::uint32_t id);

    void addMic(std::span<const std::int16_t> samples, std::int64_t timeUs);
    void addApp(std::uint32_t id, std::span<const std::int16_t> samples, std::int64_t timeUs);

    // From `timeUs` on, nothing is handed on until resume(); both may be given late.
    void pause(std::int64_t timeUs);
    void resume(std::int64_t timeUs);

    // Appends what is complete to the mixer's buffers, the same number of frames to both
    // (app silence where no app played). `last` (at stop) hands on all the microphone has
    // and the app only as far as the microphone reaches.
    void release(SampleBuffer &mic, SampleBuffer &app, bool last, std::int64_t nowUs);

    // The timeline frame heard at `timeUs` (negative before the start). Needs started().
    std::int64_t frameAt(std::int64_t timeUs) const;

private:
    // Whether a stream's timing has settled, and the moment its frame 0 was heard as its
    // newest measurement says.
    struct Settling {
        std::int64_t frames = 0; // frames it delivered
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
        bool measure(std::int64_t timeUs, std::int64_t position, std::size_t chunkFrames,
                     std::uint32_t rate, const Tuning &tuning);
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
    // Whether a disagreement of `offsetFrames` at `timeUs` has lasted long enough to act on.
    bool persists(std::optional<std::int64_t> &since, std::int64_t offsetFrames,
                  std::int64_t timeUs) const;
    void appendMic(std::span<const std::int16_t> samples);
    void appendMicSilence(std::int64_t frames);
    void placeApp(Stream &stream, std::span<const std::int16_t> samples, std::int64_t timeUs);
    // Places what a stream held back, once its timing and the microphone's have settled.
    void placePending(Stream &stream);
    bool settled(const Stream &stream) const { return stream.settling.settled && micSettling_.settled; }
    void handOn(SampleBuffer &mic, SampleBuffer &app, std::int64_t end);

    unsigned channels_;
    std::uint32_t rate_;
    bool appTrack_;
    Tuning tuning_;
    std::optional<std::int64_t> notBeforeUs_;

    // The newest tie between the clocks: timeline frame `anchorFrame_` was heard at
    // `anchorUs_`.
    std::optional<std::int64_t> origin_;
    std::int64_t anchorFrame_ = 0;
    std::int64_t anchorUs_ = 0;
    std::optional<std::int64_t> micDisagreeSinceUs_;
    Settling micSettling_;
    std::int64_t lastMicUs_ = 0;

    std::vector<std::int16_t> mic_; // frames released_ .. micHead_
    std::uint64_t micHead_ = 0;
    std::uint64_t released_ = 0;
    std::vector<std::int32_t> appSum_; // frames released_ onwards
    std::map<std::uint32_t, Stream> streams_;
    std::uint32_t nextId_ = 0;
    // App audio that came before the microphone's first frame: placed once it is known.
    struct Early {
        std::uint32_t id;
        std::vector<std::int16_t> samples;
        std::int64_t timeUs;
    };
    std::vector<Early> early_;
    std::vector<Cut> cuts_;
    // Pauses and resumes told before the microphone's timing settled, in time: turned into
    // cuts once it has (true = pause).
    std::vector<std::pair<bool, std::int64_t>> pendingPauses_;
    void settleMicrophone();
};

} // namespace quillmark::capture::linux_audio
