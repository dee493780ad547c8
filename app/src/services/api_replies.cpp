/*
 * Turns the raw bytes of the service's replies into typed values. Every body goes through
 * decodeJson, which refuses nesting deeper than kMaxJsonDepth before parsing, replaces invalid
 * UTF-8 and lone surrogate escapes with U+FFFD, and turns parse failures into ReplyFormatError.
 * The field helpers then check each member's JSON type and report a mismatch as ReplyTypeError,
 * naming the found and expected types. The per-endpoint readers combine these; campaignsFromReply
 * skips items that fail, and existingChapterFromConflict parses with exceptions turned off.
 */
#include "services/api_replies.h"

#include <QString>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/display_text.h"
#include "core/logging.h"
#include "engine/errors.h"

namespace quillmark {

using json = nlohmann::ordered_json;

namespace {

// These names are the ones used in the ReplyTypeError messages: an array is "List<dynamic>", both
// integer kinds are "int".
std::string jsonTypeName(const json &value) {
    switch (value.type()) {
    case json::value_t::null:
        return "Null";
    case json::value_t::boolean:
        return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "int";
    case json::value_t::number_float:
        return "double";
    case json::value_t::string:
        return "String";
    case json::value_t::array:
        return "List<dynamic>";
    case json::value_t::object:
        return "Map<String, dynamic>";
    default:
        return "Object";
    }
}

[[noreturn]] void wrongType(const json &value, const std::string &expected,
                            const std::string &what) {
    // For a number found under "id" where a string is required, the message is "type 'int' is not
    // a subtype of type 'String' (id)".
    throw ReplyTypeError("type '" + jsonTypeName(value) + "' is not a subtype of type '" +
                         expected + "' (" + what + ")");
}

// Deeper than any reply of the service. Copying, printing or comparing a parsed value recurses
// once per level, so a reply nested 100 000 deep would overflow the stack.
constexpr int kMaxJsonDepth = 64;

// The deepest nesting of arrays and objects in JSON text (strings are skipped).
int nestingDepth(const QByteArray &text) {
    // Brackets are counted, not matched: "[}" still reports depth 1, and a stray closer only
    // lowers later counts.
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // A backslash skips the next byte, so an escaped quote \" does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // For [{"a":[1]}] the depth reaches 3.
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The UTF-16 unit of a \uXXXX escape starting at `at`, or -1.
int escapedUnit(const QByteArray &text, qsizetype at) {
    // An escape needs six bytes: backslash, 'u' and four hex digits; too few bytes left or any
    // non-hex digit gives -1.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    for (int k = 2; k < 6; ++k)
        if (!isHex(text[at + k])) return -1;
    // Four hex digits give 0 to 0xFFFF, so a valid escape never returns a negative value.
    return text.mid(at + 2, 4).toInt(nullptr, 16);
}

// One bad byte or a lone surrogate in one string would make the whole reply unreadable; both
// become U+FFFD instead, so the rest of the reply (the other campaigns) still counts.
QByteArray repairedText(const QByteArray &body) {
    QByteArray text = body;
    // The round trip through QString replaces invalid UTF-8 sequences with U+FFFD; a body that is
    // already valid comes back equal and is kept unchanged.
    if (QString::fromUtf8(text).toUtf8() != text) text = QString::fromUtf8(text).toUtf8();
    QByteArray out;
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inString) {
            // Outside strings every byte is copied as is; a quote starts a string.
            inString = c == '"';
            out += c;
            continue;
        }
        // The closing quote is copied by the next step like any other byte.
        if (c == '"') inString = false;
        if (c != '\\') {
            out += c;
            continue;
        }
        const int unit = escapedUnit(text, i);
        if (unit < 0) { // another escape: copied whole, so an escaped quote stays in the string
            out += text.mid(i, 2);
            ++i;
            continue;
        }
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        const int next = high ? escapedUnit(text, i + 6) : -1;
        if (high && next >= 0xDC00 && next <= 0xDFFF) {
            out += text.mid(i, 12);
            // Together with the loop's ++i this steps past all 12 bytes of the pair.
            i += 11;
        } else if (high || low) {
            // A high surrogate without a low one after it, or a lone low surrogate, becomes an
            // escaped U+FFFD; the unit that follows is handled on its own on the next pass.
            out += "\\uFFFD";
            i += 5;
        } else {
            out += text.mid(i, 6);
            i += 5;
        }
    }
    return out;
}

// An empty body (or one of blanks only) gives null.
json decodeJson(const QByteArray &body) {
    // Tested before depth and parsing, so a blank body reads as null and never as a format error.
    if (body.trimmed().isEmpty()) return nullptr;
    // Depth is measured on the raw body, before repair and parsing, so the parser is never given
    // nesting past the limit.
    if (nestingDepth(body) > kMaxJsonDepth) {
        throw ReplyFormatError("The reply is nested more than " + std::to_string(kMaxJsonDepth) +
                               " levels deep");
    }
    const QByteArray text = repairedText(body);
    // The warning is also logged when only a lone surrogate escape was replaced.
    if (text != body) qCWarning(lcHttp) << "a reply held text that is not UTF-8; read with U+FFFD";
    try {
        // Parsed as ordered_json, so members keep their order, which is the order the upload
        // headers come out in.
        return json::parse(text.constData(), text.constData() + text.size());
    } catch (const nlohmann::json::exception &e) {
        throw ReplyFormatError(std::string("The reply is not valid JSON: ") + e.what());
    }
}

// An empty reply counts as an empty object.
json objectReply(const QByteArray &body, const std::string &what) {
    json value = decodeJson(body);
    // An empty body becomes {}, so required members of it then fail with a TypeError naming type
    // 'Null'.
    if (value.is_null()) return json::object();
    if (!value.is_object()) wrongType(value, "Map<String, dynamic>", what);
    return value;
}

std::string requiredString(const json &object, const char *key) {
    const auto it = object.find(key);
    // A missing key is reported through a default json, so the message names type 'Null' and the
    // key.
    if (it == object.end()) wrongType(json(), "String", key);
    if (!it->is_string()) wrongType(*it, "String", key);
    return it->get<std::string>();
}

std::optional<std::string> optionalString(const json &object, const char *key) {
    const auto it = object.find(key);
    // Absent and null both give nullopt; only a present value that is not a string throws.
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) wrongType(*it, "String?", key);
    return it->get<std::string>();
}

