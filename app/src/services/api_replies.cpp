#include "services/api_replies.h"

#include <QString>

#include <nlohmann/json.hpp>

#include "engine/errors.h"

namespace quillmark {

using json = nlohmann::ordered_json;

namespace {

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
    throw TypeError("type '" + jsonTypeName(value) + "' is not a subtype of type '" + expected +
                    "' (" + what + ")");
}

// An empty body (or one of blanks only) gives null.
json decodeJson(const QByteArray &body) {
    if (body.trimmed().isEmpty()) return nullptr;
    try {
        return json::parse(body.constData(), body.constData() + body.size());
    } catch (const nlohmann::json::exception &e) {
        throw FormatError(std::string("The reply is not valid JSON: ") + e.what());
    }
}

// An empty reply counts as an empty object.
json objectReply(const QByteArray &body, const std::string &what) {
    json value = decodeJson(body);
    if (value.is_null()) return json::object();
    if (!value.is_object()) wrongType(value, "Map<String, dynamic>", what);
    return value;
}

std::string requiredString(const json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end()) wrongType(json(), "String", key);
    if (!it->is_string()) wrongType(*it, "String", key);
    return it->get<std::string>();
}

std::optional<std::string> optionalString(const json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) wrongType(*it, "String?", key);
    return it->get<std::string>();
}

// The text of a JSON value used as a header value ("used as strings").
std::string asText(const json &value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "null";
    return value.dump();
}

bool isBlank(const std::string &text) {
    return QString::fromStdString(text).trimmed().isEmpty();
}

} // namespace

AxionTokenResponse AxionTokenResponse::fromJson(const json &object) {
    const auto access = object.find("access_token");
    if (access == object.end() || !access->is_string() || access->get<std::string>().empty()) {
        throw HttpException("Axion token response missing access_token");
    }
    return AxionTokenResponse{access->get<std::string>(), optionalString(object, "refresh_token")};
}

CampaignSummary QuillmarkApiClient::campaignFromJson(const json &object) {
    const auto name = object.find("name");
    std::string text = "Untitled Campaign";
    if (name != object.end() && !name->is_null()) {
        if (!name->is_string()) wrongType(*name, "String?", "name");
        if (!isBlank(name->get<std::string>())) text = name->get<std::string>();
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
    std::optional<std::string> userId = optionalString(user, "id");
    std::optional<std::string> email = optionalString(user, "email");
    if (!userId && fallback) userId = fallback->userId;
    if (!email && fallback) email = fallback->email;
    if (!userId || !email) throw HttpException("Quillmark session response did not include a user");

    std::optional<std::string> refreshToken = token.refreshToken;
    if (!refreshToken && fallback) refreshToken = fallback->refreshToken;
    return AuthSession{std::move(apiBaseUrl),        std::move(authBaseUrl),
                       std::move(token.accessToken), std::move(refreshToken),
                       std::move(*userId),           std::move(*email)};
}

std::vector<CampaignSummary> campaignsFromReply(const QByteArray &body) {
    json reply = decodeJson(body);
    if (reply.is_null()) reply = json::array();
    if (!reply.is_array()) wrongType(reply, "List<dynamic>", "campaigns reply");
    std::vector<CampaignSummary> campaigns;
    for (const auto &item : reply) {
        if (item.is_object()) campaigns.push_back(QuillmarkApiClient::campaignFromJson(item));
    }
    return campaigns;
}

ChapterStatusSnapshot chapterStatusFromReply(const QByteArray &body) {
    const json reply = objectReply(body, "chapter reply");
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
    if (const auto headers = reply.find("headers"); headers != reply.end() && !headers->is_null()) {
        if (!headers->is_object()) wrongType(*headers, "Map<String, dynamic>?", "headers");
        for (const auto &[name, value] : headers->items())
            upload.headers.emplace_back(name, asText(value));
    }
    return upload;
}

std::optional<std::string> existingChapterFromConflict(const std::string &body) {
    const json reply = json::parse(body, nullptr, false);
    if (!reply.is_object() || !reply.contains("chapterId") || !reply["chapterId"].is_string())
        return std::nullopt;
    return reply["chapterId"].get<std::string>();
}

} // namespace quillmark
