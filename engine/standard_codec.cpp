/*
 * Turns Value trees into the tagged byte format and back. write recurses over a value, appending a
 * tag and payload through the append helpers and counting list and map nesting. read mirrors it
 * through Reader, which wraps the span and the caller's position by reference, so every read
 * advances that position. encode and decode handle one whole message, and decode also rejects
 * trailing bytes. readValue and writeValue let StandardMethodCodec lay several values, or an
 * envelope byte and a value, into one buffer. In both directions, padding is measured from the
 * start of the buffer or span, so writer and reader agree on where it falls.
 */
#include "engine/standard_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include "engine/channel_errors.h"
#include "engine/errors.h"

namespace quillmark {

namespace {

// Wire tags; the numbers are part of the format. Tag 5 has no entry, so read sends it to the
// unknown-tag error.
enum Tag : std::uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kFloat64 = 6,
    kString = 7,
    kUint8List = 8,
    kInt32List = 9,
    kInt64List = 10,
    kFloat64List = 11,
    kList = 12,
    kMap = 13,
};

// appendScalar and Reader::scalar move a double as its raw eight bytes, which matches the format
// only on IEEE 754 hosts.
static_assert(std::numeric_limits<double>::is_iec559, "doubles travel as IEEE 754");

// Caps the capacity read reserves for a list before its elements are decoded; larger lists grow as
// elements arrive.
constexpr std::size_t kListReserveLimit = 64;

// Returns the offset of the first byte that is not part of valid UTF-8, or text.size().
// Rejects overlong forms, surrogates and code points above U+10FFFF.
std::size_t invalidUtf8At(const std::uint8_t *text, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t c = text[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        // Allowed range of the second byte, which the lead byte below narrows. After 0xE0 only
        // 0xA0..0xBF are allowed, since E0 80..9F would spell code points below U+0800 that fit in
        // two bytes.
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        // Leads 0x80..0xC1 fall to the else branch: 0x80..0xBF are stray continuation bytes, and
        // 0xC0 and 0xC1 could only start overlong two-byte forms. Leads of 0xF5 and up would
        // exceed U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;  // overlong
            if (c == 0xED) high = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;  // overlong
            if (c == 0xF4) high = 0x8F; // above U+10FFFF
        } else {
            return i;
        }
        // A sequence cut off by the end of the text is invalid. The reported offset is that of the
        // lead byte, never that of the bad continuation byte.
        if (size - i < length) return i;
        if (text[i + 1] < low || text[i + 1] > high) return i;
        for (std::size_t k = 2; k < length; ++k) {
            // Bytes after the second must be plain continuation bytes of the form 10xxxxxx.
            if ((text[i + k] & 0xC0) != 0x80) return i;
        }
        i += length;
    }
    return size;
}

template <typename T>
void appendScalar(Bytes &out, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::uint8_t raw[sizeof(T)];
    // Copying through a byte array avoids an aliasing cast and works for double as well as for
    // integers.
    std::memcpy(raw, &value, sizeof(T));
    // Swapping gives little-endian order on big-endian hosts; for example, uint16 0x1234 goes out
    // as 34 12.
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(raw[i], raw[sizeof(T) - 1 - i]);
    }
    out.insert(out.end(), raw, raw + sizeof(T));
}

template <typename T>
void appendArray(Bytes &out, const std::vector<T> &values) {
    // On little-endian hosts the vector's memory already has the wire layout, so it is appended in
    // one block.
    if constexpr (std::endian::native == std::endian::little) {
        const auto *raw = reinterpret_cast<const std::uint8_t *>(values.data());
        out.insert(out.end(), raw, raw + values.size() * sizeof(T));
    } else {
        for (T v : values) appendScalar(out, v);
    }
}

void appendPadding(Bytes &out, std::size_t alignment) {
    // Pads relative to out.size(), that is, the start of the whole buffer, matching Reader::align.
    // For example, with 5 bytes written and alignment 8, three zeros follow.
    const std::size_t mod = out.size() % alignment;
    if (mod != 0) out.insert(out.end(), alignment - mod, 0);
}

void appendSize(Bytes &out, std::size_t size) {
    // 254 and 255 are markers, so a size of exactly 254 already takes the three-byte form. For
    // example, 300 goes out as 254, 2C 01.
    if (size < 254) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 0xFFFF) {
        out.push_back(254);
        appendScalar(out, static_cast<std::uint16_t>(size));
    } else if (size <= 0xFFFFFFFFu) {
        out.push_back(255);
        appendScalar(out, static_cast<std::uint32_t>(size));
    } else {
        // Reachable only where size_t is wider than 32 bits.
        throw ArgumentError("a value of " + std::to_string(size) + " elements is too large to encode");
    }
}

