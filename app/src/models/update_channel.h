#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmark {

enum class UpdateChannel { stable, beta };

// "stable" / "beta": the form used in the settings file, the updater channel and diagnostics.
std::string updateChannelToWire(UpdateChannel channel);

// Case-insensitive "beta" gives beta; any other text, and no text, gives stable.
UpdateChannel updateChannelFromWire(std::optional<std::string_view> text);

} // namespace quillmark