// The text of a JSON value used as a header value ("used as strings").
std::string asText(const json &value) {
    if (value.is_string()) return value.get<std::string>();
    // JSON null reads as "null"; other kinds are dumped, so 5 gives "5" and true gives "true".
    if (value.is_null()) return "null";
    return value.dump();
}

bool isBlank(const std::string &text) {
    // Text of whitespace only counts as blank.
    return QString::fromStdString(text).trimmed().isEmpty();
}

} // namespace

AxionTokenResponse AxionTokenResponse::fromJson(const json &object) {
    const auto access = object.find("access_token");
    // An absent, non-string or empty access_token throws HttpException rather than a TypeError.
    if (access == object.end() || !access->is_string() || access->get<std::string>().empty()) {
        throw HttpException("Axion token response missing access_token");
    }
    return AxionTokenResponse{access->get<std::string>(), optionalString(object, "refresh_token")};
}

CampaignSummary QuillmarkApiClient::campaignFromJson(const json &object) {
    const auto name = object.find("name");
    // The fallback name stays when name is missing or null, or when plainDisplayText leaves it
    // blank.
    std::string text = "Untitled Campaign";
    if (name != object.end() && !name->is_null()) {
        if (!name->is_string()) wrongType(*name, "String?", "name");
        const std::string shown = plainDisplayText(name->get<std::string>());
        if (!isBlank(shown)) text = shown;
    }
    return CampaignSummary{requiredString(object, "id"), text};
}

AxionTokenResponse tokenFromReply(const QByteArray &body) {
    return AxionTokenResponse::fromJson(objectReply(body, "token reply"));
}