// depth counts only the lists and maps entered so far; scalar and typed-list kinds do not recurse.
// A throw leaves out holding whatever was appended before it.
void write(Bytes &out, const Value &value, int depth) {
    switch (value.kind()) {
    case Value::Kind::Null: out.push_back(kNull); return;
    case Value::Kind::Bool: out.push_back(value.asBool() ? kTrue : kFalse); return;
    case Value::Kind::Int32:
        out.push_back(kInt32);
        appendScalar(out, *value.getIf<std::int32_t>());
        return;
    case Value::Kind::Int64:
        out.push_back(kInt64);
        appendScalar(out, *value.getIf<std::int64_t>());
        return;
    case Value::Kind::Double:
        out.push_back(kFloat64);
        // Padding sits between the tag and the eight bytes, so the number itself lands on a
        // multiple of 8.
        appendPadding(out, 8);
        appendScalar(out, value.asDouble());
        return;
    case Value::Kind::String: {
        const std::string &text = value.asString();
        const auto *raw = reinterpret_cast<const std::uint8_t *>(text.data());
        // The string is validated before its tag is pushed, so a rejected string adds nothing of
        // its own to out.
        const std::size_t bad = invalidUtf8At(raw, text.size());
        if (bad != text.size()) {
            throw ArgumentError("the string to encode is not valid UTF-8 (byte " + std::to_string(bad) + ")");
        }
        out.push_back(kString);
        appendSize(out, text.size());
        out.insert(out.end(), raw, raw + text.size());
        return;
    }
    case Value::Kind::ByteList: {
        const auto &bytes = value.asByteList();
        out.push_back(kUint8List);
        appendSize(out, bytes.size());
        out.insert(out.end(), bytes.begin(), bytes.end());
        return;
    }
    case Value::Kind::Int32List: {
        const auto &values = value.asInt32List();
        out.push_back(kInt32List);
        appendSize(out, values.size());
        // For typed lists the size comes first and the padding follows it, the order Reader uses
        // when it reads the size and then aligns.
        appendPadding(out, 4);
        appendArray(out, values);
        return;
    }
    case Value::Kind::Int64List: {
        const auto &values = value.asInt64List();
        out.push_back(kInt64List);
        appendSize(out, values.size());
        appendPadding(out, 8);
        appendArray(out, values);
        return;
    }
    case Value::Kind::Float64List: {
        const auto &values = value.asFloat64List();
        out.push_back(kFloat64List);
        appendSize(out, values.size());
        appendPadding(out, 8);
        appendArray(out, values);
        return;
    }
    case Value::Kind::List: {
        // Checked before the tag goes out. The outermost container is depth 0, so with kMaxDepth
        // 512, 512 nested lists are accepted and a 513th throws.
        if (depth >= StandardMessageCodec::kMaxDepth) throw ArgumentError("the value to encode is nested too deeply");
        const auto &items = value.asList();
        out.push_back(kList);
        appendSize(out, items.size());
        for (const Value &item : items) write(out, item, depth + 1);
        return;
    }
    case Value::Kind::Map: {
        if (depth >= StandardMessageCodec::kMaxDepth) throw ArgumentError("the value to encode is nested too deeply");
        const auto &map = value.asMap();
        out.push_back(kMap);
        appendSize(out, map.size());
        // Entries go out in the map's iteration order, which for ValueMap is insertion order.
        for (const auto &[key, item] : map) {
            write(out, key, depth + 1);
            write(out, item, depth + 1);
        }
        return;
    }
    }
}

