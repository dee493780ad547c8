#pragma once

// UTF-16 (the system's text) to UTF-8 (everything above it) and back, strictly: text that is
// not well formed converts to nothing rather than to replacement characters.

#include <optional>
#include <string>
#include <string_view>

namespace quillmark::capture::windows_audio {

// Empty when `text` holds an unpaired surrogate.
std::string utf8FromUtf16(std::wstring_view text);

// None when `text` is not valid UTF-8.
std::optional<std::wstring> utf16FromUtf8(std::string_view text);

} // namespace quillmark::capture::windows_audio
