// The API client against the real dev server over loopback.

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include "core/http_errors.h"
#include "devserver_support.h"
#include "engine/errors.h"
#include "services/api_replies.h"
#include "services/file_put.h"
#include "services/http_client.h"
#include "services/quillmark_api_client.h"
#include "support/test_support.h"

using namespace quillmark;
namespace dev = quillmark::test;
using json = nlohmann::ordered_json;

namespace {

// Fixture for the client tests. Every test runs against one shared dev server and drives it
// through control requests: faults, reply shapes and user overrides. Each test then checks the
// client's results and the requests the server recorded.
class ApiClient : public testing::Test {
protected:
    // Resets the shared dev server before every test, so faults, reply overrides, expired tokens
    // and recorded requests from an earlier test cannot change this one.
    void SetUp() override { dev::controlPost("/reset"); }

    // The API base and the sign-in base are the same dev server. That is why a session's baseUrl
    // and axionAuthBaseUrl both equal the server URL in the sign-in test.
    QuillmarkApiClient api{dev::server().baseUrl(), dev::server().baseUrl()};

    // Signs in with a fresh authorization code on every call and the fixed verifier the dev server
    // checks its challenge against, so tests that sign in again never reuse a code.
    AuthSession signIn() { return test::run(api.exchangeAxionAuthorizationCode(dev::newCode(), dev::kVerifier)); }

    // The failure a task ends with, as the HTTP error it must be.
    template <typename T>
    static HttpRequestError httpFailure(QCoro::Task<T> task) {
        // Runs the task to its end. Any exception other than HttpRequestError is not caught here
        // and fails the test as it is.
        try {
            test::run(std::move(task));
        } catch (const HttpRequestError &e) {
            // Returns the error by value so callers can read kind() and statusCode() after the
            // task is gone.
            return e;
        }
        // A task that finished without throwing is itself a failure, so the test stops here
        // instead of reading a default-made error.
        throw std::runtime_error("expected an HttpRequestError");
    }