// Bounds-checked cursor over a span. pos_ refers to the caller's variable, so the reader must not
// outlive it. Every advance is preceded by need, except skip, whose callers check first; this
// keeps pos_ <= bytes_.size() and stops remaining() from wrapping.
class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, std::size_t &position) : bytes_(bytes), pos_(position) {
        if (pos_ > bytes_.size()) throw FormatError("Message corrupted: read position past the end");
    }

    std::size_t remaining() const { return bytes_.size() - pos_; }
    std::size_t position() const { return pos_; }

    // Counts come from the message (at most 2^32 elements of up to 8 bytes), hence 64 bits.
    void need(std::uint64_t count, const char *what) const {
        if (count > remaining()) {
            throw FormatError("Message corrupted: " + std::string(what) + " at byte " + std::to_string(pos_) +
                              " needs " + std::to_string(count) + " bytes, " + std::to_string(remaining()) +
                              " left");
        }
    }

    std::uint8_t byte(const char *what) {
        need(1, what);
        return bytes_[pos_++];
    }

    template <typename T>
    T scalar(const char *what) {
        need(sizeof(T), what);
        std::uint8_t raw[sizeof(T)];
        // memcpy from the span tolerates unaligned positions, which occur for int32 and int64
        // values because these are not padded.
        std::memcpy(raw, bytes_.data() + pos_, sizeof(T));
        if constexpr (std::endian::native == std::endian::big) {
            for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(raw[i], raw[sizeof(T) - 1 - i]);
        }
        T value;
        std::memcpy(&value, raw, sizeof(T));
        pos_ += sizeof(T);
        return value;
    }

    template <typename T>
    std::vector<T> array(std::size_t count, const char *what) {
        // Checked by division so that a huge count cannot overflow the product.
        if (count > remaining() / sizeof(T)) need(std::uint64_t{count} * sizeof(T), what);
        // Allocation happens only after the count is known to fit in the remaining bytes.
        std::vector<T> values(count);
        if constexpr (std::endian::native == std::endian::little) {
            // The copy is skipped for zero elements, so the empty vector's data pointer is never
            // passed to memcpy.
            if (count != 0) std::memcpy(values.data(), bytes_.data() + pos_, count * sizeof(T));
            pos_ += count * sizeof(T);
        } else {
            for (T &v : values) v = scalar<T>(what);
        }
        return values;
    }

    std::size_t size(const char *what) {
        const std::uint8_t first = byte(what);
        // Non-minimal forms are accepted, for example 254 followed by a uint16 of 3.
        if (first < 254) return first;
        if (first == 254) return scalar<std::uint16_t>(what);
        // Any first byte of 255 reads a uint32, so sizes never exceed 2^32-1 and the 64-bit
        // products passed to need cannot overflow.
        return scalar<std::uint32_t>(what);
    }

    void align(std::size_t alignment, const char *what) {
        // Alignment is relative to the start of the span, not to the start of the current value.
        const std::size_t mod = pos_ % alignment;
        if (mod != 0) {
            need(alignment - mod, what);
            pos_ += alignment - mod;
        }
    }

    const std::uint8_t *current() const { return bytes_.data() + pos_; }
    // Unchecked; callers call need for the same count first.
    void skip(std::size_t count) { pos_ += count; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t &pos_;
};

Value read(Reader &in, int depth) {
    // Offset of the tag, kept for error messages.
    const std::size_t start = in.position();
    const std::uint8_t tag = in.byte("a value");
    switch (tag) {
    case kNull: return Value();
    case kTrue: return Value(true);
    case kFalse: return Value(false);
    case kInt32: return Value(in.scalar<std::int32_t>("an int32"));
    case kInt64: return Value(in.scalar<std::int64_t>("an int64"));
    case kFloat64:
        in.align(8, "a float64");
        return Value(in.scalar<double>("a float64"));
    case kString: {
        const std::size_t size = in.size("a string");
        // need comes before validation, so invalidUtf8At never reads beyond the span.
        in.need(size, "a string");
        const std::size_t bad = invalidUtf8At(in.current(), size);
        if (bad != size) {
            // The reported offset is absolute within the span: the start of the string bytes plus
            // the offset of the bad lead byte.
            throw FormatError("Message corrupted: invalid UTF-8 at byte " + std::to_string(in.position() + bad));
        }
        std::string text(reinterpret_cast<const char *>(in.current()), size);
        in.skip(size);
        return Value(std::move(text));
    }
    case kUint8List: {
        const std::size_t size = in.size("a uint8 list");
        return Value(in.array<std::uint8_t>(size, "a uint8 list"));
    }
    case kInt32List: {
        const std::size_t size = in.size("an int32 list");
        // The size is read before the padding, the order write uses.
        in.align(4, "an int32 list");
        return Value(in.array<std::int32_t>(size, "an int32 list"));
    }
    case kInt64List: {
        const std::size_t size = in.size("an int64 list");
        in.align(8, "an int64 list");
        return Value(in.array<std::int64_t>(size, "an int64 list"));
    }
    case kFloat64List: {
        const std::size_t size = in.size("a float64 list");
        in.align(8, "a float64 list");
        return Value(in.array<double>(size, "a float64 list"));
    }
    case kList: {
        if (depth >= StandardMessageCodec::kMaxDepth) {
            throw FormatError("Message corrupted: lists and maps nested deeper than " +
                              std::to_string(StandardMessageCodec::kMaxDepth) + " at byte " + std::to_string(start));
        }
        const std::size_t size = in.size("a list");
        in.need(size, "a list"); // every element takes at least one byte
        Value::List items;
        // Reserve only a little up front: nested lists may each claim all remaining bytes, and
        // reserving their full counts would multiply a small message into a huge allocation.
        items.reserve(std::min<std::size_t>(size, kListReserveLimit));
        for (std::size_t i = 0; i < size; ++i) items.push_back(read(in, depth + 1));
        return Value(std::move(items));
    }
    case kMap: {
        if (depth >= StandardMessageCodec::kMaxDepth) {
            throw FormatError("Message corrupted: lists and maps nested deeper than " +
                              std::to_string(StandardMessageCodec::kMaxDepth) + " at byte " + std::to_string(start));
        }
        const std::size_t size = in.size("a map");
        // Division keeps a huge size from overflowing the product, as in Reader::array.
        if (size > in.remaining() / 2) in.need(std::uint64_t{size} * 2, "a map"); // every entry takes at least two bytes
        ValueMap map;
        for (std::size_t i = 0; i < size; ++i) {
            Value key = read(in, depth + 1);
            Value item = read(in, depth + 1);
            // set overwrites a repeated key, so the later value wins and the decoded map can hold
            // fewer entries than size.
            map.set(std::move(key), std::move(item));
        }
        return Value(std::move(map));
    }
    default:
        throw FormatError("Message corrupted: unknown type tag " + std::to_string(tag) + " at byte " +
                          std::to_string(start));
    }
}

