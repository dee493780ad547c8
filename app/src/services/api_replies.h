#pragma once

// The readers of the service's replies, apart from the requests so that they can be driven with
// any bytes. A successful reply's body is JSON; an empty one counts as an empty object (or list).
// Text that is not JSON throws FormatError, a missing or mistyped member TypeError, a token reply
// without a token or a session reply without a user HttpException.

#include <QByteArray>

#include <optional>
#include <string>
#include <vector>

#include "core/http_errors.h"
#include "services/quillmark_api_client.h"

namespace quillmark {

// POST /oauth/token.
AxionTokenResponse tokenFromReply(const QByteArray &body);
// GET /api/auth/session: the user's id and e-mail (and the refresh token, when `token` has none)
// are taken from `fallback` where the reply lacks them.
AuthSession sessionFromReply(const QByteArray &body, std::string apiBaseUrl,
                             std::string authBaseUrl, AxionTokenResponse token,
                             const std::optional<AuthSession> &fallback);
// GET /campaigns: a list; items that are not objects are skipped.
std::vector<CampaignSummary> campaignsFromReply(const QByteArray &body);
// GET /chapters/<id>, and POST /chapters.
ChapterStatusSnapshot chapterStatusFromReply(const QByteArray &body);
FinalizedRecording createdChapterFromReply(const QByteArray &body);
// POST /chapters/upload-url.
PresignedAudioUploadSession presignedUploadFromReply(const QByteArray &body);
// The body of a 409 to POST /chapters: the chapter our object already became, if it names one.
// Never throws.
std::optional<std::string> existingChapterFromConflict(const std::string &body);

} // namespace quillmark
