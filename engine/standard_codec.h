#pragma once

// The binary encoding of channel messages. No Qt here: the fuzzer builds this on its own.
//
// A message is one value. A value is a type tag byte followed by its payload:
//
//   tag  kind          payload
//   ---  ------------  -------------------------------------------------------------------
//    0   null          -
//    1   true          -
//    2   false         -
//    3   int32         4 bytes
//    4   int64         8 bytes
//    6   float64       padding to a multiple of 8 from the start of the buffer, 8 bytes
//    7   string        size, then that many bytes of UTF-8
//    8   uint8 list    size, then the bytes
//    9   int32 list    size, padding to a multiple of 4, size * 4 bytes
//   10   int64 list    size, padding to a multiple of 8, size * 8 bytes
//   11   float64 list  size, padding to a multiple of 8, size * 8 bytes
//   12   list          size, then that many values
//   13   map           size, then that many key value, value value pairs
//
// Numbers are little-endian. A size below 254 is one byte; 254 is followed by the size as
// uint16, 255 by the size as uint32. Padding bytes are written as zero and skipped unread.
// Tag 5 (a big integer as text, no longer produced) and tags above 13 are rejected.
//
// An int32 value is written with tag 3 and an int64 value with tag 4, whatever its magnitude,
// so a value decodes to the kind it was encoded from.
//
// Method calls and replies (StandardMethodCodec):
//   call              the method name (a string value), then the argument value
//   success envelope  byte 0, then the result value
//   error envelope    byte 1, then code (string), message (string or null), details (any)
//
// Decoding never reads past the end and never allocates by a size before checking it against
// the bytes that remain. Anything malformed - truncated data, an unknown tag, a size past the
// end, invalid UTF-8, nesting deeper than kMaxDepth, bytes left after the value - throws
// FormatError. Encoding throws ArgumentError for text that is not UTF-8 or nesting deeper
// than kMaxDepth, so that whatever encodes also decodes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine_export.h"
#include "engine/value.h"

namespace quillmark {

using Bytes = std::vector<std::uint8_t>;

class QUILLMARK_ENGINE_EXPORT StandardMessageCodec {
public:
    // Lists and maps nested deeper than this are refused, so decoding cannot exhaust the stack.
    static constexpr int kMaxDepth = 512;

    static Bytes encode(const Value &value);
    static Value decode(std::span<const std::uint8_t> bytes);

    // For codecs built on this one: append one value / read one value at `position`.
    static void writeValue(Bytes &out, const Value &value);
    static Value readValue(std::span<const std::uint8_t> bytes, std::size_t &position);
};

struct QUILLMARK_ENGINE_EXPORT MethodCall {
    std::string method;
    Value arguments;

    bool operator==(const MethodCall &other) const = default;
};

class QUILLMARK_ENGINE_EXPORT StandardMethodCodec {
public:
    static Bytes encodeMethodCall(const MethodCall &call);
    // Throws FormatError, also when the method name is not a string.
    static MethodCall decodeMethodCall(std::span<const std::uint8_t> bytes);

    static Bytes encodeSuccessEnvelope(const Value &result);
    static Bytes encodeErrorEnvelope(const std::string &code, const std::optional<std::string> &message = std::nullopt,
                                     const Value &details = {});
    // The result of a success envelope; an error envelope throws PlatformException, anything
    // else FormatError.
    static Value decodeEnvelope(std::span<const std::uint8_t> bytes);
};

} // namespace quillmark