    // Collects the requests recorded after sequence number `since` whose path begins with `path`.
    // rfind(path, 0) == 0 is a prefix test, so "/storage/" matches "/storage/abc". Taking `since`
    // before a call limits the check to that call's requests.
    static json requestsTo(const std::string &path, std::uint64_t since) {
        json found = json::array();
        for (const auto &request : dev::recordedSince(since)) {
            if (request["path"].get<std::string>().rfind(path, 0) == 0) found.push_back(request);
        }
        return found;
    }
};

TEST_F(ApiClient, SignsInWithPkceAndReadsTheUserNestedOrAtTheTop) {
    const AuthSession session = signIn();
    EXPECT_EQ(session.baseUrl, dev::server().baseUrl());
    EXPECT_EQ(session.axionAuthBaseUrl, dev::server().baseUrl());
    EXPECT_FALSE(session.token.empty());
    ASSERT_TRUE(session.refreshToken.has_value());

    // "nesting": "top" makes the session reply carry the user at its top level rather than nested.
    // Both shapes must yield the same id and e-mail, which the next sign-in checks.
    dev::controlPost("/user", {{"id", session.userId}, {"email", session.email}, {"nesting", "top"}});
    const AuthSession top = signIn();
    EXPECT_EQ(top.userId, session.userId);
    EXPECT_EQ(top.email, session.email);

    // A wrong verifier is refused by the sign-in service.
    const auto refused = httpFailure(api.exchangeAxionAuthorizationCode(dev::newCode(), std::string(43, 'x')));
    // A refusal from the sign-in service is a bad response that keeps its HTTP status, here 400.
    EXPECT_EQ(refused.kind(), HttpErrorKind::badResponse);
    EXPECT_EQ(refused.statusCode(), 400);
}

TEST_F(ApiClient, ProtocolErrorsOfTheSignInReplies) {
    // No access token: no session request follows.
    dev::controlPost("/oauth", {{"omitAccessToken", 1}});
    // Taken before the failing exchange, so the check below sees only that exchange's requests.
    const auto since = dev::lastRecordedSequence();
    EXPECT_EQ(test::failureOf(api.exchangeAxionAuthorizationCode(dev::newCode(), dev::kVerifier)),
              "HttpException: Axion token response missing access_token");
    // Without an access token the client stops after the token reply; no session request with an
    // empty token is ever sent.
    EXPECT_TRUE(requestsTo("/api/auth/session", since).empty());

    // Null id and e-mail in the session reply count as no user at all, not as a user with blank
    // fields.
    dev::controlPost("/user", {{"id", nullptr}, {"email", nullptr}});
    EXPECT_EQ(test::failureOf(api.exchangeAxionAuthorizationCode(dev::newCode(), dev::kVerifier)),
              "HttpException: Quillmark session response did not include a user");

    // The refresh token is present but empty. An empty string counts as no refresh token, so the
    // refresh fails before any request.
    AuthSession noRefresh{dev::server().baseUrl(), dev::server().baseUrl(), "t", std::string(""), "u", "e"};
    EXPECT_EQ(test::failureOf(api.refreshAxionSession(noRefresh)),
              "HttpException: No Axion refresh token is available");
}

TEST_F(ApiClient, RefreshKeepsWhatTheRepliesLeaveOut) {
    const AuthSession session = signIn();
    // The session reply lacks the e-mail and the token reply the refresh token.
    dev::controlPost("/user", {{"id", session.userId}, {"email", nullptr}});
    dev::controlPost("/oauth", {{"omitRefreshToken", 1}});
    const AuthSession refreshed = test::run(api.refreshAxionSession(session));
    EXPECT_NE(refreshed.token, session.token);
    EXPECT_EQ(refreshed.email, session.email);
    EXPECT_EQ(refreshed.refreshToken, session.refreshToken);
    EXPECT_EQ(refreshed.baseUrl, session.baseUrl);
}

TEST_F(ApiClient, CampaignsKeepOrderSkipNonObjectsAndNameBlanksUntitled) {
    const AuthSession session = signIn();
    // The list mixes valid entries, a blank name, numbers and strings where objects belong, a
    // missing name and a null name, so one reply covers every skip and default rule.
    dev::controlPost("/campaigns", json::parse(R"([{"id":"a","name":"   "},{"id":"b","name":" Keep "},3,
        "text",{"id":"c"},{"id":"d","name":null}])"));
    const auto campaigns = test::run(api.fetchCampaigns(session));
    // Order is kept. A name that is blank after trimming, missing or null becomes "Untitled
    // Campaign". A non-blank name is kept exactly, with its spaces. The entries 3 and "text" are
    // not objects and are dropped.
    EXPECT_EQ(campaigns, (std::vector<CampaignSummary>{{"a", "Untitled Campaign"},
                                                       {"b", " Keep "},
                                                       {"c", "Untitled Campaign"},
                                                       {"d", "Untitled Campaign"}}));

    // A campaign of the wrong shape is left out; a reply that is no list at all is refused.
    dev::controlPost(
        "/faults",
        {{"pathPrefix", "/campaigns"},
         {"status", 200},
         {"body", json::parse(R"([{"id":5},{"id":"x","name":7},{"id":"y","name":"Y"}])")}});
    // Unlike a missing or null name, an id or name of the wrong type drops the whole entry: of the
    // three only {"y","Y"} survives.
    EXPECT_EQ(test::run(api.fetchCampaigns(session)), (std::vector<CampaignSummary>{{"y", "Y"}}));
    // A 200 reply whose body is an object instead of a list.
    dev::controlPost("/faults",
                     {{"pathPrefix", "/campaigns"}, {"status", 200}, {"body", {{"id", "x"}}}});
    // A reply that is not a list fails the whole call with a type error, rather than giving an
    // empty list.
    EXPECT_NE(test::failureOf(api.fetchCampaigns(session)).find("is not a subtype of type"),
              std::string::npos);
}

TEST_F(ApiClient, UploadsAFileAndFollowsTheChapter) {
    const AuthSession session = signIn();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("assembled.m4a"));
    // The file is 3 MiB and 7 bytes (3145735 bytes). That odd size makes the final progress
    // report, and the body the server received, prove that every byte was counted.
    test::writeFile(path, QByteArray(3 * 1024 * 1024 + 7, 'a'));

