#pragma once

// What a launch carries for the running window, and the hand-over message's constants: shared
// by the Linux hand-over (local socket) and the Windows one (WM_COPYDATA). No toolkit here, so
// the Windows layer uses it as it is.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::host {

inline constexpr const char *kSingleInstanceName = "QuillmarkRecorderSingleInstance";
inline constexpr const char *kLinkPrefix = "quillmark-recorder://";
inline constexpr std::uint32_t kForwardTag = 0x514D524C;
inline constexpr int kForwardAttempts = 20;
inline constexpr std::chrono::milliseconds kForwardInterval{50};
// A link longer than this is refused rather than buffered.
inline constexpr std::uint32_t kMaxForwardedBytes = 64 * 1024;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(std::string_view text);

// Whether `text` is a link the running window takes: it begins with kLinkPrefix and is UTF-8.
bool isLink(const std::string &text);

// Whether an argument begins with the link's scheme but is not valid UTF-8 (so findLink skips it).
bool hasMalformedLink(const std::vector<std::string> &arguments);

// The first argument that begins exactly with kLinkPrefix; no later argument is looked at.
// An argument that is not valid UTF-8 counts as empty (it could not be delivered as text).
std::optional<std::string> findLink(const std::vector<std::string> &arguments);

} // namespace quillmark::host