// For example, 10 bytes with the position at 8 report 2 unexpected bytes.
void expectEnd(std::span<const std::uint8_t> bytes, std::size_t position) {
    if (position != bytes.size()) {
        throw FormatError("Message corrupted: " + std::to_string(bytes.size() - position) +
                          " unexpected bytes after the message at byte " + std::to_string(position));
    }
}

} // namespace

// Each call starts at depth 0, so the depth limit applies per value, not across values sharing a
// buffer.
void StandardMessageCodec::writeValue(Bytes &out, const Value &value) { write(out, value, 0); }

// On success position sits just past the value; after a throw it may already have advanced part
// way.
Value StandardMessageCodec::readValue(std::span<const std::uint8_t> bytes, std::size_t &position) {
    Reader in(bytes, position);
    return read(in, 0);
}

Bytes StandardMessageCodec::encode(const Value &value) {
    Bytes out;
    write(out, value, 0);
    return out;
}

Value StandardMessageCodec::decode(std::span<const std::uint8_t> bytes) {
    std::size_t position = 0;
    Value value = readValue(bytes, position);
    expectEnd(bytes, position);
    return value;
}

Bytes StandardMethodCodec::encodeMethodCall(const MethodCall &call) {
    Bytes out;
    // The name goes through the String path, so a name that is not UTF-8 throws ArgumentError.
    write(out, Value(call.method), 0);
    write(out, call.arguments, 0);
    return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(std::span<const std::uint8_t> bytes) {
    std::size_t position = 0;
    Value method = StandardMessageCodec::readValue(bytes, position);
    // Checked before the arguments are read, so a bad name is reported even if the rest is also
    // malformed.
    if (!method.isString()) {
        throw FormatError("Invalid method call: the method name is " + std::string(Value::typeName(method.kind())) +
                          ", not String");
    }
    Value arguments = StandardMessageCodec::readValue(bytes, position);
    expectEnd(bytes, position);
    return MethodCall{method.asString(), std::move(arguments)};
}

Bytes StandardMethodCodec::encodeSuccessEnvelope(const Value &result) {
    // The braces make a one-byte buffer holding 0, not an empty one. That byte counts toward the
    // float64 and typed-list padding, and decodeEnvelope reads the same span from position 1, so
    // the alignment agrees.
    Bytes out{0};
    write(out, result, 0);
    return out;
}

Bytes StandardMethodCodec::encodeErrorEnvelope(const std::string &code, const std::optional<std::string> &message,
                                               const Value &details) {
    Bytes out{1};
    write(out, Value(code), 0);
    // An absent message is written as null, which decodeEnvelope maps back to std::nullopt.
    write(out, message ? Value(*message) : Value(), 0);
    write(out, details, 0);
    return out;
}

Value StandardMethodCodec::decodeEnvelope(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) throw FormatError("Expected envelope, got nothing");
    // Position starts after the envelope byte but within the same span, so padding offsets match
    // the encoder's.
    std::size_t position = 1;
    if (bytes[0] == 0) {
        Value result = StandardMessageCodec::readValue(bytes, position);
        expectEnd(bytes, position);
        return result;
    }
    if (bytes[0] == 1) {
        Value code = StandardMessageCodec::readValue(bytes, position);
        Value message = StandardMessageCodec::readValue(bytes, position);
        Value details = StandardMessageCodec::readValue(bytes, position);
        // The whole error envelope is read and trailing bytes rejected before anything is thrown,
        // so corrupt data surfaces as FormatError rather than PlatformException.
        expectEnd(bytes, position);
        if (code.isString() && (message.isNull() || message.isString())) {
            throw PlatformException(code.asString(),
                                    message.isNull() ? std::nullopt : std::optional<std::string>(message.asString()),
                                    std::move(details));
        }
        throw FormatError("Invalid envelope: the error code must be a string and the message a string or null");
    }
    // Reached for any first byte other than 0 or 1.
    throw FormatError("Invalid envelope: unknown envelope type " + std::to_string(bytes[0]));
}

} // namespace quillmark
