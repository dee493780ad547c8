/*
 * Checks StandardMessageCodec and StandardMethodCodec: every value kind round-trips with its
 * integer width kept, chosen values encode to exact byte sequences, malformed input throws
 * FormatError, and values the decoder would refuse are refused at encode time with ArgumentError.
 * For methods, a call is the encoded name followed by the encoded arguments, and an envelope
 * starts with 0 for success or 1 for error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/channel_errors.h"
#include "engine/errors.h"
#include "engine/standard_codec.h"
#include "engine/value.h"

using namespace quillmark;

namespace {

// Joins byte sequences in order; used to build expected encodings from known pieces.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Repeats part `times` times; used to build deep or oversized malformed input.
Bytes repeat(Bytes part, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Wraps null in `depth` single-element lists: depth 0 gives null, depth 2 gives [[null]].
Value nested(int depth) {
    Value value;
    for (int i = 0; i < depth; ++i) {
        Value::List outer;
        outer.push_back(std::move(value));
        value = Value(std::move(outer));
    }
    return value;
}

TEST(StandardMessageCodec, RoundTripsEveryKind) {
    // Covers both integer extremes, signed zero, infinity, NaN, multibyte text, and strings at the
    // one-, two- and four-byte size boundaries; nesting is exactly kMaxDepth, the deepest the
    // decoder accepts.
    const Value values[] = {
        Value(),
        true,
        false,
        0,
        std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max(),
        std::int64_t{0},
        std::numeric_limits<std::int64_t>::min(),
        -0.0,
        3.5,
        std::numeric_limits<double>::infinity(),
        std::nan(""),
        "",
        "Zoë 日本 🎙",
        std::string(253, 'x'),
        std::string(65536, 'y'),
        Value::ByteList{0, 1, 255},
        Value::Int32List{-1, 2},
        Value::Int64List{std::numeric_limits<std::int64_t>::max()},
        Value::Float64List{0.25, -1e300},
        Value::List{},
        ValueMap{},
        Value::list({1, "two", Value::list({3.0, Value()}), Value::ByteList{}}),
        Value::map({{"type", "auth_callback"}, {7, Value::map({{Value(), false}})}, {Value::list({1}), 2.5}}),
        nested(StandardMessageCodec::kMaxDepth),
    };
    for (const Value &value : values) {
        const Bytes bytes = StandardMessageCodec::encode(value);
        const Value decoded = StandardMessageCodec::decode(bytes);
        // Only the first 80 characters are printed, so a failure on the 65536-character string
        // stays readable.
        EXPECT_EQ(decoded, value) << value.toString().substr(0, 80);
        // Same bytes again also proves each integer kept its width.
        EXPECT_EQ(StandardMessageCodec::encode(decoded), bytes) << value.toString().substr(0, 80);
    }
}

// The cases show the layout: a tag byte, then little-endian numbers; sizes under 254 take one
// byte, 254 introduces a two-byte size and 255 a four-byte size. Doubles and typed lists are
// padded so their values start at a multiple of their width from the message start, e.g. Int32List
// {9, 1, 0, 0, 1, 0, 0, 0} puts the value at offset 4.
TEST(StandardMessageCodec, WritesTheDocumentedBytes) {
    const Bytes half = {0, 0, 0, 0, 0, 0, 0xE0, 0x3F}; // 0.5
    const struct {
        Value value;
        Bytes bytes;
    } cases[] = {
        {Value(), {0}},
        {Value(true), {1}},
        {Value(false), {2}},
        {Value(-2), {3, 0xFE, 0xFF, 0xFF, 0xFF}},
        {Value(std::int64_t{1}), {4, 1, 0, 0, 0, 0, 0, 0, 0}},
        {Value(0.5), concat({{6, 0, 0, 0, 0, 0, 0, 0}, half})},
        // After a one-byte list prefix, the tag sits at 3 and the double is padded to 8.
        {Value::list({true, 0.5}), concat({{12, 2, 1, 6, 0, 0, 0, 0}, half})},
        {Value("hi"), {7, 2, 'h', 'i'}},
        {Value(std::string(253, 'a')), concat({{7, 253}, Bytes(253, 'a')})},
        {Value(std::string(254, 'a')), concat({{7, 254, 254, 0}, Bytes(254, 'a')})},
        {Value(std::string(65535, 'a')), concat({{7, 254, 0xFF, 0xFF}, Bytes(65535, 'a')})},
        {Value(std::string(65536, 'a')), concat({{7, 255, 0, 0, 1, 0}, Bytes(65536, 'a')})},
        {Value(Value::ByteList{9, 8}), {8, 2, 9, 8}},
        {Value(Value::Int32List{1}), {9, 1, 0, 0, 1, 0, 0, 0}},
        {Value(Value::Int64List{1}), {10, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {Value(Value::Float64List{0.5}), concat({{11, 1, 0, 0, 0, 0, 0, 0}, half})},
        {Value::map({{"a", Value()}}), {13, 1, 7, 1, 'a', 0}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(StandardMessageCodec::encode(c.value), c.bytes) << c.value.toString().substr(0, 40);
        EXPECT_EQ(StandardMessageCodec::decode(c.bytes), c.value);
    }
    // A duplicate key keeps its first position and takes the last value.
    EXPECT_EQ(StandardMessageCodec::decode(Bytes{13, 3, 3, 1, 0, 0, 0, 1, 3, 2, 0, 0, 0, 0, 3, 1, 0, 0, 0, 2}),
              Value::map({{1, false}, {2, Value()}}));
}

// Every case must throw FormatError rather than read past the end, allocate what the size claims,
// or accept leftovers.
TEST(StandardMessageCodec, RejectsMalformedMessages) {
    const struct {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"nothing", {}},
        {"truncated int32", {3, 1, 2}},
        {"truncated int64", {4, 1, 2, 3, 4, 5, 6, 7}},
        {"double padding past the end", {6, 0, 0}},
        {"retired big integer tag", {5, 1, '1'}},
        {"unknown tag", {14}},
        {"string past the end", {7, 5, 'a'}},
        {"size prefix cut short", {7, 254, 1}},
        {"huge string size", {7, 255, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"huge list size", {12, 255, 0xFF, 0xFF, 0xFF, 0x7F, 0}},
        {"huge map size", {13, 255, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
        {"huge float64 list size", {11, 255, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
        {"int32 list short", {9, 2, 0, 0, 1, 0, 0, 0}},
        {"map missing a value", {13, 1, 0}},
        {"invalid UTF-8", {7, 1, 0xFF}},
        {"overlong UTF-8", {7, 2, 0xC0, 0x80}},
        {"UTF-8 surrogate", {7, 3, 0xED, 0xA0, 0x80}},
        {"bytes after the value", {0, 0}},
        {"nested too deeply", concat({repeat({12, 1}, StandardMessageCodec::kMaxDepth + 1), {0}})},
        // Each list claims 65535 elements; reserving them all would take over a gigabyte.
        {"nested lists each claiming every byte left", concat({repeat({12, 254, 0xFF, 0xFF}, 500), Bytes(70000, 0)})},
    };
    for (const auto &c : cases) {
        EXPECT_THROW(StandardMessageCodec::decode(c.bytes), FormatError) << c.what;
    }
    try {
        StandardMessageCodec::decode(Bytes{7, 255, 0xFF, 0xFF, 0xFF, 0xFF});
    } catch (const FormatError &e) {
        // Offset 6 is just past the size (tag, marker 255, four size bytes); 0xFFFFFFFF is
        // 4294967295 bytes, and none remain.
        EXPECT_STREQ(e.what(), "FormatException: Message corrupted: a string at byte 6 needs 4294967295 bytes, 0 left");
    }
}

TEST(StandardMessageCodec, RefusesToEncodeWhatCouldNotBeDecoded) {
    // "\xC3" is a UTF-8 lead byte with no continuation, which the decoder rejects as a string, so
    // the encoder refuses it too.
    EXPECT_THROW(StandardMessageCodec::encode(Value(std::string("\xC3"))), ArgumentError);
    EXPECT_THROW(StandardMessageCodec::encode(nested(StandardMessageCodec::kMaxDepth + 1)), ArgumentError);
}

TEST(StandardMethodCodec, EncodesCallsAndEnvelopes) {
    const MethodCall call{"openExternalUrl", Value::map({{"url", "https://x"}})};
    const Bytes callBytes = StandardMethodCodec::encodeMethodCall(call);
    EXPECT_EQ(callBytes, concat({StandardMessageCodec::encode("openExternalUrl"),
                                 StandardMessageCodec::encode(call.arguments)}));
    EXPECT_EQ(StandardMethodCodec::decodeMethodCall(callBytes), call);
    // The name here is encoded as an int rather than a string, so the call is rejected.
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(Bytes{3, 1, 0, 0, 0, 0}), FormatError);
    // A byte left after the arguments makes the call invalid.
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(concat({callBytes, {0}})), FormatError);

    const Bytes success = StandardMethodCodec::encodeSuccessEnvelope(Value("ok"));
    // A success envelope is 0 followed by the encoded value.
    EXPECT_EQ(success, (Bytes{0, 7, 2, 'o', 'k'}));
    EXPECT_EQ(StandardMethodCodec::decodeEnvelope(success), Value("ok"));

    const Bytes error = StandardMethodCodec::encodeErrorEnvelope("start_failed", "Failed.", Value("0x80070102"));
    EXPECT_EQ(error, concat({{1}, StandardMessageCodec::encode("start_failed"), StandardMessageCodec::encode("Failed."),
                             StandardMessageCodec::encode("0x80070102")}));
    try {
        StandardMethodCodec::decodeEnvelope(error);
        ADD_FAILURE() << "an error envelope must throw";
    } catch (const PlatformException &e) {
        EXPECT_EQ(e.code(), "start_failed");
        EXPECT_EQ(e.message(), "Failed.");
        EXPECT_EQ(e.details(), Value("0x80070102"));
        EXPECT_STREQ(e.what(), "PlatformException(start_failed, Failed., 0x80070102, null)");
    }

    // Rejected in order: empty input, an unknown envelope tag, success with no value, and bytes
    // after a success value; the commented cases follow.
    const Bytes invalidEnvelopes[] = {
        {},
        {2},
        {0},
        {0, 0, 0},
        {1, 3, 1, 0, 0, 0, 0, 0},         // code is not a string
        {1, 7, 1, 'c', 3, 1, 0, 0, 0, 0}, // message is neither string nor null
        {1, 7, 1, 'c', 0},                // details missing
    };
    for (const Bytes &bytes : invalidEnvelopes) EXPECT_THROW(StandardMethodCodec::decodeEnvelope(bytes), FormatError);
}

} // namespace
