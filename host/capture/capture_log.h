#pragma once

// The capture code's messages. It runs without the toolkit (the Windows layer and the
// command-line probe are plain C++), so it logs through this small function: to stderr as
// "quillmark.capture: <text>" unless the host routes it to its own log.

#include <functional>
#include <sstream>
#include <string>

namespace quillmark::capture {

enum class LogLevel { Info, Warning };

using LogSink = std::function<void(LogLevel, const std::string &)>;

// Replaces where messages go; an empty sink restores stderr. Call before capturing starts.
void setLogSink(LogSink sink);

void logMessage(LogLevel level, const std::string &text);

// The parts joined by single spaces.
template <typename... Parts>
std::string joinLogParts(const Parts &...parts) {
    std::ostringstream text;
    bool first = true;
    ((text << (first ? "" : " ") << parts, first = false), ...);
    return text.str();
}

template <typename... Parts>
void logInfo(const Parts &...parts) {
    logMessage(LogLevel::Info, joinLogParts(parts...));
}

template <typename... Parts>
void logWarning(const Parts &...parts) {
    logMessage(LogLevel::Warning, joinLogParts(parts...));
}

} // namespace quillmark::capture
