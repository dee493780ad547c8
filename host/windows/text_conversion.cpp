/*
 * Converts between UTF-16 wide strings and UTF-8 byte strings one code point at a time, and
 * returns nullopt for malformed input instead of substituting characters. toUtf8 joins surrogate
 * pairs into a code point and passes it to appendUtf8 for encoding. toUtf16 decodes and checks
 * each UTF-8 sequence, then splits code points above U+FFFF back into a surrogate pair.
 */
#include "host/windows/text_conversion.h"

#include <cstdint>

namespace quillmark::host::windows {

// The surrogate arithmetic below treats each wchar_t as one 16-bit unit, which holds only where
// wchar_t is two bytes.
static_assert(sizeof(wchar_t) == 2, "Windows text is UTF-16");

namespace {

bool isHighSurrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(std::uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Expects a code point no larger than U+10FFFF; for example U+20AC becomes E2 82 AC, where the
// lead byte holds the top bits and each continuation byte holds six more.
void appendUtf8(std::string &out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

} // namespace

std::optional<std::string> toUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t code = static_cast<std::uint16_t>(text[i]);
        if (isHighSurrogate(code)) {
            // A high surrogate as the last unit has no partner, so the text is refused.
            if (i + 1 == text.size()) return std::nullopt;
            const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
            if (!isLowSurrogate(low)) return std::nullopt;
            // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (isLowSurrogate(code)) {
            return std::nullopt;
        }
        appendUtf8(out, code);
    }
    return out;
}

std::optional<std::wstring> toUtf16(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t smallest = 0; // below it the form is overlong
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1Fu;
            smallest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0Fu;
            smallest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07u;
            smallest = 0x10000;
        } else {
            // A continuation byte without its lead, C0/C1 (always overlong) or F5 and above.
            return std::nullopt;
        }
        // i is below size, so the subtraction cannot wrap; fewer bytes left than the lead byte
        // announces means a cut-short sequence.
        if (text.size() - i < length) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            // Every following byte must have the form 10xxxxxx.
            if ((next & 0xC0) != 0x80) return std::nullopt;
            code = (code << 6) | (next & 0x3Fu);
        }
        // For example E0 80 80 decodes to 0, below 0x800, so it is overlong; F4 90 80 80 decodes
        // to 0x110000 and ED A0 80 to 0xD800; all three are refused.
        if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return std::nullopt;
        i += length;
        // U+1F600 less 0x10000 is 0xF600, which gives high D800 + 0x3D and low DC00 + 0x200.
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (code >> 10));
            out += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<wchar_t>(code);
        }
    }
    return out;
}

} // namespace quillmark::host::windows