    // The size announced when presigning is the file's exact size.
    const auto upload = test::run(api.createPresignedAudioUpload(dev::kCampaign, "chapter.m4a", 3 * 1024 * 1024 + 7, session));
    qint64 lastSent = 0;
    const auto since = dev::lastRecordedSequence();
    // The progress callback keeps only the latest byte count; the total argument is ignored.
    test::run(api.uploadFileToPresignedUrl(path, upload.headers, upload.uploadUrl,
                                           [&](qint64 sent, qint64) { lastSent = sent; }));
    EXPECT_EQ(lastSent, 3 * 1024 * 1024 + 7);
    const json puts = requestsTo("/storage/", since);
    ASSERT_EQ(puts.size(), 1u);
    // The PUT to the presigned storage URL carries no Authorization header, so the session token
    // is never sent to the storage endpoint.
    EXPECT_FALSE(puts[0]["headers"].contains("Authorization")) << puts[0].dump();
    EXPECT_EQ(puts[0]["bodyBytes"], 3 * 1024 * 1024 + 7) << puts[0].dump();

    const auto chapter = test::run(api.createChapterFromUploadedAudio(upload.publicUrl, dev::kCampaign, "chapter.m4a", session));
    EXPECT_EQ(chapter.chapterStatus, "TRANSCRIBING");
    // With the server's default setup a new chapter answers TRANSCRIBING on the first two polls
    // and COMPLETED on the third.
    EXPECT_EQ(test::run(api.getChapter(dev::kCampaign, chapter.chapterId, session)).status, "TRANSCRIBING");
    EXPECT_EQ(test::run(api.getChapter(dev::kCampaign, chapter.chapterId, session)).status, "TRANSCRIBING");
    EXPECT_EQ(test::run(api.getChapter(dev::kCampaign, chapter.chapterId, session)),
              (ChapterStatusSnapshot{chapter.chapterId, "COMPLETED"}));

    // A chapter asked for under another campaign is not found.
    EXPECT_EQ(httpFailure(api.getChapter("campaign-dev-2", chapter.chapterId, session)).statusCode(), 404);
}

// Creating a chapter twice for one recording (its answer was lost, or the app died before
// storing it) gives the one chapter back: by the Idempotency-Key, or, for the same object, from
// the 409 that names it.
TEST_F(ApiClient, ARepeatedChapterCreationGivesTheSameChapter) {
    const AuthSession session = signIn();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("assembled.m4a"));
    test::writeFile(path, QByteArray(4096, 'a'));
    // Each call presigns and uploads a new object and returns its public URL. Two calls therefore
    // stand for two different recordings' objects.
    const auto uploaded = [&] {
        const auto upload = test::run(api.createPresignedAudioUpload(dev::kCampaign, "take.m4a", 4096, session));
        test::run(api.uploadFileToPresignedUrl(path, upload.headers, upload.uploadUrl));
        return upload.publicUrl;
    };

    const std::string first = uploaded();
    const auto chapter =
        test::run(api.createChapterFromUploadedAudio(first, dev::kCampaign, "take.m4a", session, "key-1"));
    // Same idempotency key and a new object: the server answers with the existing chapter instead
    // of making a second one.
    const auto again =
        test::run(api.createChapterFromUploadedAudio(uploaded(), dev::kCampaign, "take.m4a", session, "key-1"));
    EXPECT_EQ(again.chapterId, chapter.chapterId) << "same key, a new object: the same chapter";
    // Same object and no key: the server answers 409 naming the existing chapter, and the client
    // returns that chapter as the result.
    const auto sameObject =
        test::run(api.createChapterFromUploadedAudio(first, dev::kCampaign, "take.m4a", session));
    EXPECT_EQ(sameObject.chapterId, chapter.chapterId) << "same object, no key: the 409 names it";
    // Three creation calls so far, yet the server holds only one chapter.
    EXPECT_EQ(dev::controlGet("/chapters").at("chapters").size(), 1u);

    // A new key with a new object is a new recording and must get its own chapter.
    const auto other =
        test::run(api.createChapterFromUploadedAudio(uploaded(), dev::kCampaign, "take.m4a", session, "key-2"));
    EXPECT_NE(other.chapterId, chapter.chapterId) << "another recording: another chapter";
}

