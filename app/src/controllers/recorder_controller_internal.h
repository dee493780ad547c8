#pragma once
// Small readers shared by the controller's source files.

#include <QPointer>

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/value.h"

namespace quillmark::controller_detail {

// Absent or null: nullopt. An integer as it is, a fractional number truncated; any other kind
// is a TypeError.
std::optional<std::int64_t> optionalInt(const ValueMap &map, const char *key);
std::int64_t requiredInt(const ValueMap &map, const char *key);
std::optional<double> optionalNumber(const ValueMap &map, const char *key);
// Absent or null: nullopt; text as it is; any other kind is a TypeError.
std::optional<std::string> optionalText(const ValueMap &map, const char *key);
const std::string &requiredText(const ValueMap &map, const char *key);
// A payload value as it goes into the diagnostics log.
nlohmann::ordered_json jsonOf(const Value *value);
// An HTTP 401 or 403 from the backend or the sign-in service (not from a storage URL).
bool isAuthRejection(std::exception_ptr error);
// The sign-in service refusing a refresh token (400 invalid_grant, 401, 403). A 429 or 5xx is
// the service being busy or down, not a verdict on the session.
bool isTokenRefusal(std::exception_ptr error);
// No answer, or one that says to try again later (408, 429, 5xx).
bool isWorthRetrying(std::exception_ptr error);
// A 4xx answer: the server refused the request as such (a retry would be refused too).
bool isRefusal(std::exception_ptr error);

} // namespace quillmark::controller_detail
