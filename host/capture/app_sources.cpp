/*
 * Sorts capturable apps and checks the texts that name them with hand-written ASCII and UTF-8
 * rules instead of locale-dependent C library calls. Paths pass through isValidUtf8 before they
 * become filesystem paths.
 */
#include "host/capture/app_sources.h"
#include "host/capture/capture_platform.h"

#include <algorithm>
#include <limits>

namespace quillmark::capture {

namespace {

unsigned char asciiLower(unsigned char c) {
    // Adding 32 maps 'A'..'Z' to 'a'..'z'; every other byte, including non-ASCII ones, stays as it
    // is.
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

bool lessIgnoringAsciiCase(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = asciiLower(static_cast<unsigned char>(a[i]));
        const unsigned char y = asciiLower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y;
    }
    // When one name is a prefix of the other, the shorter one sorts first: "app" comes before
    // "Apple".
    return a.size() < b.size();
}

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}


} // namespace

void sortSources(std::vector<AppSourceEntry> &entries) {
    std::sort(entries.begin(), entries.end(), [](const AppSourceEntry &a, const AppSourceEntry &b) {
        // Playing entries go first: with a.playing true and b.playing false, the comparison says a
        // is less.
        if (a.playing != b.playing) return a.playing;
        return lessIgnoringAsciiCase(a.displayName, b.displayName);
    });
}

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t minimum = 0;
        // The lead byte gives the sequence length, its payload bits and the smallest code point
        // that length may encode.
        if ((c & 0xE0) == 0xC0) {
            length = 2, code = c & 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, code = c & 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, code = c & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // For example, C0 80 decodes to 0, below its 0x80 minimum, and ED A0 80 decodes to the
        // surrogate 0xD800.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::optional<std::uint32_t> parseSourceId(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isCSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t digitsStart = i;
    std::uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        // Clamping once the value passes 2^32-1 keeps further digits from overflowing the 64-bit
        // accumulator.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            overflow = true;
            value = std::numeric_limits<std::uint32_t>::max();
        }
    }
    // Rejects text with no digits and text with anything after them, such as a trailing space.
    if (i == digitsStart || i != text.size()) return std::nullopt;
    std::uint32_t id = static_cast<std::uint32_t>(value);
    // An overflowed value stays 0xFFFFFFFF whatever its sign; otherwise "-1" becomes 0xFFFFFFFF.
    if (!overflow && negative) id = static_cast<std::uint32_t>(0u - id);
    if (id == 0) return std::nullopt;
    return id;
}

std::filesystem::path pathFromUtf8(const std::string &text) {
    if (!isValidUtf8(text)) return {};
    // Building from std::u8string makes the path read the bytes as UTF-8 rather than in the narrow
    // system encoding.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

CapturePlatform::~CapturePlatform() = default;

} // namespace quillmark::capture