AuthSession sessionFromReply(const QByteArray &body, std::string apiBaseUrl,
                             std::string authBaseUrl, AxionTokenResponse token,
                             const std::optional<AuthSession> &fallback) {
    const json reply = objectReply(body, "session reply");

    // The user is looked for under an object "data" when present; a null data is treated as absent
    // and the top level is used.
    const json *holder = &reply;
    if (const auto data = reply.find("data"); data != reply.end()) {
        if (data->is_object()) {
            holder = &*data;
        } else if (!data->is_null()) {
            wrongType(*data, "Map<String, dynamic>?", "data");
        }
    }
    json user = json::object();
    if (const auto it = holder->find("user"); it != holder->end() && !it->is_null()) {
        if (!it->is_object()) wrongType(*it, "Map<String, dynamic>?", "user");
        user = *it;
    }
    // Each of id and email is filled from the fallback on its own: a reply with an id but no email
    // keeps that id and takes the fallback's email.
    std::optional<std::string> userId = optionalString(user, "id");
    std::optional<std::string> email = optionalString(user, "email");
    if (!userId && fallback) userId = fallback->userId;
    if (!email && fallback) email = fallback->email;
    // Without a fallback, both id and email must come from the reply.
    if (!userId || !email) throw HttpException("Quillmark session response did not include a user");

    // The refresh token of the new token wins; the fallback's is only used when the token has
    // none.
    std::optional<std::string> refreshToken = token.refreshToken;
    if (!refreshToken && fallback) refreshToken = fallback->refreshToken;
    return AuthSession{std::move(apiBaseUrl),        std::move(authBaseUrl),
                       std::move(token.accessToken), std::move(refreshToken),
                       std::move(*userId),           std::move(*email)};
}

std::vector<CampaignSummary> campaignsFromReply(const QByteArray &body) {
    json reply = decodeJson(body);
    // An empty body reads as an empty list.
    if (reply.is_null()) reply = json::array();
    if (!reply.is_array()) wrongType(reply, "List<dynamic>", "campaigns reply");
    std::vector<CampaignSummary> campaigns;
    for (const auto &item : reply) {
        // Items that are not objects are dropped without a warning, unlike campaigns that fail to
        // read.
        if (!item.is_object()) continue;
        // One broken campaign must not hide the others.
        try {
            campaigns.push_back(QuillmarkApiClient::campaignFromJson(item));
        } catch (const Error &e) {
            qCWarning(lcHttp) << "skipping a campaign the service sent:" << e.what();
        }
    }
    return campaigns;
}

ChapterStatusSnapshot chapterStatusFromReply(const QByteArray &body) {
    const json reply = objectReply(body, "chapter reply");
    // status falls back to kDefaultChapterStatus when missing or null; id is required.
    return ChapterStatusSnapshot{requiredString(reply, "id"),
                                 optionalString(reply, "status").value_or(kDefaultChapterStatus)};
}

FinalizedRecording createdChapterFromReply(const QByteArray &body) {
    const json reply = objectReply(body, "chapter reply");
    return FinalizedRecording{requiredString(reply, "id"),
                              optionalString(reply, "status").value_or(kDefaultChapterStatus)};
}

PresignedAudioUploadSession presignedUploadFromReply(const QByteArray &body) {
    const json reply = objectReply(body, "upload URL reply");
    PresignedAudioUploadSession upload{
        requiredString(reply, "uploadUrl"), requiredString(reply, "publicUrl"), {}};
    // Missing or null headers leave the list empty; header values of any JSON kind are kept as
    // their text through asText.
    if (const auto headers = reply.find("headers"); headers != reply.end() && !headers->is_null()) {
        if (!headers->is_object()) wrongType(*headers, "Map<String, dynamic>?", "headers");
        for (const auto &[name, value] : headers->items())
            upload.headers.emplace_back(name, asText(value));
    }
    return upload;
}

std::optional<std::string> existingChapterFromConflict(const std::string &body) {
    // The depth check comes first so that deeply nested text never reaches the parser.
    if (nestingDepth(QByteArray::fromStdString(body)) > kMaxJsonDepth) return std::nullopt;
    // With exceptions turned off, text that is not JSON gives a discarded value, which the
    // is_object test below rejects.
    const json reply = json::parse(body, nullptr, false);
    // chapterId must be a string; a numeric id gives nullopt.
    if (!reply.is_object() || !reply.contains("chapterId") || !reply["chapterId"].is_string())
        return std::nullopt;
    return reply["chapterId"].get<std::string>();
}

} // namespace quillmark