TEST_F(ApiClient, APutThatCannotGoThroughFailsWithItsKindAndWritesNothing) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.m4a"));
    test::writeFile(path, QByteArray(64 * 1024, 'a'));
    // Nothing listens on port 1 of the loopback.
    const auto refused = httpFailure(api.uploadFileToPresignedUrl(path, {}, "http://127.0.0.1:1/storage/x"));
    // A refused connection is a connection error and carries no HTTP status; statusCode() is
    // empty, so EXPECT_FALSE holds.
    EXPECT_EQ(refused.kind(), HttpErrorKind::connectionError);
    EXPECT_FALSE(refused.statusCode());
    // A storage URL is a web URL: one naming a local file cannot make the upload write it.
    const QString target = dir.filePath(QStringLiteral("written.m4a"));
    // A file: URL as the upload target must fail as unknown, and no file may appear at the target
    // path.
    const auto local = httpFailure(
        api.uploadFileToPresignedUrl(path, {}, QUrl::fromLocalFile(target).toString().toStdString()));
    EXPECT_EQ(local.kind(), HttpErrorKind::unknown);
    EXPECT_FALSE(QFile::exists(target));
}

TEST_F(ApiClient, RunningPutsAreCancelledWhenTheAppGoesAway) {
    const AuthSession session = signIn();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.m4a"));
    test::writeFile(path, QByteArray(4 * 1024 * 1024, 'a'));
    const auto upload = test::run(api.createPresignedAudioUpload(dev::kCampaign, "a.m4a", 4 * 1024 * 1024, session));
    // The storage answers only after 5 s: the PUT is still running when the app goes away.
    dev::controlPost("/faults", {{"method", "PUT"}, {"pathPrefix", "/storage/"}, {"delayMs", 5000}});
    // The task starts at once and runs until it is waiting on the delayed PUT, so a transfer is
    // running when the cancel below is called.
    auto put = api.uploadFileToPresignedUrl(path, upload.headers, upload.uploadUrl);
    cancelRunningFilePuts(); // returns once the transfer has stopped
    // A cancelled PUT ends with the cancel kind, not as a connection error.
    EXPECT_EQ(httpFailure(std::move(put)).kind(), HttpErrorKind::cancel);
    cancelRunningFilePuts(); // nothing left to stop
    // Clears the delay fault so the server's pending answer is not delayed for later requests of
    // this test.
    dev::controlPost("/faults/clear");
}

