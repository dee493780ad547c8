// Decodes arbitrary bytes as a message, a method call and a reply envelope. Malformed input
// must end in FormatError (or, for an error envelope, PlatformException) and nothing else;
// whatever decodes must encode again and decode to the same value and the same bytes.

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <span>
#include <string>

#include "engine/channel_errors.h"
#include "engine/errors.h"
#include "engine/standard_codec.h"
#include "engine/value.h"

using namespace quillmark;

namespace {

// Prints which property broke, then aborts, so the engine records this input as a crash.
[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "codec_fuzzer: %s\n", what);
    std::abort();
}

// Checks that the value survives an encode and a decode, that its encoding is stable, and that
// equal values hash alike. toString only has to run without failing on every decodable shape; its
// text is not checked.
void checkMessage(const Value &value) {
    const Bytes once = StandardMessageCodec::encode(value);
    const Value back = StandardMessageCodec::decode(once);
    if (!(back == value)) fail("message changed in a round trip");
    // The original input is never compared, only the second encoding, so an input spelled another
    // way may still decode to this value.
    if (StandardMessageCodec::encode(back) != once) fail("message encodes differently after a round trip");
    if (back.hash() != value.hash()) fail("equal values hash differently");
    (void)value.toString();
}

void checkMethodCall(const MethodCall &call) {
    const Bytes once = StandardMethodCodec::encodeMethodCall(call);
    const MethodCall back = StandardMethodCodec::decodeMethodCall(once);
    if (!(back == call)) fail("method call changed in a round trip");
    if (StandardMethodCodec::encodeMethodCall(back) != once) fail("method call encodes differently");
}

// A success envelope is rebuilt from its value. An error envelope is rebuilt from code, message
// and details and must come back as an equal exception, including its what() text.
void checkEnvelope(std::span<const std::uint8_t> bytes) {
    try {
        const Value result = StandardMethodCodec::decodeEnvelope(bytes);
        const Value back = StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeSuccessEnvelope(result));
        if (!(back == result)) fail("success envelope changed in a round trip");
    } catch (const PlatformException &e) {
        try {
            StandardMethodCodec::decodeEnvelope(
                StandardMethodCodec::encodeErrorEnvelope(e.code(), e.message(), e.details()));
            // Reaching this line means the rebuilt error decoded as a success.
            fail("an error envelope decoded as success");
        } catch (const PlatformException &again) {
            if (again.code() != e.code() || again.message() != e.message() || !(again.details() == e.details()) ||
                std::string(again.what()) != e.what()) {
                fail("error envelope changed in a round trip");
            }
        }
    } catch (const FormatError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // Each decoder gets the same bytes on its own, so a FormatError from one still lets the others
    // run. Any other exception escapes and fails the run.
    try {
        checkMessage(StandardMessageCodec::decode(bytes));
    } catch (const FormatError &) {
    }
    try {
        checkMethodCall(StandardMethodCodec::decodeMethodCall(bytes));
    } catch (const FormatError &) {
    }
    checkEnvelope(bytes);
    return 0;
}
