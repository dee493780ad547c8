// The backend API: session, campaigns, chapters, direct-upload support and telemetry.

#include "dev_server_impl.h"

#include "crypto.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace quillmark::devserver {

namespace {

// 16ULL << 30 is 17179869184 bytes, the largest fileSize a presign accepts.
constexpr std::uint64_t kMaxUploadSize = 16ULL << 30;

// Lengths are compared first, then each byte after std::tolower.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// "type/subtype" of token characters: the value goes back out as a header the PUT must carry.
bool isMediaType(std::string_view value) {
    // The first slash splits type from subtype, and each half needs 1 to 127 allowed characters:
    // "audio/mp4" passes, while "audio/", "a/b/c" and anything with parameters such as "; codecs"
    // fail.
    const auto slash = value.find('/');
    const auto tokenChars = [](std::string_view part) {
        return !part.empty() && part.size() <= 127 &&
               std::all_of(part.begin(), part.end(), [](char c) {
                   return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                          std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
               });
    };
    return slash != std::string_view::npos && tokenChars(value.substr(0, slash)) &&
           tokenChars(value.substr(slash + 1));
}

// Returns a pointer into object, valid while object lives, or nullptr when the member is missing
// or is not a string.
const json *stringMember(const json &object, const char *name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? &*it : nullptr;
}

// The storage path of an absolute URL: any scheme and host (the client may say "localhost").
std::optional<std::string> objectKeyFromUrl(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const auto pathStart = url.find('/', scheme + 3);
    if (pathStart == std::string_view::npos) return std::nullopt;
    return objectKeyFromPath(url.substr(pathStart));
}

} // namespace

// Requires a header longer than "Bearer " whose first seven characters match it in any case; the
// rest is hashed, so accessTokens is keyed by SHA-256 digests, not tokens. A token whose expiresAt
// equals the current steady time already counts as expired. Every failure answers 401 with a
// WWW-Authenticate challenge and returns false, and callers then return at once.
bool DevServer::Impl::authenticate(Exchange &ex) {
    const std::string header = ex.header("Authorization");
    const auto fail = [&](std::string_view reason) {
        ex.res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
        ex.error(401, "invalid_token", reason);
        return false;
    };
    if (header.size() <= 7 ||
        !equalsIgnoringCase(std::string_view(header).substr(0, 7), "Bearer ")) {
        return fail("missing bearer token");
    }
    const std::string digest = sha256Hex(std::string_view(header).substr(7));
    const std::lock_guard lock(mutex);
    const auto it = state.accessTokens.find(digest);
    if (it == state.accessTokens.end()) return fail("unknown access token");
    if (it->second.expiresAt <= SteadyClock::now()) return fail("access token expired");
    return true;
}

// Reads state without locking, so callers hold mutex, as the ones here do. An empty id never
// matches, and campaigns that are not objects or lack a string id are skipped.
bool DevServer::Impl::knownCampaign(const std::string &id) const {
    if (id.empty()) return false;
    return std::any_of(state.campaigns.begin(), state.campaigns.end(), [&](const json &campaign) {
        const json *member = campaign.is_object() ? stringMember(campaign, "id") : nullptr;
        return member != nullptr && member->get<std::string>() == id;
    });
}

// Only the user fields that are set appear, and userUnderData chooses between {"data": {"user":
// ...}} and {"user": ...}.
void DevServer::Impl::session(Exchange &ex) {
    if (!authenticate(ex)) return;
    const std::lock_guard lock(mutex);
    json user = json::object();
    if (state.userId) user["id"] = *state.userId;
    if (state.userEmail) user["email"] = *state.userEmail;
    ex.reply(200, state.userUnderData ? json{{"data", {{"user", user}}}} : json{{"user", user}});
}

void DevServer::Impl::listCampaigns(Exchange &ex) {
    if (!authenticate(ex)) return;
    const std::lock_guard lock(mutex);
    ex.reply(200, state.campaigns);
}

// A forced status wins; otherwise the result is COMPLETED once polls reaches pollsToComplete or,
// when timeToComplete is set, once that much steady time has passed since creation. With
// pollsToComplete 0, even the first poll sees COMPLETED.
std::optional<std::string> DevServer::Impl::chapterStatus(const Chapter &chapter) const {
    if (chapter.forcedStatus) return *chapter.forcedStatus;
    const bool byPolls = chapter.polls >= state.pollsToComplete;
    const bool byTime =
        state.timeToComplete && SteadyClock::now() - chapter.createdAt >= *state.timeToComplete;
    return (byPolls || byTime) ? "COMPLETED" : "TRANSCRIBING";
}

