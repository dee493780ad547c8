#pragma once

#include <string>

namespace quillmark {

// The three service addresses. Built-in defaults come from the build (CMake cache variables);
// QUILLMARK_WEB_APP_BASE_URL, QUILLMARK_API_BASE_URL and QUILLMARK_AUTH_BASE_URL override them,
// e.g. to point the app at the local dev server. Trailing slashes are dropped.
std::string defaultWebAppBaseUrl();
std::string defaultApiBaseUrl();
std::string defaultAuthBaseUrl();

// How long a request may go without a byte moving (or without connecting) before it counts as
// timed out: a stalled connection must not hold an upload for good, while a slow but moving
// transfer is never cut. 60 s; QUILLMARK_HTTP_STALL_TIMEOUT_MS overrides it (tests).
int httpStallTimeoutMs();

inline constexpr const char *kOAuthClientId = "quillmark-recorder";
inline constexpr const char *kOAuthRedirectUri = "quillmark-recorder://auth/callback";

} // namespace quillmark
