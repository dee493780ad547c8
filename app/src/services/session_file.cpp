/*
 * Converts an AuthSession to and from the compact JSON text of the session fallback file. Reading
 * parses the bytes, requires a top-level object and pulls six members through the member helper. A
 * missing required member gives nullopt, a wrongly typed one throws TypeError, and unparsable text
 * throws FormatError. Writing builds an ordered object with the same keys, so the text reads back
 * to an equal session.
 */
#include "services/session_file.h"

#include <nlohmann/json.hpp>

#include "engine/errors.h"

namespace quillmark {

using json = nlohmann::ordered_json;

namespace {

// Absent and JSON null both give nullopt, so an omitted refreshToken and a null one read the same.
// Any other non-string throws, naming the JSON type and the key: a number under "token" gives type
// 'number'.
std::optional<std::string> member(const json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        throw TypeError(std::string("type '") + it->type_name() +
                        "' is not a subtype of type 'String?' (" + key + ")");
    }
    return it->get<std::string>();
}

} // namespace

std::optional<AuthSession> sessionFromFileText(const QByteArray &text) {
    json object;
    try {
        // Library parse exceptions become FormatError, so callers handle a single error type for
        // text that is not JSON.
        object = json::parse(text.constData(), text.constData() + text.size());
    } catch (const json::exception &e) {
        throw FormatError(std::string("The session file is not JSON: ") + e.what());
    }
    if (!object.is_object()) {
        throw TypeError(std::string("type '") + object.type_name() +
                        "' is not a subtype of type 'Map<String, dynamic>' (session file)");
    }
    const auto baseUrl = member(object, "baseUrl");
    const auto authBaseUrl = member(object, "axionAuthBaseUrl");
    const auto token = member(object, "token");
    const auto refreshToken = member(object, "refreshToken");
    const auto userId = member(object, "userId");
    const auto email = member(object, "email");
    // Only the auth base URL and the refresh token may be missing. An object lacking email, for
    // example, reads as nullopt and does not throw.
    if (!baseUrl || !token || !userId || !email) return std::nullopt;
    // A missing auth base URL becomes an empty string, so writing this session back stores ""
    // rather than leaving the key out.
    return AuthSession{*baseUrl, authBaseUrl.value_or(""), *token, refreshToken, *userId, *email};
}

std::string sessionFileText(const AuthSession &session) {
    json object = json::object();
    object["baseUrl"] = session.baseUrl;
    object["axionAuthBaseUrl"] = session.axionAuthBaseUrl;
    object["token"] = session.token;
    // Written only when present, because an absent member reads back as nullopt and keeps the
    // round trip exact.
    if (session.refreshToken) object["refreshToken"] = *session.refreshToken;
    object["userId"] = session.userId;
    object["email"] = session.email;
    return object.dump();
}

} // namespace quillmark
