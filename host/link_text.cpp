#include "host/link_text.h"

#include <algorithm>

#include "host/capture/app_sources.h"

namespace quillmark::host {

// The capture code checks the texts that come over its channel the same way.
bool isUtf8(std::string_view text) { return capture::isValidUtf8(text); }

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