TEST_F(ApiClient, StatusDefaultsAndAPresignWithoutHeaders) {
    const AuthSession session = signIn();
    // The presign reply carries no headers object, and chapter creation is answered without a
    // status, so the client's defaults are what get checked.
    dev::controlPost("/presign", {{"headers", false}});
    dev::controlPost("/chapters", {{"creationStatus", nullptr}});
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.m4a"));
    test::writeFile(path, "0123456789");
    const auto upload = test::run(api.createPresignedAudioUpload(dev::kCampaign, "a.m4a", 10, session));
    EXPECT_TRUE(upload.headers.empty());
    const auto since = dev::lastRecordedSequence();
    test::run(api.uploadFileToPresignedUrl(path, upload.headers, upload.uploadUrl));
    const json put = requestsTo("/storage/", since).at(0);
    // With no presigned headers the upload adds no Content-Type of its own.
    EXPECT_FALSE(put["headers"].contains("Content-Type")) << put.dump();
    // With no status in the creation reply the chapter status defaults to TRANSCRIBING.
    EXPECT_EQ(test::run(api.createChapterFromUploadedAudio(upload.publicUrl, dev::kCampaign, "a.m4a", session)).chapterStatus,
              "TRANSCRIBING");

    // A header value with a line break is refused before anything is sent.
    const auto before = dev::lastRecordedSequence();
    // A header value containing CR LF would split into a second header line on the wire, so the
    // client refuses it before opening any connection.
    EXPECT_NE(test::failureOf(api.uploadFileToPresignedUrl(path, {{"X-Note", "a\r\nInjected: 1"}}, upload.uploadUrl))
                  .find("HttpException: Refusing to send header"),
              std::string::npos);
    // Nothing reached the storage path after `before`, which proves the refusal came before
    // sending.
    EXPECT_TRUE(requestsTo("/storage/", before).empty());
}

TEST_F(ApiClient, FailuresCarryTheirKindAndStatus) {
    const AuthSession session = signIn();
    // Each error status is reported as a bad response that keeps the status the server sent.
    for (int status : {403, 404, 500}) {
        dev::controlPost("/faults", {{"pathPrefix", "/campaigns"}, {"status", status}});
        const auto failure = httpFailure(api.fetchCampaigns(session));
        EXPECT_EQ(failure.kind(), HttpErrorKind::badResponse);
        EXPECT_EQ(failure.statusCode(), status);
    }
    // With the server's tokens expired the client gets 401 and does not renew on its own at this
    // level.
    dev::controlPost("/expire-tokens");
    EXPECT_EQ(httpFailure(api.fetchCampaigns(session)).statusCode(), 401);

    // Qt re-sends a request whose connection closed before any answer: cover the retries.
    dev::controlPost("/faults", {{"pathPrefix", "/campaigns"}, {"closeBeforeAnswer", true}, {"count", 10}});
    // The server drops the connection ten times, more than Qt's automatic re-sends use up, so the
    // failure reaches the client as a connection error with no status.
    const auto closed = httpFailure(api.fetchCampaigns(session));
    EXPECT_EQ(closed.kind(), HttpErrorKind::connectionError);
    EXPECT_FALSE(closed.statusCode().has_value());
    dev::controlPost("/faults/clear");

    // A client whose bases point at a closed loopback port fails the same way as a dropped
    // connection.
    QuillmarkApiClient nowhere("http://127.0.0.1:1", "http://127.0.0.1:1");
    EXPECT_EQ(httpFailure(nowhere.fetchCampaigns(AuthSession{"http://127.0.0.1:1", "", "t", {}, "u", "e"})).kind(),
              HttpErrorKind::connectionError);
}

TEST_F(ApiClient, TelemetryIsSentInOrderAndNeverFails) {
    const AuthSession session = signIn();
    // The report carries an error category, status code and message. Those three are optional
    // fields: the second report below leaves them out.
    DirectUploadTelemetry report{dev::kCampaign, "a.m4a", 10, "put", "failure", 1234, std::string("http_error"), 403,
                                 std::string("HTTP 403")};
    test::run(api.recordDirectUploadTelemetry(report, session));
    const json telemetry = dev::controlGet("/telemetry")["telemetry"];
    ASSERT_EQ(telemetry.size(), 1u);
    // Field order and names are fixed. mimeType is not part of the report, so the client adds
    // "audio/mp4" itself, and the campaign id does not appear in the body.
    EXPECT_EQ(telemetry[0]["body"].dump(),
              R"({"stage":"put","status":"failure","fileName":"a.m4a","mimeType":"audio/mp4","fileSize":10,)"
              R"("uploadDurationMs":1234,"errorCategory":"http_error","statusCode":403,"clientMessage":"HTTP 403"})");

    // A 500 from the telemetry endpoint and an unreachable host must not throw: test::run returns
    // normally in both cases.
    dev::controlPost("/faults", {{"pathPrefix", "/chapters/upload-telemetry"}, {"status", 500}});
    test::run(api.recordDirectUploadTelemetry(DirectUploadTelemetry{dev::kCampaign, "a.m4a", 10, "create_url", "success", 5, {}, {}, {}},
                                              session));
    QuillmarkApiClient nowhere("http://127.0.0.1:1", "http://127.0.0.1:1");
    test::run(nowhere.recordDirectUploadTelemetry(report, AuthSession{"http://127.0.0.1:1", "", "t", {}, "u", "e"}));
}

