/*
 * Wraps the sign-in service and the backend API as coroutines that each build a fresh HttpClient,
 * send one request and turn the reply body into a model through the parsers in api_replies.
 * Signing in takes two steps: a form POST to the token endpoint gets an AxionTokenResponse, then
 * that access token reads the session from the API. Campaign-scoped calls add the campaign header
 * through `authorizedClient`. The audio upload is a PUT straight to a presigned URL with no bearer
 * token. Two failures are turned into results: a 409 that names an existing chapter, and any
 * telemetry failure, which is only logged.
 */
#include "services/quillmark_api_client.h"
#include "services/api_replies.h"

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

// Builds a client that carries the session's bearer token and the JSON content type, and stores it
// in `holder`. Because `holder` is a local of the calling coroutine, the client stays alive while
// that coroutine awaits the request made from it. The returned pointer is valid only as long as
// `holder` is.
HttpClient *authorizedClient(std::unique_ptr<HttpClient> &holder, const AuthSession &session,
                             const std::optional<std::string> &campaignId) {
    HeaderList headers{{"Authorization", "Bearer " + session.token},
                       {"Content-Type", "application/json"}};
    // Only campaign-scoped calls pass an id; `fetchCampaigns` passes nullopt, so it sends no
    // x-campaign-id header.
    if (campaignId) headers.emplace_back("x-campaign-id", *campaignId);
    holder = std::make_unique<HttpClient>(session.baseUrl, std::move(headers));
    return holder.get();
}

} // namespace

// Delegates to the two-URL constructor with the configured default API and auth base URLs.
QuillmarkApiClient::QuillmarkApiClient()
    : QuillmarkApiClient(defaultApiBaseUrl(), defaultAuthBaseUrl()) {}

QuillmarkApiClient::QuillmarkApiClient(std::string apiBaseUrl, std::string authBaseUrl)
    : apiBaseUrl_(std::move(apiBaseUrl)), authBaseUrl_(std::move(authBaseUrl)) {}

// Static and stateless: the fields are posted as a form to "/oauth/token" under the given auth
// base URL, with no bearer header, and the reply body becomes the token through `tokenFromReply`.
QCoro::Task<AxionTokenResponse> QuillmarkApiClient::exchangeAxionToken(std::string authBaseUrl,
                                                                       HeaderList fields) {
    HttpClient client(authBaseUrl);
    auto request = client.postForm("/oauth/token", std::move(fields));
    const HttpResponse response = co_await std::move(request);
    co_return tokenFromReply(response.body);
}

// Second sign-in step: the new access token reads "/api/auth/session" from the API. `fallback`
// goes to `sessionFromReply` unchanged; refresh passes the old session and a first sign-in passes
// none.
QCoro::Task<AuthSession>
QuillmarkApiClient::buildSessionFromQuillmark(std::string apiBaseUrl, std::string authBaseUrl,
                                              AxionTokenResponse token,
                                              std::optional<AuthSession> fallback) {
    HttpClient client(apiBaseUrl, {{"Authorization", "Bearer " + token.accessToken}});
    auto request = client.get("/api/auth/session");
    const HttpResponse response = co_await std::move(request);
    co_return sessionFromReply(response.body, std::move(apiBaseUrl), std::move(authBaseUrl), std::move(token),
                               fallback);
}

QCoro::Task<AuthSession>
QuillmarkApiClient::exchangeAxionAuthorizationCode(std::string code,
                                                   std::string codeVerifier) const {
    // Authorization-code grant: the fixed client id and redirect URI go with the code and the PKCE
    // verifier that was made when sign-in started.
    auto exchange = exchangeAxionToken(authBaseUrl_, {{"grant_type", "authorization_code"},
                                                      {"client_id", kOAuthClientId},
                                                      {"redirect_uri", kOAuthRedirectUri},
                                                      {"code", code},
                                                      {"code_verifier", codeVerifier}});
    AxionTokenResponse token = co_await std::move(exchange);
    // No fallback session exists on a first sign-in, so nullopt is passed.
    auto session =
        buildSessionFromQuillmark(apiBaseUrl_, authBaseUrl_, std::move(token), std::nullopt);
    co_return co_await std::move(session);
}

QCoro::Task<AuthSession> QuillmarkApiClient::refreshAxionSession(AuthSession session) const {
    // A missing or empty refresh token fails here, before any network call is made.
    if (!session.refreshToken || session.refreshToken->empty()) {
        throw HttpException("No Axion refresh token is available");
    }
    auto exchange =
        exchangeAxionToken(session.axionAuthBaseUrl, {{"grant_type", "refresh_token"},
                                                      {"client_id", kOAuthClientId},
                                                      {"refresh_token", *session.refreshToken}});
    AxionTokenResponse token = co_await std::move(exchange);
    // The old session is passed as the fallback, together with its own API base URL.
    auto refreshed = buildSessionFromQuillmark(session.baseUrl, session.axionAuthBaseUrl,
                                               std::move(token), session);
    co_return co_await std::move(refreshed);
}

