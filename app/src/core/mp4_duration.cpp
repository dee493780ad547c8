/*
 * Finds the playable audio length of an MP4 by walking its top-level boxes through a caller-given
 * reader. The moov becomes a Movie with the first AAC track and its trex default duration. Each
 * moof becomes a tick count that is added only once an mdat follows it. Nested boxes are read into
 * memory and walked by forEachChild over a bounds-checked Cursor. Any inconsistency throws
 * Malformed, which the public entry points turn into nullopt, and the file variants wrap a QFile
 * in the reader.
 */
#include "core/mp4_duration.h"

#include <QFile>

#include <algorithm>
#include <bit>
#include <limits>

namespace quillmark {

namespace {

// A moov of a long plain file carries a table entry per sample (about 190 KiB per hour of AAC);
// anything near this is not one of ours.
constexpr std::uint64_t kMaxBufferedBox = 32ull << 20;
// Far beyond any real take (2^62 ticks at 48 kHz are three million years), and no sum overflows.
constexpr std::uint64_t kMaxTicks = std::uint64_t(1) << 62;

// Thrown inside the parser only; the entry points turn it into nullopt.
struct Malformed {};

// Packs four characters big-endian, the way box types appear on disk, so fourCc("moov") equals the
// u32 read from a moov header; the terminator is ignored.
constexpr std::uint32_t fourCc(const char (&text)[5]) {
    return std::uint32_t(std::uint8_t(text[0])) << 24 | std::uint32_t(std::uint8_t(text[1])) << 16 |
           std::uint32_t(std::uint8_t(text[2])) << 8 | std::uint32_t(std::uint8_t(text[3]));
}

// Rejects instead of wrapping: both operands and the sum stay at or below 2^62. For example, a =
// 2^62 with b = 1 throws.
std::uint64_t addTicks(std::uint64_t a, std::uint64_t b) {
    if (a > kMaxTicks || b > kMaxTicks - a) throw Malformed{};
    return a + b;
}

// Big-endian fields of one box's payload, never past its end.
class Cursor {
public:
    // Holds only a view, so the bytes must outlive the cursor.
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // skip and take check before moving, so position_ never passes the size and this never
    // underflows.
    std::uint64_t remaining() const { return bytes_.size() - position_; }
    void skip(std::uint64_t count) {
        if (count > remaining()) throw Malformed{};
        position_ += count;
    }
    std::uint8_t u8() { return std::uint8_t(take(1)); }
    std::uint32_t u24() { return std::uint32_t(take(3)); }
    std::uint32_t u32() { return std::uint32_t(take(4)); }
    std::uint64_t u64() { return take(8); }
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(position_); }

private:
    // Reads count bytes as one big-endian number, so bytes 01 02 03 give 0x010203. Counts here are
    // at most 8, so the value fits.
    std::uint64_t take(std::uint64_t count) {
        if (count > remaining()) throw Malformed{};
        std::uint64_t value = 0;
        for (std::uint64_t i = 0; i < count; ++i)
            value = value << 8 | bytes_[position_ + i];
        position_ += count;
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Calls visit(type, payload) for each child box of a payload held in memory. The children must
// fill it exactly.
template <typename Visit>
void forEachChild(std::span<const std::uint8_t> payload, Visit visit) {
    Cursor cursor(payload);
    while (cursor.remaining() > 0) {
        // Offset of this child's header within the payload, used to cut out its own payload.
        const std::uint64_t start = payload.size() - cursor.remaining();
        std::uint64_t size = cursor.u32();
        const std::uint32_t type = cursor.u32();
        std::uint64_t header = 8;
        // A size of 1 means a 64-bit size follows the type. A size of 0 means the box runs to the
        // end of the enclosing payload.
        if (size == 1) {
            size = cursor.u64();
            header = 16;
        } else if (size == 0) {
            size = payload.size() - start;
        }
        // A size below the header length would underflow size - header. Example: size 20 with an
        // 8-byte header needs 12 bytes left, and fewer throws.
        if (size < header || size - header > cursor.remaining()) throw Malformed{};
        visit(type, payload.subspan(start + header, size - header));
        // Steps to the next sibling; visit read the payload through its own cursor.
        cursor.skip(size - header);
    }
}

// Version and flags of a full box.
struct FullBox {
    std::uint8_t version;
    std::uint32_t flags;
};

// The version is the first byte, and the next 24 bits are the flags.
FullBox fullBox(Cursor &cursor) {
    const std::uint8_t version = cursor.u8();
    return {version, cursor.u24()};
}

// Filled piecewise from tkhd, mdhd, hdlr and the first stsd entry. hasId tells a track id of 0
// apart from a missing tkhd.
struct Track {
    std::uint32_t id = 0;
    bool hasId = false;
    std::uint32_t handler = 0;
    std::uint32_t sampleEntry = 0;
    std::uint32_t timescale = 0;
    std::uint64_t duration = 0;

    // Only a sound handler with an mp4a sample entry counts as the audio track.
    bool isAac() const { return handler == fourCc("soun") && sampleEntry == fourCc("mp4a"); }
};

struct Movie {
    std::uint32_t timescale = 0;
    std::uint64_t duration = 0;
    Track audio;
    std::optional<std::uint32_t> defaultSampleDuration; // from the audio track's trex
};

// mvhd and mdhd share their start: times, then timescale and duration.
void readTimescaleAndDuration(std::span<const std::uint8_t> payload, std::uint32_t &timescale,
                              std::uint64_t &duration) {
    Cursor cursor(payload);
    const FullBox box = fullBox(cursor);
    if (box.version > 1) throw Malformed{};
    // Skips the creation and modification times, 32-bit each in version 0 and 64-bit in version 1.
    cursor.skip(box.version == 1 ? 16 : 8);
    timescale = cursor.u32();
    // A version 0 duration is 32-bit and widened here, which is why its own all-ones value is
    // checked separately below.
    duration = box.version == 1 ? cursor.u64() : cursor.u32();
    // All ones: unknown.
    if ((box.version == 0 && duration == 0xffffffffull) || duration == std::numeric_limits<std::uint64_t>::max())
        duration = 0;
}

// Reads only the boxes needed for the duration; forEachChild passes over all others. A later tkhd
// or mdhd overwrites values from an earlier one.
Track parseTrack(std::span<const std::uint8_t> trak) {
    Track track;
    forEachChild(trak, [&](std::uint32_t type, std::span<const std::uint8_t> payload) {
        if (type == fourCc("tkhd")) {
            Cursor cursor(payload);
            const FullBox box = fullBox(cursor);
            if (box.version > 1) throw Malformed{};
            // In tkhd, the track id follows the two times, just as the timescale does in mdhd.
            cursor.skip(box.version == 1 ? 16 : 8);
            track.id = cursor.u32();
            track.hasId = true;
        } else if (type == fourCc("mdia")) {
            forEachChild(payload, [&](std::uint32_t mdiaType, std::span<const std::uint8_t> mdia) {
                if (mdiaType == fourCc("mdhd")) {
                    readTimescaleAndDuration(mdia, track.timescale, track.duration);
                } else if (mdiaType == fourCc("hdlr")) {
                    Cursor cursor(mdia);
                    cursor.skip(8); // version, flags, pre_defined
                    track.handler = cursor.u32();
                } else if (mdiaType == fourCc("minf")) {
                    forEachChild(mdia, [&](std::uint32_t minfType, std::span<const std::uint8_t> minf) {
                        if (minfType != fourCc("stbl")) return;
                        forEachChild(minf, [&](std::uint32_t stblType, std::span<const std::uint8_t> stbl) {
                            if (stblType != fourCc("stsd")) return;
                            Cursor cursor(stbl);
                            // Skips version and flags. An entry count of 0 leaves sampleEntry at
                            // 0, so the track does not count as AAC.
                            cursor.skip(4);
                            if (cursor.u32() == 0) return;
                            // Reads only the first entry's size and format. The size is checked
                            // against what remains, so a truncated entry is malformed.
                            const std::uint32_t size = cursor.u32();
                            const std::uint32_t entry = cursor.u32();
                            if (size < 8 || size - 8 > cursor.remaining()) throw Malformed{};
                            track.sampleEntry = entry;
                        });
                    });
                }
            });
        }
    });
    return track;
}

// Takes the first AAC trak. trex pairs are collected and matched only after the loop, because mvex
// may come before or after that trak.
Movie parseMovie(std::span<const std::uint8_t> moov) {
    Movie movie;
    bool found = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> trexDurations;
    forEachChild(moov, [&](std::uint32_t type, std::span<const std::uint8_t> payload) {
        if (type == fourCc("mvhd")) {
            readTimescaleAndDuration(payload, movie.timescale, movie.duration);
        } else if (type == fourCc("trak")) {
            const Track track = parseTrack(payload);
            if (!found && track.isAac()) {
                movie.audio = track;
                found = true;
            }
        } else if (type == fourCc("mvex")) {
            forEachChild(payload, [&](std::uint32_t mvexType, std::span<const std::uint8_t> mvex) {
                if (mvexType != fourCc("trex")) return;
                Cursor cursor(mvex);
                // Skips version and flags before the track id.
                cursor.skip(4);
                const std::uint32_t trackId = cursor.u32();
                cursor.skip(4); // default_sample_description_index
                // The fourth field is default_sample_duration.
                trexDurations.emplace_back(trackId, cursor.u32());
            });
        }
    });
    // Without an identified audio track the fragments cannot be attributed. A zero timescale would
    // make toMilliseconds divide by zero.
    if (!found || !movie.audio.hasId || movie.audio.timescale == 0) throw Malformed{};
    for (const auto &[trackId, duration] : trexDurations)
        if (trackId == movie.audio.id) movie.defaultSampleDuration = duration;
    return movie;
}

// The audio track's ticks in one moof.
std::uint64_t parseFragment(std::span<const std::uint8_t> moof, const Movie &movie) {
    std::uint64_t ticks = 0;
    forEachChild(moof, [&](std::uint32_t type, std::span<const std::uint8_t> traf) {
        if (type != fourCc("traf")) return;
        bool seenHeader = false;
        bool ours = false;
        // Each traf starts from the trex default. A default duration in its tfhd overrides that
        // default for this traf only.
        std::optional<std::uint32_t> defaultDuration = movie.defaultSampleDuration;
        forEachChild(traf, [&](std::uint32_t trafType, std::span<const std::uint8_t> payload) {
            if (trafType == fourCc("tfhd")) {
                // A second tfhd in one traf is malformed.
                if (seenHeader) throw Malformed{};
                seenHeader = true;
                Cursor cursor(payload);
                const FullBox box = fullBox(cursor);
                // The optional fields follow the track id in flag order, so each earlier one must
                // be skipped to reach default-sample-duration.
                ours = cursor.u32() == movie.audio.id;
                if (box.flags & 0x000001) cursor.skip(8); // base-data-offset
                if (box.flags & 0x000002) cursor.skip(4); // sample-description-index
                if (box.flags & 0x000008) defaultDuration = cursor.u32();
                if (box.flags & 0x000010) cursor.skip(4); // default-sample-size
                if (box.flags & 0x000020) cursor.skip(4); // default-sample-flags
            } else if (trafType == fourCc("trun")) {
                // A trun before its tfhd cannot be attributed to a track.
                if (!seenHeader) throw Malformed{};
                if (!ours) return;
                Cursor cursor(payload);
                const FullBox box = fullBox(cursor);
                const std::uint64_t count = cursor.u32();
                if (box.flags & 0x000001) cursor.skip(4); // data-offset
                if (box.flags & 0x000004) cursor.skip(4); // first-sample-flags
                // Flags 0x100, 0x200, 0x400 and 0x800 each add a 4-byte field to every entry; for
                // example, flags 0x300 give 8 bytes per entry.
                const std::uint64_t entryBytes = 4 * std::uint64_t(std::popcount(box.flags & 0x000f00u));
                // The count is below 2^32 and each entry is at most 16 bytes, so the product
                // cannot overflow. A huge count therefore fails here before any looping.
                if (count * entryBytes > cursor.remaining()) throw Malformed{};
                if (box.flags & 0x000100) {
                    // The duration is the first field of each entry.
                    for (std::uint64_t i = 0; i < count; ++i) {
                        ticks = addTicks(ticks, cursor.u32());
                        // Skips the entry's size, flags and composition-offset fields, whichever
                        // are present.
                        cursor.skip(entryBytes - 4);
                    }
                } else {
                    // With neither per-sample nor default durations, the fragment's length cannot
                    // be known.
                    if (!defaultDuration) throw Malformed{};
                    // Keeps count * duration at or below 2^62. For example, a count of 2^31 with a
                    // duration of 2^32 is rejected.
                    if (count > 0 && *defaultDuration > kMaxTicks / count) throw Malformed{};
                    ticks = addTicks(ticks, count * *defaultDuration);
                }
            }
        });
        // A traf without a tfhd is malformed.
        if (!seenHeader) throw Malformed{};
    });
    return ticks;
}

std::vector<std::uint8_t> readPayload(const Mp4ByteReader &read, std::uint64_t offset, std::uint64_t length) {
    // Caps the allocation at 32 MiB before reading, so a forged size cannot request a huge buffer.
    if (length > kMaxBufferedBox) throw Malformed{};
    std::vector<std::uint8_t> payload(length);
    if (!read(offset, payload)) throw Malformed{};
    return payload;
}

// Splits the ticks into whole seconds and a remainder, so ticks * 1000 never has to fit. Example
// at 48000: 96000 ticks give 2000, and 100 ticks give 0 + 100 * 1000 / 48000 = 2 (truncated).
std::int64_t toMilliseconds(std::uint64_t ticks, std::uint32_t timescale) {
    const std::uint64_t seconds = ticks / timescale;
    // Leaves room for seconds * 1000 plus up to 999 in int64.
    if (seconds > std::uint64_t(std::numeric_limits<std::int64_t>::max() / 1000) - 1) throw Malformed{};
    return std::int64_t(seconds * 1000 + ticks % timescale * 1000 / timescale);
}

// Walks the top-level boxes. completeEnd marks where the last box ended that left no fragment
// waiting for its media.
Mp4AudioExtent extent(std::uint64_t size, const Mp4ByteReader &read) {
    std::optional<Movie> movie;
    std::optional<std::uint64_t> pendingFragment;
    std::uint64_t fragmentTicks = 0;
    std::uint64_t offset = 0;
    std::uint64_t completeEnd = 0;
    // At least an 8-byte header must remain; fewer trailing bytes simply end the walk.
    while (size - offset >= 8) {
        // Sized for the 16-byte form with a 64-bit size.
        std::uint8_t header[16];
        if (!read(offset, std::span(header, 8))) throw Malformed{};
        Cursor fields(std::span<const std::uint8_t>(header, 8));
        std::uint64_t boxSize = fields.u32();
        const std::uint32_t type = fields.u32();
        std::uint64_t headerSize = 8;
        if (boxSize == 1) {
            // A cut-off write can end in the middle of a header: that is the end.
            if (size - offset < 16) break;
            if (!read(offset + 8, std::span(header + 8, 8))) throw Malformed{};
            boxSize = Cursor(std::span<const std::uint8_t>(header + 8, 8)).u64();
            headerSize = 16;
        } else if (boxSize == 0) {
            // Size 0 means the box runs to the end of the file.
            boxSize = size - offset;
        }
        if (boxSize < headerSize) throw Malformed{};
        // The file must open with ftyp.
        if (offset == 0 && type != fourCc("ftyp")) throw Malformed{};
        // A box that runs past the end was being written when the process died.
        if (boxSize > size - offset) break;

        const std::uint64_t payloadStart = offset + headerSize;
        const std::uint64_t payloadSize = boxSize - headerSize;
        if (type == fourCc("moov")) {
            // A second moov is malformed.
            if (movie) throw Malformed{};
            movie = parseMovie(readPayload(read, payloadStart, payloadSize));
        } else if (type == fourCc("moof")) {
            // A moof before the moov cannot be attributed to a track.
            if (!movie) throw Malformed{};
            // A later moof replaces a pending fragment whose mdat never came, so the earlier
            // fragment's ticks are dropped.
            pendingFragment = parseFragment(readPayload(read, payloadStart, payloadSize), *movie);
        } else if (type == fourCc("mdat") && pendingFragment) {
            // Only a fragment whose media data is complete counts.
            fragmentTicks = addTicks(fragmentTicks, *pendingFragment);
            pendingFragment.reset();
        }
        offset += boxSize;
        // Example: ftyp, moov, moof, mdat, moof, then the end. completeEnd stops at the end of
        // that mdat, since the last moof is still pending.
        if (!pendingFragment) completeEnd = offset;
    }
    // A missing moov, including one cut off and skipped by the break, makes the file unreadable.
    if (!movie) throw Malformed{};
    // A plain file: the movie's duration is what players show (its edit list leaves out the
    // encoder's priming samples).
    if (fragmentTicks == 0 && movie->timescale > 0 && movie->duration > 0 && movie->duration <= kMaxTicks)
        return {toMilliseconds(movie->duration, movie->timescale), completeEnd};
    // Otherwise uses the track's mdhd duration plus the ticks of the complete fragments, all in
    // the track's timescale.
    return {toMilliseconds(addTicks(movie->audio.duration, fragmentTicks), movie->audio.timescale),
            completeEnd};
}

} // namespace

// Malformed never escapes: every parse failure becomes nullopt.
std::optional<Mp4AudioExtent> mp4AudioExtent(std::uint64_t size, const Mp4ByteReader &read) {
    try {
        return extent(size, read);
    } catch (const Malformed &) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> mp4AudioDurationMs(std::uint64_t size, const Mp4ByteReader &read) {
    const auto found = mp4AudioExtent(size, read);
    return found ? std::optional(found->durationMs) : std::nullopt;
}

std::optional<std::int64_t> mp4AudioDurationMs(std::span<const std::uint8_t> bytes) {
    return mp4AudioDurationMs(bytes.size(), [bytes](std::uint64_t offset, std::span<std::uint8_t> into) {
        // Checks the offset first, so bytes.size() - offset cannot underflow when the length is
        // compared with the rest.
        if (offset > bytes.size() || into.size() > bytes.size() - offset) return false;
        std::copy_n(bytes.begin() + std::ptrdiff_t(offset), into.size(), into.begin());
        return true;
    });
}

std::optional<std::int64_t> mp4AudioDurationMsOfFile(const QString &path) {
    const auto found = mp4AudioExtentOfFile(path);
    return found ? std::optional(found->durationMs) : std::nullopt;
}

std::optional<Mp4AudioExtent> mp4AudioExtentOfFile(const QString &path) {
    QFile file(path);
    // Unbuffered: a long take is thousands of small reads far apart.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return std::nullopt;
    const qint64 size = file.size();
    // An empty file is refused before any parsing.
    if (size <= 0) return std::nullopt;
    return mp4AudioExtent(std::uint64_t(size), [&file](std::uint64_t offset,
                                                       std::span<std::uint8_t> into) {
        if (!file.seek(qint64(offset))) return false;
        qint64 done = 0;
        while (done < qint64(into.size())) {
            const qint64 got = file.read(reinterpret_cast<char *>(into.data()) + done, qint64(into.size()) - done);
            // A read returning 0 at end of file, or -1 on error, fails the whole request instead
            // of leaving part of the buffer unfilled.
            if (got <= 0) return false;
            done += got;
        }
        return true;
    });
}

} // namespace quillmark
