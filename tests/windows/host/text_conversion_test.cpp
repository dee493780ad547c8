// The one UTF-16/UTF-8 converter of the Windows code: well-formed text goes both ways
// unchanged, anything else is refused, never repaired.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "host/windows/text_conversion.h"

using namespace quillmark::host::windows;
using namespace std::string_literals;

namespace {

// Renders bytes as spaced two-digit hex, so failures compare and print byte by byte instead of as
// raw text.
std::string hex(std::string_view bytes) {
    std::string out;
    // Room for two digits, a space and the terminating zero.
    char digits[4];
    for (const char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02X ", static_cast<unsigned char>(byte));
        out += digits;
    }
    return out;
}

// Renders UTF-16 units as four-digit hex; wchar_t is 16 bits on Windows, so four digits hold any
// unit.
std::string hex(std::wstring_view units) {
    std::string out;
    // Four digits, a space and the terminating zero.
    char digits[6];
    for (const wchar_t unit : units) {
        std::snprintf(digits, sizeof digits, "%04X ", static_cast<unsigned>(unit));
        out += digits;
    }
    return out;
}

// The cases include the code points on each side of the surrogate range and at the edge of each
// encoding length, so a conversion that is off by one at a boundary fails.
TEST(TextConversion, WellFormedTextGoesBothWaysUnchanged) {
    const struct {
        const char *what;
        std::string utf8;
        std::wstring utf16;
    } cases[] = {
        {"empty", "", L""},
        {"ASCII", "quillmark-recorder://a?b=c", L"quillmark-recorder://a?b=c"},
        {"embedded NUL kept", "a\0b"s, L"a\0b"s},
        {"two bytes", "\xC3\xBC", L"\u00FC"},
        {"three bytes", "\xE2\x82\xAC", L"\u20AC"},
        {"last before the surrogates", "\xED\x9F\xBF", L"\uD7FF"},
        {"first after the surrogates", "\xEE\x80\x80", L"\uE000"},
        {"U+FFFF", "\xEF\xBF\xBF", std::wstring(1, wchar_t(0xFFFF))},
        {"a surrogate pair", "\xF0\x9F\x98\x80", L"\U0001F600"},
        {"U+10000", "\xF0\x90\x80\x80", std::wstring{wchar_t(0xD800), wchar_t(0xDC00)}},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", std::wstring{wchar_t(0xDBFF), wchar_t(0xDFFF)}},
        {"mixed", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", L"A\u00E9\u20AC\U0001F600z"},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.what);
        // Each case is converted in both directions, and each result must equal the other side of
        // the pair exactly.
        const std::optional<std::wstring> utf16 = toUtf16(entry.utf8);
        ASSERT_TRUE(utf16.has_value());
        EXPECT_EQ(hex(*utf16), hex(entry.utf16));
        const std::optional<std::string> utf8 = toUtf8(entry.utf16);
        ASSERT_TRUE(utf8.has_value());
        EXPECT_EQ(hex(*utf8), hex(entry.utf8));
    }
}

// Any surrogate that is not in a high-then-low pair must make toUtf8 fail, including one after an
// embedded NUL, which shows that the whole length is checked.
TEST(TextConversion, UnpairedSurrogatesAreRefused) {
    const struct {
        const char *what;
        std::wstring text;
    } cases[] = {
        {"high at the end", std::wstring{L'x', wchar_t(0xD83D)}},
        {"high before a plain character", std::wstring{wchar_t(0xD83D), L'x'}},
        {"two highs", std::wstring{wchar_t(0xD83D), wchar_t(0xD83D), wchar_t(0xDE00)}},
        {"low alone", std::wstring{wchar_t(0xDE00)}},
        {"low before high", std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)}},
        {"after a NUL", std::wstring{L'a', L'\0', wchar_t(0xDC00)}},
    };
    for (const auto &entry : cases)
        EXPECT_EQ(toUtf8(entry.text), std::nullopt) << entry.what;
}

// Overlong forms, encoded surrogates, values above U+10FFFF and sequences cut short must all fail
// rather than be replaced.
TEST(TextConversion, InvalidUtf8IsRefused) {
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"continuation without a lead", "\x80"},
        {"overlong two bytes (C0)", "\xC0\xAF"},
        {"overlong two bytes (C1)", "\xC1\xBF"},
        {"overlong three bytes", "\xE0\x80\xAF"},
        {"overlong four bytes", "\xF0\x80\x80\xAF"},
        {"an encoded high surrogate", "\xED\xA0\x80"},
        {"an encoded low surrogate", "\xED\xBF\xBF"},
        {"an encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
        {"lead F5", "\xF5\x80\x80\x80"},
        {"lead FF", "\xFF"},
        {"cut short at the end", "ok\xF0\x9F\x98"},
        {"cut short by an ASCII byte", "\xE2\x82"
                                       "A"},
        {"cut short by a NUL", "\xC3\0"s},
        {"valid then invalid", "quillmark-recorder://\xC3\xBC\xC3"},
    };
    // The hex dump in the message shows the input bytes, since they print poorly as text.
    for (const auto &entry : cases)
        EXPECT_EQ(toUtf16(entry.text), std::nullopt) << entry.what << ": " << hex(entry.text);
}

} // namespace
