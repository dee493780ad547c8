#pragma once

// Internals shared by the route files of the dev server.

#include "dev_server.h"
#include "faults.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmark::devserver {

using json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

inline bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Codes and tokens are kept by their SHA-256 only: lookups then reveal nothing about the secret
// through timing, and the server never holds a credential it could leak.
struct PendingCode {
    std::string clientId;
    std::string redirectUri;
    std::string challenge;
    SteadyClock::time_point expiresAt;
    bool used = false;
    std::string grantId; // set once redeemed, to revoke its tokens when the code is replayed
};

struct AccessToken {
    SteadyClock::time_point expiresAt;
    std::string grantId;
};

struct RefreshToken {
    std::string clientId;
    std::string grantId;
};

struct UploadObject {
    std::string campaignId;
    std::string fileName;
    std::string mimeType;
    std::uint64_t announcedSize = 0;
    std::vector<std::pair<std::string, std::string>> requiredHeaders;
    std::int64_t expiresAtUnix = 0;
    bool stored = false;
    std::uint64_t storedSize = 0;
    std::string sha256Hex;
    std::optional<std::string> chapterId;
};

struct Chapter {
    std::uint64_t sequence = 0;
    std::string campaignId;
    std::string objectKey;
    std::uint64_t polls = 0;
    SteadyClock::time_point createdAt;
    // Outer empty: not forced; inner empty: forced to leave the member out.
    std::optional<std::optional<std::string>> forcedStatus;
};

// Everything a reset returns to its initial value.
struct State {
    // Settings
    std::optional<std::string> userId = "user-dev-1";
    std::optional<std::string> userEmail = "dev@quillmark.test";
    bool userUnderData = true;
    json campaigns = json::array({json{{"id", "campaign-dev-1"}, {"name", "Dev Campaign"}},
                                  json{{"id", "campaign-dev-2"}, {"name", "Second Campaign"}}});
    int refuseAuthorizations = 0;
    int omitAccessToken = 0;
    int omitRefreshToken = 0;
    std::chrono::seconds accessTokenTtl{3600};
    std::chrono::seconds codeTtl{300};
    std::uint64_t pollsToComplete = 2;
    std::optional<std::chrono::milliseconds> timeToComplete;
    std::optional<std::string> creationStatus = "TRANSCRIBING";
    std::chrono::seconds presignTtl{900};
    bool presignHeaders = true;

    // Data
    std::map<std::string, PendingCode> codes;
    std::map<std::string, AccessToken> accessTokens;
    std::map<std::string, RefreshToken> refreshTokens;
    std::map<std::string, UploadObject> uploads;
    std::map<std::string, Chapter> chapters;
    // Chapters by campaign and Idempotency-Key of their creation (the dev server has one user).
    std::map<std::pair<std::string, std::string>, std::string> chaptersByIdempotencyKey;
    std::uint64_t nextChapterSequence = 1;
    FaultTable faults;
    std::vector<json> requests;
    std::uint64_t nextRequestSequence = 1;
    std::vector<json> telemetry;
};

// One request in flight: the library's request and response plus what the recorder needs.
struct Exchange {
    Exchange(const httplib::Request &request, httplib::Response &response,
             const httplib::ContentReader *bodyReader)
        : req(request), res(response), reader(bodyReader) {}

    const httplib::Request &req;
    httplib::Response &res;
    const httplib::ContentReader *reader; // null for requests without a body

    bool bodyConsumed = false;
    bool dropped = false;
    std::optional<std::uint64_t> dropAfterBodyBytes;
    std::uint64_t bodyBytes = 0;
    std::string note;
    std::string fault;
    json recordedBody; // null, or the body with secrets redacted

    bool hasBody() const;
    // Streams the body to `sink`, cutting the connection where an injected fault says so. False
    // when the body did not arrive whole or `sink` refused it.
    bool readBody(const std::function<bool(const char *, std::size_t)> &sink);
    // Reads and discards the body so the client, still sending, gets to see the answer.
    void drain();
    // The whole body when it is at most `cap` bytes; otherwise answers 413 and returns nullopt.
    std::optional<std::string> readSmallBody(std::size_t cap = 1 << 20);
    // The body as a JSON object, or answers 400 and returns nullopt.
    std::optional<json> readJsonObject();
    // `midBody`: the client may still be sending.
    void drop(bool midBody = false);

    void reply(int status, const json &body);
    void error(int status, std::string_view code, std::string_view message);
    std::string header(const char *name) const { return req.get_header_value(name); }
};

struct DevServer::Impl {
    explicit Impl(Options options);
    ~Impl();

    Options options;
    std::filesystem::path dataDir;
    bool ownsDataDir = false;
    std::string baseUrl;
    int port = 0;
    std::unique_ptr<httplib::Server> http;
    std::string signingKey; // per run: URLs signed by an earlier run are worthless

    std::mutex mutex;
    State state;
    std::condition_variable changed;
    bool stopping = false;
    bool runEntered = false;
    bool runReturned = false;

    // dev_server.cpp
    void serve(const httplib::Request &req, httplib::Response &res,
               const httplib::ContentReader *reader);
    void route(Exchange &ex);
    void record(const Exchange &ex, SteadyClock::time_point started, int status);
    void log(const std::string &line);
    bool waitUnlessStopping(std::chrono::milliseconds delay);
    void removeStoredObjects();

    // oauth.cpp
    void authorize(Exchange &ex);
    void token(Exchange &ex);

    // api.cpp
    bool authenticate(Exchange &ex);
    bool knownCampaign(const std::string &id) const; // caller holds the lock
    void session(Exchange &ex);
    void listCampaigns(Exchange &ex);
    void getChapter(Exchange &ex, const std::string &id);
    void createUploadUrl(Exchange &ex);
    void createChapter(Exchange &ex);
    void uploadTelemetry(Exchange &ex);
    std::optional<std::string> chapterStatus(const Chapter &chapter) const; // caller holds the lock

    // storage.cpp
    std::string signature(const std::string &key, std::int64_t expiresAt) const;
    void putObject(Exchange &ex, const std::string &key);

    // control.cpp
    void control(Exchange &ex);
};

// The object key a server-made storage path names, or nullopt for anything else.
std::optional<std::string> objectKeyFromPath(std::string_view path);
bool isValidObjectKey(std::string_view key);

} // namespace quillmark::devserver