// A request that stalls is cut by the no-progress limit. Qt emits the reply's `finished` from
// inside its own abort, and the client that made the request goes away as soon as it has failed:
// nothing of the reply may still be in use then.
TEST_F(ApiClient, AStalledRequestFailsCleanlyAndItsClientCanGoAtOnce) {
    // Sets a 300 ms no-progress limit for requests. The Restore guard unsets it on every exit from
    // the test, including a failed assertion.
    qputenv("QUILLMARK_HTTP_STALL_TIMEOUT_MS", "300");
    struct Restore {
        ~Restore() { qunsetenv("QUILLMARK_HTTP_STALL_TIMEOUT_MS"); }
    } restore;
    const AuthSession session = signIn();
    // A client made after the limit is set, used for the stalled and the later requests.
    QuillmarkApiClient limited{dev::server().baseUrl(), dev::server().baseUrl()};
    // A 1500 ms delay is five times the 300 ms limit, so the presign request is cut and reported
    // as a timeout.
    dev::controlPost(
        "/faults", {{"method", "POST"}, {"pathPrefix", "/chapters/upload-url"}, {"delayMs", 1500}});
    EXPECT_EQ(httpFailure(limited.createPresignedAudioUpload(dev::kCampaign, "a.m4a", 10, session))
                  .kind(),
              HttpErrorKind::connectionTimeout);
    // The same limit cuts a GET as well.
    dev::controlPost("/faults",
                     {{"method", "GET"}, {"pathPrefix", "/campaigns"}, {"delayMs", 1500}});
    EXPECT_EQ(httpFailure(limited.fetchCampaigns(session)).kind(),
              HttpErrorKind::connectionTimeout);
    // The client is still usable afterwards.
    EXPECT_EQ(test::run(limited.fetchCampaigns(session)).size(), 2u);
}

// Replies no real service sends: nested deep enough to overflow the stack of a recursive reader,
// or larger than any answer of the service. Each is refused with an error of ours.
TEST_F(ApiClient, DeepOrOversizedRepliesAreRefused) {
    const AuthSession session = signIn();
    // 100000 opening and closing brackets, far past the 64-level limit the client enforces.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The deep value sits inside a field of an otherwise valid presign reply, so the depth check
    // must apply to the whole reply and not only to the fields the client reads.
    dev::controlPost(
        "/faults",
        {{"method", "POST"},
         {"pathPrefix", "/chapters/upload-url"},
         {"status", 200},
         {"contentType", "application/json"},
         {"rawBody", R"({"uploadUrl":"http://127.0.0.1:1/u","publicUrl":"http://127.0.0.1:1/p",)"
                     R"("headers":{"x-deep":)" +
                         deep + "}}"}});
    EXPECT_EQ(test::failureOf(api.createPresignedAudioUpload(dev::kCampaign, "a.m4a", 10, session)),
              "FormatException: The reply is nested more than 64 levels deep");

    // The same deep nesting inside the session reply of a sign-in is refused with the same error.
    dev::controlPost(
        "/faults", {{"method", "GET"},
                    {"pathPrefix", "/api/auth/session"},
                    {"status", 200},
                    {"contentType", "application/json"},
                    {"rawBody", R"({"user":{"id":"u","email":"e@x.test","more":)" + deep + "}}"}});
    EXPECT_EQ(test::failureOf(api.exchangeAxionAuthorizationCode(dev::newCode(), dev::kVerifier)),
              "FormatException: The reply is nested more than 64 levels deep");

    // Blanks are valid JSON around a list: only the size is wrong.
    dev::controlPost("/faults",
                     {{"method", "GET"},
                      {"pathPrefix", "/campaigns"},
                      {"status", 200},
                      {"contentType", "application/json"},
                      {"rawBody", "[" + std::string(kMaxReplyBytes + 1024 * 1024, ' ') + "]"}});
    // The reply is valid JSON, a list padded with 1 MiB more spaces than kMaxReplyBytes allows. It
    // is refused by size alone, with an error naming the 4 MB limit.
    EXPECT_EQ(test::failureOf(api.fetchCampaigns(session)),
              "HttpException: The service's reply is larger than 4 MB");
    // After an oversized reply the client reads the next ordinary reply, here the dev server's two
    // campaigns, without leftover state.
    EXPECT_EQ(test::run(api.fetchCampaigns(session)).size(), 2u)
        << "the next reply is read as usual";
}

