#include "services/quillmark_api_client.h"

#include "core/http_errors.h"

#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <memory>

#include "core/app_config.h"
#include "core/logging.h"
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

// An empty reply counts as an empty object.
json objectReply(const HttpResponse &response, const std::string &what) {
    json value = HttpClient::decodeJson(response.body);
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

HttpClient *authorizedClient(std::unique_ptr<HttpClient> &holder, const AuthSession &session,
                             const std::optional<std::string> &campaignId) {
    HeaderList headers{{"Authorization", "Bearer " + session.token},
                       {"Content-Type", "application/json"}};
    if (campaignId) headers.emplace_back("x-campaign-id", *campaignId);
    holder = std::make_unique<HttpClient>(session.baseUrl, std::move(headers));
    return holder.get();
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

QuillmarkApiClient::QuillmarkApiClient()
    : QuillmarkApiClient(defaultApiBaseUrl(), defaultAuthBaseUrl()) {}

QuillmarkApiClient::QuillmarkApiClient(std::string apiBaseUrl, std::string authBaseUrl)
    : apiBaseUrl_(std::move(apiBaseUrl)), authBaseUrl_(std::move(authBaseUrl)) {}

QCoro::Task<AxionTokenResponse> QuillmarkApiClient::exchangeAxionToken(std::string authBaseUrl,
                                                                       HeaderList fields) {
    HttpClient client(authBaseUrl);
    auto request = client.postForm("/oauth/token", std::move(fields));
    const HttpResponse response = co_await std::move(request);
    co_return AxionTokenResponse::fromJson(objectReply(response, "token reply"));
}

QCoro::Task<AuthSession>
QuillmarkApiClient::buildSessionFromQuillmark(std::string apiBaseUrl, std::string authBaseUrl,
                                              AxionTokenResponse token,
                                              std::optional<AuthSession> fallback) {
    HttpClient client(apiBaseUrl, {{"Authorization", "Bearer " + token.accessToken}});
    auto request = client.get("/api/auth/session");
    const HttpResponse response = co_await std::move(request);
    const json reply = objectReply(response, "session reply");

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
    co_return AuthSession{apiBaseUrl,   authBaseUrl, token.accessToken,
                          refreshToken, *userId,     *email};
}

QCoro::Task<AuthSession>
QuillmarkApiClient::exchangeAxionAuthorizationCode(std::string code,
                                                   std::string codeVerifier) const {
    auto exchange = exchangeAxionToken(authBaseUrl_, {{"grant_type", "authorization_code"},
                                                      {"client_id", kOAuthClientId},
                                                      {"redirect_uri", kOAuthRedirectUri},
                                                      {"code", code},
                                                      {"code_verifier", codeVerifier}});
    AxionTokenResponse token = co_await std::move(exchange);
    auto session =
        buildSessionFromQuillmark(apiBaseUrl_, authBaseUrl_, std::move(token), std::nullopt);
    co_return co_await std::move(session);
}

QCoro::Task<AuthSession> QuillmarkApiClient::refreshAxionSession(AuthSession session) const {
    if (!session.refreshToken || session.refreshToken->empty()) {
        throw HttpException("No Axion refresh token is available");
    }
    auto exchange =
        exchangeAxionToken(session.axionAuthBaseUrl, {{"grant_type", "refresh_token"},
                                                      {"client_id", kOAuthClientId},
                                                      {"refresh_token", *session.refreshToken}});
    AxionTokenResponse token = co_await std::move(exchange);
    auto refreshed = buildSessionFromQuillmark(session.baseUrl, session.axionAuthBaseUrl,
                                               std::move(token), session);
    co_return co_await std::move(refreshed);
}

QCoro::Task<std::vector<CampaignSummary>>
QuillmarkApiClient::fetchCampaigns(AuthSession session) const {
    std::unique_ptr<HttpClient> holder;
    auto request = authorizedClient(holder, session, std::nullopt)->get("/campaigns");
    const HttpResponse response = co_await std::move(request);
    json reply = HttpClient::decodeJson(response.body);
    if (reply.is_null()) reply = json::array();
    if (!reply.is_array()) wrongType(reply, "List<dynamic>", "campaigns reply");
    std::vector<CampaignSummary> campaigns;
    for (const auto &item : reply) {
        if (item.is_object()) campaigns.push_back(campaignFromJson(item));
    }
    co_return campaigns;
}

QCoro::Task<ChapterStatusSnapshot> QuillmarkApiClient::getChapter(std::string campaignId,
                                                                  std::string chapterId,
                                                                  AuthSession session) const {
    std::unique_ptr<HttpClient> holder;
    // Encoded so that an id can never step into another path or add a query.
    const std::string path =
        "/chapters/" + QUrl::toPercentEncoding(QString::fromStdString(chapterId)).toStdString();
    auto request = authorizedClient(holder, session, campaignId)->get(path);
    const HttpResponse response = co_await std::move(request);
    const json reply = objectReply(response, "chapter reply");
    co_return ChapterStatusSnapshot{
        requiredString(reply, "id"),
        optionalString(reply, "status").value_or(kDefaultChapterStatus)};
}

QCoro::Task<PresignedAudioUploadSession>
QuillmarkApiClient::createPresignedAudioUpload(std::string campaignId, std::string fileName,
                                               qint64 fileSize, AuthSession session) const {
    std::unique_ptr<HttpClient> holder;
    json body = json::object();
    body["fileName"] = fileName;
    body["mimeType"] = "audio/mp4";
    body["fileSize"] = fileSize;
    auto request = authorizedClient(holder, session, campaignId)
                       ->postJson("/chapters/upload-url", std::move(body));
    const HttpResponse response = co_await std::move(request);
    const json reply = objectReply(response, "upload URL reply");
    PresignedAudioUploadSession upload{
        requiredString(reply, "uploadUrl"), requiredString(reply, "publicUrl"), {}};
    if (const auto headers = reply.find("headers"); headers != reply.end() && !headers->is_null()) {
        if (!headers->is_object()) wrongType(*headers, "Map<String, dynamic>?", "headers");
        for (const auto &[name, value] : headers->items())
            upload.headers.emplace_back(name, asText(value));
    }
    co_return upload;
}

QCoro::Task<> QuillmarkApiClient::uploadFileToPresignedUrl(QString filePath, HeaderList headers,
                                                           std::string uploadUrl,
                                                           ProgressCallback progress) const {
    const QFileInfo info(filePath);
    if (!info.isFile()) throw FileSystemError("Cannot find file", filePath.toStdString(), ENOENT);
    HeaderList sent;
    for (auto &[name, value] : headers) {
        const QByteArray lower = QByteArray::fromStdString(name).toLower();
        if (lower == "content-length") continue; // set below from the file itself
        if (lower == "authorization") {
            qCWarning(lcHttp) << "dropping an Authorization header meant for the storage service";
            continue;
        }
        sent.emplace_back(std::move(name), std::move(value));
    }
    sent.emplace_back("Content-Length", std::to_string(info.size()));
    HttpClient client;
    auto request = client.putFile(uploadUrl, filePath, std::move(sent), std::move(progress));
    co_await std::move(request);
}

QCoro::Task<FinalizedRecording>
QuillmarkApiClient::createChapterFromUploadedAudio(std::string publicUrl, std::string campaignId,
                                                   std::string fileName, AuthSession session,
                                                   std::string idempotencyKey) const {
    std::unique_ptr<HttpClient> holder;
    json body = json::object();
    body["audioUrl"] = publicUrl;
    body["fileName"] = fileName;
    body["mimeType"] = "audio/mp4";
    HeaderList headers;
    if (!idempotencyKey.empty()) headers.emplace_back("Idempotency-Key", idempotencyKey);
    HttpResponse response;
    std::optional<std::string> existing;
    try {
        auto request = authorizedClient(holder, session, campaignId)
                           ->postJson("/chapters", std::move(body), std::move(headers));
        response = co_await std::move(request);
    } catch (const HttpRequestError &e) {
        // Our object is a chapter already (an earlier attempt's answer was lost): that one.
        if (e.statusCode() != 409) throw;
        const json reply = json::parse(e.body(), nullptr, false);
        if (!reply.is_object() || !reply.contains("chapterId") || !reply["chapterId"].is_string()) throw;
        existing = reply["chapterId"].get<std::string>();
    }
    if (existing) co_return FinalizedRecording{*existing, kDefaultChapterStatus};
    const json reply = objectReply(response, "chapter reply");
    co_return FinalizedRecording{requiredString(reply, "id"),
                                 optionalString(reply, "status").value_or(kDefaultChapterStatus)};
}

QCoro::Task<> QuillmarkApiClient::sendTelemetry(DirectUploadTelemetry report, AuthSession session) {
    std::unique_ptr<HttpClient> holder;
    json body = json::object();
    body["stage"] = report.stage;
    body["status"] = report.status;
    body["fileName"] = report.fileName;
    body["mimeType"] = "audio/mp4";
    body["fileSize"] = report.fileSize;
    body["uploadDurationMs"] = report.uploadDurationMs;
    if (report.errorCategory) body["errorCategory"] = *report.errorCategory;
    if (report.statusCode) body["statusCode"] = *report.statusCode;
    if (report.clientMessage) body["clientMessage"] = *report.clientMessage;
    auto request = authorizedClient(holder, session, report.campaignId)
                       ->postJson("/chapters/upload-telemetry", std::move(body));
    co_await std::move(request);
}

QCoro::Task<> QuillmarkApiClient::recordDirectUploadTelemetry(DirectUploadTelemetry report,
                                                              AuthSession session) const {
    try {
        auto send = sendTelemetry(std::move(report), std::move(session));
        co_await std::move(send);
    } catch (const std::exception &e) {
        qCDebug(lcUpload) << "upload telemetry not delivered:" << e.what();
    }
}

} // namespace quillmark
