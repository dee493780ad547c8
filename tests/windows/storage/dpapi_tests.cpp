/*
 * Tests the current-user data protection helpers. Every sample sealed by protectForCurrentUser
 * must open again through both unprotect entry points, and the sealed bytes must not contain the
 * plain text. isPlainJson must tell stored plain JSON from anything else.
 * unprotectStoredForCurrentUser must pass plain JSON through unchanged and throw
 * DataProtectionError for input that is neither JSON nor sealed.
 */
#include "plugins/secure_storage/windows/dpapi.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace std::string_literals;
using namespace quillmark::plugins;

namespace {

struct Sample {
    const char *label;
    std::string plain;
};

// gtest finds this PrintTo by argument lookup, so a failing case prints its label instead of the
// bytes, which for the Large sample would be 256 KiB of text.
void PrintTo(const Sample &sample, std::ostream *out) { *out << sample.label; }

class DpapiRoundTrip : public testing::TestWithParam<Sample> {};

TEST_P(DpapiRoundTrip, OpensWhatItSealed) {
    const std::string &plain = GetParam().plain;
    const std::string sealed = protectForCurrentUser(plain);
    EXPECT_FALSE(isPlainJson(sealed));
    EXPECT_EQ(unprotectForCurrentUser(sealed), plain);
    // The stored entry point must recognise a sealed value as not JSON (isPlainJson was just
    // false) and open it like the direct call.
    EXPECT_EQ(unprotectStoredForCurrentUser(sealed), plain);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, DpapiRoundTrip,
    testing::Values(Sample{"Empty", ""},
                    Sample{"SessionJson", R"({"baseUrl":"https://api.example","token":"t","userId":"u","email":"e"})"},
                    Sample{"BinaryWithZeroBytes", "\0\x01\xff\0sealed\0"s},
                    Sample{"NonAscii", "zoë ✓ 録音 🎙"},
                    Sample{"Large", std::string(256 * 1024, 'x')}),
    [](const testing::TestParamInfo<Sample> &info) { return std::string(info.param.label); });

TEST(Dpapi, SealedBytesDoNotContainThePlainText) {
    const std::string token = "tok-9f8e7d6c5b4a39281706";
    const std::string plain = R"({"baseUrl":"https://api.example","token":")" + token + R"(","userId":"u","email":"e"})";
    const std::string sealed = protectForCurrentUser(plain);
    EXPECT_EQ(sealed.find(token), std::string::npos);
    EXPECT_EQ(sealed.find("baseUrl"), std::string::npos);
}

TEST(Dpapi, RecognisesPlainJson) {
    const struct {
        std::string stored;
        bool plain;
    } cases[] = {
        {"{}", true},
        {" \r\n\t{\"token\":\"t\"}", true},
        {"", false},
        {" \n", false},
        {"[1]", false},
        {"\x01\0\0\0{"s, false},
    };
    // Leading spaces, CR, LF and tab are skipped and a '{' must follow, so an empty string,
    // whitespace alone or a JSON array all count as not plain.
    for (const auto &c : cases) EXPECT_EQ(isPlainJson(c.stored), c.plain) << testing::PrintToString(c.stored);
}

TEST(Dpapi, PlainJsonIsAcceptedUnchanged) {
    const std::string stored = "\n{\"token\":\"t\"}";
    EXPECT_EQ(unprotectStoredForCurrentUser(stored), stored);
}

TEST(Dpapi, DataThatIsNeitherJsonNorSealedIsAnError) {
    // An empty string, ordinary text and a short binary value must all be refused.
    for (const std::string &stored : {""s, "not json and not sealed"s, "\x01\0\0\0\xd0\x8c"s}) {
        try {
            unprotectStoredForCurrentUser(stored);
            // Reached only if the call returned instead of throwing.
            ADD_FAILURE() << "accepted " << testing::PrintToString(stored);
        } catch (const DataProtectionError &error) {
            EXPECT_NE(error.errorCode(), 0u);
            // The message must carry the same code in decimal after "Win32 error ", since
            // std::to_string formats it that way.
            EXPECT_NE(std::string(error.what()).find("Win32 error " + std::to_string(error.errorCode())),
                      std::string::npos)
                << error.what();
        }
    }
}

} // namespace
