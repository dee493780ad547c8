#pragma once

// The desktop apps whose audio can be recorded, and the rules for the texts that name them
// and the paths that come over the recorder channel.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::capture {

// One capturable process.
struct AppSourceEntry {
    std::uint32_t processId = 0;
    // What the user sees; UTF-8.
    std::string displayName;
    // The process's executable file name, may be empty; UTF-8.
    std::string executableName;
    // It plays to the system's default output now (a stream there that is not paused): the
    // app the user most likely means.
    bool playing = false;

    friend bool operator==(const AppSourceEntry &, const AppSourceEntry &) = default;
};

// The apps that play now first, then by display name, ignoring the case of ASCII letters (as a
// C-locale case-insensitive comparison does); equal names keep no particular order.
void sortSources(std::vector<AppSourceEntry> &entries);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// A process id in decimal as the C library's unsigned-long conversion reads it where that
// type has 32 bits: leading white space and one sign are accepted, a value that overflows
// reads as 0xFFFFFFFF, and a minus sign negates modulo 2^32. Valid only when the whole text
// is consumed and the value is not 0.
std::optional<std::uint32_t> parseSourceId(std::string_view text);

// The path named by UTF-8 text; empty when the text is not valid UTF-8 (creating the file
// then fails).
std::filesystem::path pathFromUtf8(const std::string &text);

} // namespace quillmark::capture
