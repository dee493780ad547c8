// Arbitrary bytes as the body of a reply from the service: the first byte picks the request
// ('0' token, '1' session, '2' session with a stored one to fall back on, '3' campaigns,
// '4' chapter, '5' created chapter, '6' upload URL, '7' the 409 to a chapter), the rest is the
// body. Each reader either refuses it with one of our errors or gives a value that it reads again
// unchanged from the JSON the value itself makes; the 409 reader never throws.

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "services/api_replies.h"

using namespace quillmark;
using json = nlohmann::ordered_json;

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "api_reply_fuzzer: %s\n", what);
    std::abort();
}

// The reader's value, or nothing when it refuses the body with one of our errors.
template <typename Read> auto unlessRefused(Read read) -> std::optional<decltype(read())> {
    // Only Error is caught, so any other exception from a reader escapes to the fuzzing engine and
    // counts as a finding; a reader may refuse a body only through our own error type.
    try {
        return read();
    } catch (const Error &) {
        return std::nullopt;
    }
}

// Turns the rebuilt JSON back into bytes, so the second read gets the same kind of input as the
// first.
QByteArray text(const json &value) {
    return QByteArray::fromStdString(value.dump());
}

// An absent refresh token is written as JSON null rather than left out.
json orNull(const std::optional<std::string> &value) {
    return value ? json(*value) : json(nullptr);
}

void token(const QByteArray &body) {
    const auto reply = unlessRefused([&] { return tokenFromReply(body); });
    if (!reply) return;
    // An accepted token with an empty access token is a failure, so the reader must refuse such a
    // body rather than return it.
    if (reply->accessToken.empty()) fail("token reply without an access token");
    // This second read is not wrapped in unlessRefused, so if the reader refuses its own output,
    // the Error escapes and ends the run.
    const AxionTokenResponse again = tokenFromReply(text(
        {{"access_token", reply->accessToken}, {"refresh_token", orNull(reply->refreshToken)}}));
    if (again.accessToken != reply->accessToken || again.refreshToken != reply->refreshToken)
        fail("token reply changed in a round trip");
}

void session(const QByteArray &body, bool withFallback) {
    // The request's token has a refresh token only in the case without a stored session. With a
    // fallback, the refresh token the check below requires must come from somewhere other than
    // this token.
    const AxionTokenResponse token{"access",
                                   withFallback ? std::nullopt : std::optional<std::string>("r")};
    const std::optional<AuthSession> fallback =
        withFallback ? std::optional(AuthSession{"http://old.test", "http://auth.test", "old",
                                                 "old-refresh", "old-user", "old@example.test"})
                     : std::nullopt;
    // Every read, the first and the round trip, gets the same URLs, token and fallback, so only
    // the body differs between them.
    const auto read = [&](const QByteArray &bytes) {
        return sessionFromReply(bytes, "http://api.test", "http://auth.test", token, fallback);
    };
    const auto reply = unlessRefused([&] { return read(body); });
    if (!reply) return;
    // Whatever the body held, the base URL and access token must be those of the request, and some
    // refresh token must be present.
    if (reply->baseUrl != "http://api.test" || reply->token != "access" || !reply->refreshToken)
        fail("session not made from the request");
    // The round-trip body holds only data.user with id and email, so every other field of the
    // session must come out the same from the request arguments alone.
    const json user{{"id", reply->userId}, {"email", reply->email}};
    if (read(text({{"data", {{"user", user}}}})) != *reply)
        fail("session reply changed in a round trip");
}

void campaigns(const QByteArray &body) {
    const auto reply = unlessRefused([&] { return campaignsFromReply(body); });
    if (!reply) return;
    json list = json::array();
    for (const CampaignSummary &campaign : *reply) {
        // A name that is empty or only whitespace after trimming is a failure, so the reader must
        // never return such a campaign.
        if (QString::fromStdString(campaign.name).trimmed().isEmpty())
            fail("a campaign without a name");
        list.push_back({{"id", campaign.id}, {"name", campaign.name}});
    }
    // The list is rebuilt in the order read, and vector equality compares position by position, so
    // order must also survive.
    if (campaignsFromReply(text(list)) != *reply) fail("campaign list changed in a round trip");
}

void chapter(const QByteArray &body) {
    const auto reply = unlessRefused([&] { return chapterStatusFromReply(body); });
    if (!reply) return;
    if (chapterStatusFromReply(text({{"id", reply->id}, {"status", reply->status}})) != *reply)
        fail("chapter reply changed in a round trip");
}

void createdChapter(const QByteArray &body) {
    const auto reply = unlessRefused([&] { return createdChapterFromReply(body); });
    if (!reply) return;
    // The value's chapterId and chapterStatus are written back under the keys id and status.
    if (createdChapterFromReply(
            text({{"id", reply->chapterId}, {"status", reply->chapterStatus}})) != *reply)
        fail("created chapter changed in a round trip");
}

void uploadUrl(const QByteArray &body) {
    const auto reply = unlessRefused([&] { return presignedUploadFromReply(body); });
    if (!reply) return;
    // Headers go back as a JSON object, which cannot hold a name twice, so a repeated name fails
    // here instead of silently losing one value.
    json headers = json::object();
    for (const auto &[name, value] : reply->headers) {
        if (headers.contains(name)) fail("a header named twice");
        headers[name] = value;
    }
    const PresignedAudioUploadSession again = presignedUploadFromReply(text(
        {{"uploadUrl", reply->uploadUrl}, {"publicUrl", reply->publicUrl}, {"headers", headers}}));
    if (again.uploadUrl != reply->uploadUrl || again.publicUrl != reply->publicUrl ||
        again.headers != reply->headers) {
        fail("upload URL reply changed in a round trip");
    }
}

void conflict(const std::string &body) {
    // Nothing here catches, so any exception from the 409 reader ends the run. A chapter id it
    // finds must come back from a body holding only chapterId.
    const std::optional<std::string> existing = existingChapterFromConflict(body);
    if (existing && existingChapterFromConflict(json{{"chapterId", *existing}}.dump()) != existing)
        fail("409 body changed in a round trip");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // An empty input has no selector byte and is skipped.
    if (size == 0) return 0;
    const char *rest = reinterpret_cast<const char *>(data) + 1;
    const QByteArray body(rest, qsizetype(size - 1));
    // Any byte picks a case. Because 48 is a multiple of 8, the digits '0' to '7' land on cases 0
    // to 7; for example, '3' is 51, and 51 % 8 = 3.
    switch (data[0] % 8) {
    case 0:
        token(body);
        break;
    case 1:
        session(body, false);
        break;
    case 2:
        session(body, true);
        break;
    case 3:
        campaigns(body);
        break;
    case 4:
        chapter(body);
        break;
    case 5:
        createdChapter(body);
        break;
    case 6:
        uploadUrl(body);
        break;
    default:
        // The 409 reader takes a std::string, built from the same bytes that follow the selector.
        conflict(std::string(rest, size - 1));
        break;
    }
    return 0;
}
