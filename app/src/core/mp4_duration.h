#pragma once

// The playable length of the audio in an MP4 (.m4a) file, read from its boxes alone: the app
// library decodes no audio. Used at start-up to describe a capture file that a crash left
// without its seal.
//
// Understood: a plain file (the movie's mvhd duration, else the audio track's mdhd), and a
// fragmented one as our writers make it (empty moov, one moof + mdat per second): the audio
// track's samples of every complete moof that a complete mdat follows. A fragment cut off by a
// killed process is not counted. The audio track is the first one with a "soun" handler and an
// "mp4a" sample entry. Anything malformed (sizes that do not add up, tables running past their
// box, no audio track, a moov cut off) makes the whole file unreadable; nothing is read
// outside the given bytes.

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace quillmark {

// Fills `into` with the bytes at `offset`; false when they cannot all be read.
using Mp4ByteReader = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> into)>;

// Duration in whole milliseconds (truncated), or nullopt when the file is not a readable MP4
// with an AAC audio track. 0 when it holds no complete fragment yet.
std::optional<std::int64_t> mp4AudioDurationMs(std::uint64_t size, const Mp4ByteReader &read);
std::optional<std::int64_t> mp4AudioDurationMs(std::span<const std::uint8_t> bytes);
// The same for a file; nullopt also when it cannot be opened or read.
std::optional<std::int64_t> mp4AudioDurationMsOfFile(const QString &path);

// The duration and how many bytes from the start hold it: the boxes before a fragment cut off
// (or not followed by its media) end there, and what comes after is what players stumble on.
struct Mp4AudioExtent {
    std::int64_t durationMs = 0;
    std::uint64_t completeBytes = 0;
};
std::optional<Mp4AudioExtent> mp4AudioExtent(std::uint64_t size, const Mp4ByteReader &read);
std::optional<Mp4AudioExtent> mp4AudioExtentOfFile(const QString &path);

} // namespace quillmark
