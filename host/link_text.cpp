#include "host/link_text.h"

#include <algorithm>

namespace quillmark::host {

bool isUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t point = 0;
        std::uint32_t least = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, point = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, point = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, point = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

bool isLink(const std::string &text) {
    return text.starts_with(kLinkPrefix) && isUtf8(text);
}

bool hasMalformedLink(const std::vector<std::string> &arguments) {
    return std::any_of(arguments.begin(), arguments.end(), [](const std::string &argument) {
        return argument.starts_with(kLinkPrefix) && !isUtf8(argument);
    });
}

std::optional<std::string> findLink(const std::vector<std::string> &arguments) {
    for (const std::string &argument : arguments) {
        // Text that is not UTF-8 counts as empty, and empty text is not a link.
        if (isUtf8(argument) && argument.starts_with(kLinkPrefix)) return argument;
    }
    return std::nullopt;
}

} // namespace quillmark::host