void DevServer::Impl::getChapter(Exchange &ex, const std::string &id) {
    if (!authenticate(ex)) return;
    const std::string campaignId = ex.header("x-campaign-id");
    const std::lock_guard lock(mutex);
    const auto it = state.chapters.find(id);
    // Another campaign's chapter is answered like a missing one: its existence is not disclosed.
    if (it == state.chapters.end() || it->second.campaignId != campaignId) {
        return ex.error(404, "not_found", "no such chapter in this campaign");
    }
    Chapter &chapter = it->second;
    // Decided on the polls before this one: with pollsToComplete N, the first N polls see
    // TRANSCRIBING and the ones after see COMPLETED.
    const auto status = chapterStatus(chapter);
    // The count is raised under the lock, after the status has been taken, so concurrent polls
    // each count once.
    ++chapter.polls;
    json reply{{"id", id}};
    if (status) reply["status"] = *status;
    ex.reply(200, reply);
}

void DevServer::Impl::createUploadUrl(Exchange &ex) {
    if (!authenticate(ex)) return;
    // On an empty result the handler returns without a reply of its own.
    const auto body = ex.readJsonObject();
    if (!body) return;
    const json *fileName = stringMember(*body, "fileName");
    const json *mimeType = stringMember(*body, "mimeType");
    const auto size = body->find("fileSize");
    if (fileName == nullptr || fileName->get<std::string>().empty() ||
        fileName->get<std::string>().size() > 255) {
        return ex.error(400, "invalid_request", "fileName must be a non-empty string");
    }
    if (mimeType == nullptr || !isMediaType(mimeType->get<std::string>())) {
        return ex.error(400, "invalid_request", "mimeType must be a media type");
    }
    // The signed check runs first, so -1 is rejected before the unsigned read; 1073741824 passes
    // and 17179869185 is refused.
    if (size == body->end() || !size->is_number_integer() || size->get<std::int64_t>() < 0 ||
        size->get<std::uint64_t>() > kMaxUploadSize) {
        return ex.error(400, "invalid_request", "fileSize must be a non-negative integer");
    }
    const std::string campaignId = ex.header("x-campaign-id");

    // Validation runs before the lock; only the campaign check and the change to state hold it.
    const std::lock_guard lock(mutex);
    if (!knownCampaign(campaignId)) return ex.error(404, "not_found", "unknown campaign");
    UploadObject object;
    object.campaignId = campaignId;
    object.fileName = fileName->get<std::string>();
    object.mimeType = mimeType->get<std::string>();
    object.announcedSize = size->get<std::uint64_t>();
    // The expiry is the current Unix time plus presignTtl, in whole seconds, and it is both put in
    // the URL and signed together with the key.
    object.expiresAtUnix =
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch() + state.presignTtl)
            .count();
    // With presignHeaders on, the object records Content-Type as required and the reply lists it
    // under headers, so the client must send that same type on its PUT.
    if (state.presignHeaders) object.requiredHeaders.emplace_back("Content-Type", object.mimeType);

    const std::string key = randomHex(16);
    const std::string objectUrl = baseUrl + "/storage/" + key;
    // uploadUrl carries expires and signature as query parameters; publicUrl is the bare object
    // URL, whose path createChapter can turn back into the key.
    json reply{{"uploadUrl", objectUrl + "?expires=" + std::to_string(object.expiresAtUnix) +
                                 "&signature=" + signature(key, object.expiresAtUnix)},
               {"publicUrl", objectUrl}};
    if (state.presignHeaders) reply["headers"] = json{{"Content-Type", object.mimeType}};
    state.uploads.emplace(key, std::move(object));
    ex.note = "object " + key;
    ex.reply(200, reply);
}

