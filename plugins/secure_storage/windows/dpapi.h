#pragma once

// The user's data protection (DPAPI) for the session fallback file: sealed bytes open only for
// the same Windows user (on any machine where the profile's keys are available), never for
// other users of the computer.

#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmark::plugins {

class DataProtectionError : public std::runtime_error {
public:
    DataProtectionError(const std::string &what, unsigned long errorCode);
    // The Win32 error code of the failed call.
    unsigned long errorCode() const noexcept { return errorCode_; }

private:
    unsigned long errorCode_;
};

// Seals `plain` for the current user; never shows UI (fails instead).
std::string protectForCurrentUser(std::string_view plain);
// Opens data sealed by protectForCurrentUser; throws DataProtectionError when it cannot (not
// sealed, damaged, or sealed for someone else).
std::string unprotectForCurrentUser(std::string_view sealed);

// Whether stored bytes are unsealed JSON text, as an older version wrote the session file: the
// first byte that is not JSON whitespace is '{'. A sealed blob starts with its version number
// (01 00 00 00), so it is never mistaken for JSON.
bool isPlainJson(std::string_view stored) noexcept;
// The session file's content as plain text: plain JSON as it is, anything else unsealed.
std::string unprotectStoredForCurrentUser(std::string_view stored);

} // namespace quillmark::plugins