QCoro::Task<std::vector<CampaignSummary>>
QuillmarkApiClient::fetchCampaigns(AuthSession session) const {
    std::unique_ptr<HttpClient> holder;
    // The campaign list is not tied to one campaign, so no campaign header is sent.
    auto request = authorizedClient(holder, session, std::nullopt)->get("/campaigns");
    const HttpResponse response = co_await std::move(request);
    co_return campaignsFromReply(response.body);
}

QCoro::Task<ChapterStatusSnapshot> QuillmarkApiClient::getChapter(std::string campaignId,
                                                                  std::string chapterId,
                                                                  AuthSession session) const {
    std::unique_ptr<HttpClient> holder;
    // Encoded so that an id can never step into another path or add a query.
    const std::string path =
        "/chapters/" + QUrl::toPercentEncoding(QString::fromStdString(chapterId)).toStdString();
    // Example: the chapter id "a/b?x" becomes the path "/chapters/a%2Fb%3Fx". The campaign id
    // travels only in the x-campaign-id header.
    auto request = authorizedClient(holder, session, campaignId)->get(path);
    const HttpResponse response = co_await std::move(request);
    co_return chapterStatusFromReply(response.body);
}

QCoro::Task<PresignedAudioUploadSession>
QuillmarkApiClient::createPresignedAudioUpload(std::string campaignId, std::string fileName,
                                               qint64 fileSize, AuthSession session) const {
    std::unique_ptr<HttpClient> holder;
    // Asks the API for a one-time upload URL; the MIME type is fixed to match the assembled .m4a
    // file, and the size is the byte count that will be PUT.
    json body = json::object();
    body["fileName"] = fileName;
    body["mimeType"] = "audio/mp4";
    body["fileSize"] = fileSize;
    auto request = authorizedClient(holder, session, campaignId)
                       ->postJson("/chapters/upload-url", std::move(body));
    const HttpResponse response = co_await std::move(request);
    co_return presignedUploadFromReply(response.body);
}

QCoro::Task<> QuillmarkApiClient::uploadFileToPresignedUrl(QString filePath, HeaderList headers,
                                                           std::string uploadUrl,
                                                           ProgressCallback progress) const {
    const QFileInfo info(filePath);
    // Checked before any request, so a missing file throws FileSystemError with ENOENT instead of
    // starting a PUT.
    if (!info.isFile()) throw FileSystemError("Cannot find file", filePath.toStdString(), ENOENT);
    HeaderList sent;
    // Copies the presigned headers and compares names in lower case, so "CONTENT-LENGTH" or
    // "authorization" are dropped just as the lower-case forms are. Each kept header is moved out
    // of `headers`.
    for (auto &[name, value] : headers) {
        const QByteArray lower = QByteArray::fromStdString(name).toLower();
        if (lower == "content-length") continue; // set below from the file itself
        if (lower == "authorization") {
            qCWarning(lcHttp) << "dropping an Authorization header meant for the storage service";
            continue;
        }
        sent.emplace_back(std::move(name), std::move(value));
    }
    // The length always comes from the file on disk. Example: a 1048576-byte file sends
    // "Content-Length: 1048576" whatever the API supplied.
    sent.emplace_back("Content-Length", std::to_string(info.size()));
    // A client with no base URL and no default headers: `uploadUrl` is used as it stands and
    // carries no bearer token.
    HttpClient client;
    std::optional<StorageRequestError> failure;
    // An HttpRequestError from the PUT is caught, stored, and rethrown as a StorageRequestError
    // built from it, so a storage failure differs by type from an API failure. Other exceptions
    // pass through unchanged.
    try {
        auto request = client.putFile(uploadUrl, filePath, std::move(sent), std::move(progress));
        co_await std::move(request);
    } catch (const HttpRequestError &e) {
        failure.emplace(e);
    }
    if (failure) throw *failure;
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
    // An empty key sends no Idempotency-Key header.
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
        existing = existingChapterFromConflict(e.body());
        if (!existing) throw;
    }
    // The conflict body yields only the id, so the status is set to kDefaultChapterStatus
    // ("TRANSCRIBING").
    if (existing) co_return FinalizedRecording{*existing, kDefaultChapterStatus};
    co_return createdChapterFromReply(response.body);
}

// The optional fields are added to the JSON only when they hold a value. The campaign header comes
// from `report.campaignId`.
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

// Any std::exception from building or sending the report is logged at debug level and dropped, so
// the caller's upload flow goes on unaffected.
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
