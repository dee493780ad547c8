#pragma once

#include <optional>
#include <string>

namespace quillmark {

// A signed-in session. `baseUrl` is the API the session belongs to; every authenticated
// request goes there, whatever the current setting.
struct AuthSession {
    std::string baseUrl;
    std::string axionAuthBaseUrl; // may be empty: then the session cannot be refreshed
    std::string token;
    std::optional<std::string> refreshToken;
    std::string userId;
    std::string email;

    bool operator==(const AuthSession &) const = default;
};

} // namespace quillmark
