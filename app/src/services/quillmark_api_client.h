#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "models/auth_session.h"
#include "models/campaign_summary.h"
#include "services/http_client.h"

namespace quillmark {

struct AxionTokenResponse {
    std::string accessToken; // never empty
    std::optional<std::string> refreshToken;

    // Throws HttpException "Axion token response missing access_token" when it is absent or empty.
    static AxionTokenResponse fromJson(const nlohmann::ordered_json &object);
};

struct ChapterStatusSnapshot {
    std::string id;
    std::string status;
    bool operator==(const ChapterStatusSnapshot &) const = default;
};

struct PresignedAudioUploadSession {
    std::string uploadUrl;
    std::string publicUrl;
    HeaderList headers;
};

struct FinalizedRecording {
    std::string chapterId;
    std::string chapterStatus;
    bool operator==(const FinalizedRecording &) const = default;
};

// Fields of one upload telemetry report; the optional ones are sent only when set.
struct DirectUploadTelemetry {
    std::string campaignId;
    std::string fileName;
    qint64 fileSize = 0;
    std::string stage;
    std::string status;
    qint64 uploadDurationMs = 0;
    std::optional<std::string> errorCategory;
    std::optional<int> statusCode;
    std::optional<std::string> clientMessage;
};

inline constexpr const char *kDefaultChapterStatus = "TRANSCRIBING";

// The app's one gateway to the sign-in service and the backend API. Stateless: every operation
// makes its own HTTP client, so operations may run at the same time.
class QuillmarkApiClient {
public:
    QuillmarkApiClient();
    QuillmarkApiClient(std::string apiBaseUrl, std::string authBaseUrl);

    const std::string &apiBaseUrl() const { return apiBaseUrl_; }
    const std::string &authBaseUrl() const { return authBaseUrl_; }

    QCoro::Task<AuthSession> exchangeAxionAuthorizationCode(std::string code, std::string codeVerifier) const;
    QCoro::Task<AuthSession> refreshAxionSession(AuthSession session) const;
    QCoro::Task<std::vector<CampaignSummary>> fetchCampaigns(AuthSession session) const;
    QCoro::Task<ChapterStatusSnapshot> getChapter(std::string campaignId, std::string chapterId,
                                                  AuthSession session) const;
    QCoro::Task<PresignedAudioUploadSession> createPresignedAudioUpload(std::string campaignId, std::string fileName,
                                                                        qint64 fileSize, AuthSession session) const;
    // No authorization header ever goes to the storage service.
    QCoro::Task<> uploadFileToPresignedUrl(QString filePath, HeaderList headers, std::string uploadUrl,
                                           ProgressCallback progress = {}) const;
    // `idempotencyKey` (sent as Idempotency-Key when not empty) is the same for every attempt
    // for one recording, so a retry after a lost answer or a crash gets the chapter that exists
    // instead of a second one. A 409 that names the chapter our object already became is that
    // chapter, not a failure.
    QCoro::Task<FinalizedRecording> createChapterFromUploadedAudio(std::string publicUrl, std::string campaignId,
                                                                   std::string fileName, AuthSession session,
                                                                   std::string idempotencyKey = {}) const;
    // Never fails: a report that cannot be delivered is dropped.
    QCoro::Task<> recordDirectUploadTelemetry(DirectUploadTelemetry report, AuthSession session) const;

    static CampaignSummary campaignFromJson(const nlohmann::ordered_json &object);

private:
    static QCoro::Task<AxionTokenResponse> exchangeAxionToken(std::string authBaseUrl, HeaderList fields);
    static QCoro::Task<AuthSession> buildSessionFromQuillmark(std::string apiBaseUrl, std::string authBaseUrl,
                                                              AxionTokenResponse token,
                                                              std::optional<AuthSession> fallback);
    static QCoro::Task<> sendTelemetry(DirectUploadTelemetry report, AuthSession session);

    std::string apiBaseUrl_;
    std::string authBaseUrl_;
};

} // namespace quillmark