void DevServer::Impl::createChapter(Exchange &ex) {
    if (!authenticate(ex)) return;
    const auto body = ex.readJsonObject();
    if (!body) return;
    const json *audioUrl = stringMember(*body, "audioUrl");
    if (audioUrl == nullptr || stringMember(*body, "fileName") == nullptr ||
        stringMember(*body, "mimeType") == nullptr) {
        return ex.error(400, "invalid_request", "audioUrl, fileName and mimeType must be strings");
    }
    // nullopt when audioUrl is not an absolute URL; that case is reported only after the
    // idempotency check below.
    const auto key = objectKeyFromUrl(audioUrl->get<std::string>());
    const std::string campaignId = ex.header("x-campaign-id");

    const std::string idempotencyKey = ex.header("Idempotency-Key");

    const std::lock_guard lock(mutex);
    if (!knownCampaign(campaignId)) return ex.error(404, "not_found", "unknown campaign");
    // A repeated creation (same key, same campaign) gets the chapter the first one made.
    if (!idempotencyKey.empty()) {
        // This lookup comes before the object checks because the first creation set the object's
        // chapterId; a retry that reached those checks would get 409 instead of the same chapter.
        const auto earlier = state.chaptersByIdempotencyKey.find({campaignId, idempotencyKey});
        if (earlier != state.chaptersByIdempotencyKey.end()) {
            json reply{{"id", earlier->second}};
            if (state.creationStatus) reply["status"] = *state.creationStatus;
            ex.note = "chapter " + earlier->second + " again (same Idempotency-Key)";
            return ex.reply(201, reply);
        }
    }
    // A key that failed to parse is treated like one that names no presigned object.
    const auto it = key ? state.uploads.find(*key) : state.uploads.end();
    if (it == state.uploads.end())
        return ex.error(400, "invalid_request", "audioUrl names no presigned object");
    UploadObject &object = it->second;
    if (object.campaignId != campaignId) {
        return ex.error(400, "invalid_request", "the object belongs to another campaign");
    }
    if (!object.stored) return ex.error(409, "conflict", "the object has not been uploaded");
    // The file at dataDir/key and the recorded storedSize must both equal the announced size:
    // announced 1000 with 999 stored gives 409.
    std::error_code sizeError;
    const auto onDisk = std::filesystem::file_size(dataDir / *key, sizeError);
    if (sizeError || onDisk != object.announcedSize || object.storedSize != object.announcedSize) {
        return ex.error(409, "conflict", "the object does not have the announced size");
    }
    // Each object becomes at most one chapter; a second creation without the matching
    // Idempotency-Key gets 409 with the existing chapterId.
    if (object.chapterId) {
        ex.reply(409, json{{"error", "conflict"},
                           {"message", "the object already became a chapter"},
                           {"chapterId", *object.chapterId}});
        return;
    }

    const std::string id = "chapter-" + randomHex(8);
    Chapter chapter;
    // Sequence numbers go up by one for each chapter created here, starting from whatever
    // nextChapterSequence holds.
    chapter.sequence = state.nextChapterSequence++;
    chapter.campaignId = campaignId;
    chapter.objectKey = *key;
    chapter.createdAt = SteadyClock::now();
    // A creation status other than the usual one sticks, as a backend would keep reporting it.
    if (state.creationStatus != std::optional<std::string>("TRANSCRIBING")) {
        // Any creationStatus other than TRANSCRIBING, including none at all, is copied here.
        chapter.forcedStatus = state.creationStatus;
    }
    // The object link and the idempotency entry are written under the same lock as the checks
    // above, so two concurrent creations cannot both pass them.
    object.chapterId = id;
    state.chapters.emplace(id, chapter);
    if (!idempotencyKey.empty()) state.chaptersByIdempotencyKey[{campaignId, idempotencyKey}] = id;
    json reply{{"id", id}};
    // The reply carries status only when creationStatus is set.
    if (state.creationStatus) reply["status"] = *state.creationStatus;
    ex.note = "chapter " + id;
    ex.reply(201, reply);
}

void DevServer::Impl::uploadTelemetry(Exchange &ex) {
    if (!authenticate(ex)) return;
    const auto body = ex.readJsonObject();
    if (!body) return;
    const std::string campaignId = ex.header("x-campaign-id");
    const std::lock_guard lock(mutex);
    // Each body is kept with its campaign, or with null when the x-campaign-id header is absent or
    // empty; the answer is a bare 204.
    state.telemetry.push_back(json{
        {"campaignId", campaignId.empty() ? json(nullptr) : json(campaignId)}, {"body", *body}});
    ex.res.status = 204;
}

} // namespace quillmark::devserver