// One broken campaign in the list: the others still count, a name that is not valid text is
// repaired, and a name cannot reorder or break the sentences it is shown in.
TEST(ApiReplies, ACampaignListKeepsItsGoodEntries) {
    // Each entry tests one rule: an invalid byte, a lone surrogate escape, a valid surrogate pair
    // beside an escaped backslash sequence, no id, a numeric id, direction and control characters
    // with a line break, and a name made only of such characters.
    const QByteArray body = "[{\"id\":\"a\",\"name\":\"Good\"},"
                            "{\"id\":\"b\",\"name\":\"Bad \xff byte\"},"
                            "{\"id\":\"c\",\"name\":\"Lone \\ud800 half\"},"
                            "{\"id\":\"d\",\"name\":\"Pair \\ud83c\\udf99 \\\\ud800 kept\"},"
                            "{\"name\":\"No id\"},"
                            "{\"id\":7,\"name\":\"Number id\"},"
                            "{\"id\":\"e\",\"name\":\"\\u202eevil\\u202c\\nname\\u0007\"},"
                            "{\"id\":\"f\",\"name\":\"\\u2067\\u200f\"}]";
    // An invalid byte and a lone surrogate each become U+FFFD. An escaped backslash stays literal
    // text. Entries without a string id are dropped. Control and direction characters are removed
    // and the line break becomes a space, so a name left empty becomes "Untitled Campaign".
    const std::vector<CampaignSummary> expected{
        {"a", "Good"},
        {"b", "Bad \uFFFD byte"},
        {"c", "Lone \uFFFD half"},
        {"d", "Pair \U0001F399 \\ud800 kept"},
        {"e", "evil name"},
        {"f", "Untitled Campaign"},
    };
    // Parses the body directly without a server, so only the reply reader is under test.
    EXPECT_EQ(campaignsFromReply(body), expected);
}

TEST(ApiClientTls, AnUntrustedCertificateIsABadCertificate) {
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("openssl"),
                                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                                 QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                 QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                                 QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                                 QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                                 QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"), key,
                                 QStringLiteral("-out"), cert}),
              0);
    // Starts a separate dev server process that serves TLS with that certificate.
    dev::DevServerProcess tls({QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), key,
                               QStringLiteral("--quiet")});
    QuillmarkApiClient api(tls.baseUrl(), tls.baseUrl());
    try {
        // The session's token is never checked, because the connection must fail before any
        // request is answered.
        test::run(api.fetchCampaigns(AuthSession{tls.baseUrl(), "", "t", {}, "u", "e"}));
        FAIL() << "the untrusted certificate was accepted";
    } catch (const HttpRequestError &e) {
        // An untrusted certificate is its own error kind, distinct from a connection error.
        EXPECT_EQ(e.kind(), HttpErrorKind::badCertificate);
    }
    // The TLS server must shut down with exit code 0.
    EXPECT_EQ(tls.stop(), 0);
}

} // namespace
