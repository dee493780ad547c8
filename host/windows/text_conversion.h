#pragma once

// The one conversion between Windows text (UTF-16) and ours (UTF-8), for all Windows code.
// Strict both ways: text that is not well formed gives nullopt, never a guess with replacement
// characters, so that two different names cannot become one (a credential, a device id) and a
// broken link is refused rather than changed. A NUL inside the text is kept: it is a character
// like any other, and callers that cannot store one refuse it themselves.

#include <optional>
#include <string>
#include <string_view>

namespace quillmark::host::windows {

// nullopt when `text` holds an unpaired surrogate.
std::optional<std::string> toUtf8(std::wstring_view text);

// nullopt when `text` is not UTF-8: a sequence cut short or without its lead byte, an overlong
// form, an encoded surrogate, or a code point beyond U+10FFFF.
std::optional<std::wstring> toUtf16(std::string_view text);

} // namespace quillmark::host::windows
