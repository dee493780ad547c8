#pragma once

// Instants are UTC with microsecond precision. QDateTime stops at milliseconds, so nothing
// that is stored or sent goes through it.

#include <chrono>
#include <string>
#include <string_view>

namespace quillmark {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// "2026-01-05T09:30:00.250Z", or "2026-01-05T09:30:00.250117Z" when the microseconds are not
// zero. Years outside 0000..9999 are written with a sign and six digits.
std::string formatIso8601(Timestamp t);

// Reads an ISO-8601 date-time: "YYYY-MM-DD", then "T" or a space, then "HH:MM:SS" with an
// optional fraction of 1 to 6 digits ("." or ","), then "Z", an offset (+HH:MM, +HHMM, +HH)
// or nothing, which means local time. Anything else throws FormatError.
Timestamp parseIso8601(std::string_view text);

// Milliseconds since the Unix epoch, rounded towards negative infinity.
std::int64_t toEpochMilliseconds(Timestamp t);
Timestamp fromEpochMilliseconds(std::int64_t ms);

} // namespace quillmark
