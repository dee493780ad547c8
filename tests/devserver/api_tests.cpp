// The backend API: bearer checks, session and campaign replies, chapter status over polls.

#include "devserver_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace quillmark::test;

namespace {

// Every test starts from a reset server and a fresh sign-in. The reset runs before signIn so that
// the tokens the fixture holds are issued after it.
class Api : public testing::Test {
protected:
    void SetUp() override {
        controlPost("/reset");
        tokens = signIn();
    }

    // Any method other than "GET" goes out as a POST with the body "{}", so callers pass only
    // "GET" or "POST" and the given headers are the only credentials sent.
    httplib::Result call(const std::string &method, const std::string &path,
                         const httplib::Headers &headers) {
        auto http = client();
        if (method == "GET") return http->Get(path, headers);
        return http->Post(path, headers, "{}", "application/json");
    }

    // A chapter made the way the app makes one: presign, PUT, create.
    std::string uploadedChapter(const std::string &campaignId = kCampaign) {
        const Presigned upload = presign(tokens.access, 4, campaignId);
        const auto put = client()->Put(pathAndQuery(upload.uploadUrl), "abcd", "audio/mp4");
        if (!put || put->status != 200) throw std::runtime_error("PUT failed");
        const auto created = createChapter(tokens.access, upload.publicUrl, campaignId);
        if (!created || created->status != 201) throw std::runtime_error("chapter creation failed");
        return json::parse(created->body).at("id");
    }

    // Throws on anything but 200, so tests that expect a 404 call client() directly instead.
    json poll(const std::string &id, const std::string &campaignId = kCampaign) {
        const auto result = client()->Get("/chapters/" + id, bearer(tokens.access, campaignId));
        if (!result || result->status != 200) throw std::runtime_error("poll failed");
        return json::parse(result->body);
    }

    Tokens tokens;
};

// Connections that clients keep open idle (keep-alive) never hold up other requests.
TEST_F(Api, IdleConnectionsDoNotHoldUpOtherRequests) {
    const std::string base = server().baseUrl();
    // The port is whatever follows the last colon of the base URL; a base ending in ":8123" gives
    // 8123.
    const int port = std::stoi(base.substr(base.rfind(':') + 1));
    std::vector<int> idle;
    // Opens 32 raw connections that send nothing and stay open, then makes a normal request
    // alongside them. It checks that idle sockets do not take up the server's capacity to answer.
    for (int i = 0; i < 32; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        idle.push_back(fd);
    }
    auto http = client();
    // The 10-second read timeout bounds the wait, so a server held up by the idle sockets fails
    // the assertion quickly instead of waiting out the default 30 s from client().
    http->set_read_timeout(10, 0);
    const auto result = http->Get("/campaigns", bearer(tokens.access, kCampaign));
    // The sockets are closed before the assertions, so a failing ASSERT_TRUE does not return with
    // them still open.
    for (const int fd : idle)
        ::close(fd);
    ASSERT_TRUE(result) << "no answer while idle connections are open";
    EXPECT_EQ(result->status, 200);
}

// Sends each of the 6 routes with each of the 4 credential sets, 24 requests in all, and every one
// must get a 401 with error "invalid_token". The cases are no Authorization header, a token the
// server never issued, the refresh token used as a bearer, and the valid access token under the
// Basic scheme. Together they show that both the kind of token and the scheme are checked.
TEST_F(Api, EveryRouteWantsAValidUnexpiredBearerToken) {
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/api/auth/session"},   {"GET", "/campaigns"},
        {"GET", "/chapters/chapter-1"}, {"POST", "/chapters/upload-url"},
        {"POST", "/chapters"},          {"POST", "/chapters/upload-telemetry"}};
    const std::vector<std::pair<const char *, httplib::Headers>> credentials = {
        {"none", {{"x-campaign-id", kCampaign}}},
        {"unknown token", bearer("not-a-token", kCampaign)},
        {"refresh token", bearer(tokens.refresh, kCampaign)},
        {"other scheme", {{"Authorization", "Basic " + tokens.access}}}};
    for (const auto &[method, path] : routes) {
        for (const auto &[what, headers] : credentials) {
            const auto result = call(method, path, headers);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, 401) << method << " " << path << " with " << what;
            EXPECT_EQ(json::parse(result->body).at("error"), "invalid_token");
        }
    }
}

// After /expire-tokens the access token is refused with a Bearer challenge. The refresh token
// issued before expiry still yields a new access token, which works, while the old access token
// stays refused.
TEST_F(Api, ExpiredTokensGet401UntilARefresh) {
    controlPost("/expire-tokens");
    const auto expired = client()->Get("/campaigns", bearer(tokens.access));
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, 401);
    EXPECT_EQ(expired->get_header_value("WWW-Authenticate"), "Bearer error=\"invalid_token\"");
    const json renewed = json::parse(refresh(tokens.refresh)->body);
    EXPECT_EQ(client()->Get("/campaigns", bearer(renewed.at("access_token")))->status, 200);
    EXPECT_EQ(client()->Get("/campaigns", bearer(tokens.access))->status, 401);
}

// The shape of the session reply follows the control. The default user comes wrapped in "data"; a
// "nesting" of "top" puts "user" at the top level. A later /user post without nesting brings the
// wrapper back and holds only the fields it gave, so the email is gone.
TEST_F(Api, TheSessionUserFollowsTheControl) {
    const auto session = [&] {
        return json::parse(client()->Get("/api/auth/session", bearer(tokens.access))->body);
    };
    EXPECT_EQ(session(),
              json::parse(R"({"data":{"user":{"id":"user-dev-1","email":"dev@quillmark.test"}}})"));
    controlPost("/user", {{"id", "u-7"}, {"email", "ada@example.test"}, {"nesting", "top"}});
    EXPECT_EQ(session(), json::parse(R"({"user":{"id":"u-7","email":"ada@example.test"}})"));
    controlPost("/user", {{"id", "u-7"}});
    EXPECT_EQ(session(), json::parse(R"({"data":{"user":{"id":"u-7"}}})"));
}

// The list comes back exactly as posted: padded names, a blank name, a bare number and an entry
// with no name are all kept, so clients can be tested against such entries.
TEST_F(Api, CampaignsAreServedExactlyAsSet) {
    const json campaigns = json::parse(
        R"([{"id":"c-1","name":"  Blank edges  "},{"id":"c-2","name":"   "},7,{"id":"c-3"}])");
    controlPost("/campaigns", campaigns);
    const auto result = client()->Get("/campaigns", bearer(tokens.access));
    ASSERT_TRUE(result);
    EXPECT_EQ(json::parse(result->body), campaigns);
}

// With pollsToComplete N, the first N polls report TRANSCRIBING and poll N+1 reports COMPLETED;
// with 0, the first poll already completes. Each round changes the setting and then uploads a
// fresh chapter.
TEST_F(Api, AChapterCompletesAfterTheConfiguredNumberOfPolls) {
    for (const int polls : {0, 2, 3}) {
        controlPost("/chapters", {{"pollsToComplete", polls}});
        const std::string id = uploadedChapter();
        for (int i = 0; i < polls; ++i)
            EXPECT_EQ(poll(id).at("status"), "TRANSCRIBING") << polls;
        EXPECT_EQ(poll(id).at("status"), "COMPLETED") << polls;
        EXPECT_EQ(poll(id).at("id"), id);
    }
}

// A 0-second limit completes the chapter on its first poll even though 1000 polls are far off, so
// meeting either limit is enough.
TEST_F(Api, AChapterCanCompleteByTime) {
    controlPost("/chapters", {{"pollsToComplete", 1000}, {"secondsToComplete", 0}});
    EXPECT_EQ(poll(uploadedChapter()).at("status"), "COMPLETED");
}

// Each status forced on the same chapter replaces the one before it at the next poll. A null
// forced status leaves the field out, so the reply is just the id.
TEST_F(Api, AChapterStatusCanBeForcedOrLeftOut) {
    const std::string id = uploadedChapter();
    for (const json &status : {json("FAILED"), json("OVER_LIMIT"), json("AWAITING_VOICE_SETUP"),
                               json("COMPLETED"), json(nullptr)}) {
        controlPost("/chapters/" + id, {{"status", status}});
        const json reply = poll(id);
        if (status.is_null()) {
            EXPECT_EQ(reply, json({{"id", id}}));
        } else {
            EXPECT_EQ(reply.at("status"), status);
        }
    }
}

// creationStatus sets the status in the 201 reply and also the status later polls report. Setting
// it to null leaves "status" out of the creation reply.
TEST_F(Api, TheCreationReplyStatusCanBeChangedOrLeftOut) {
    controlPost("/chapters", {{"creationStatus", "AWAITING_VOICE_SETUP"}});
    const Presigned first = presign(tokens.access, 1);
    client()->Put(pathAndQuery(first.uploadUrl), "x", "audio/mp4");
    const json created = json::parse(createChapter(tokens.access, first.publicUrl)->body);
    EXPECT_EQ(created.at("status"), "AWAITING_VOICE_SETUP");
    EXPECT_EQ(poll(created.at("id")).at("status"), "AWAITING_VOICE_SETUP");

    controlPost("/chapters", {{"creationStatus", nullptr}});
    const Presigned second = presign(tokens.access, 1);
    client()->Put(pathAndQuery(second.uploadUrl), "x", "audio/mp4");
    EXPECT_FALSE(
        json::parse(createChapter(tokens.access, second.publicUrl)->body).contains("status"));
}

// A chapter made under kCampaign is 404 for another campaign and for an empty campaign, which
// makes bearer send no x-campaign-id header. An unknown id is also 404.
TEST_F(Api, AChapterIsOnlyVisibleWithItsOwnCampaign) {
    const std::string id = uploadedChapter();
    for (const std::string campaign : {"campaign-dev-2", ""}) {
        const auto result = client()->Get("/chapters/" + id, bearer(tokens.access, campaign));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 404) << "campaign '" << campaign << "'";
    }
    EXPECT_EQ(client()->Get("/chapters/chapter-unknown", bearer(tokens.access, kCampaign))->status,
              404);
}

// Each telemetry post is answered 204, and /telemetry lists the bodies in the order they were
// sent, each tagged with the campaign from its header. The second body adds the fields a failure
// carries.
TEST_F(Api, TelemetryIsAnsweredWithNoContentAndKeptInOrder) {
    const json first{{"stage", "create_url"},   {"status", "success"}, {"fileName", "a.m4a"},
                     {"mimeType", "audio/mp4"}, {"fileSize", 10},      {"uploadDurationMs", 5}};
    const json second{{"stage", "put"},
                      {"status", "failure"},
                      {"fileName", "a.m4a"},
                      {"mimeType", "audio/mp4"},
                      {"fileSize", 10},
                      {"uploadDurationMs", 9},
                      {"errorCategory", "http_error"},
                      {"statusCode", 403},
                      {"clientMessage", "denied"}};
    for (const json &body : {first, second}) {
        const auto result =
            client()->Post("/chapters/upload-telemetry", bearer(tokens.access, kCampaign),
                           body.dump(), "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 204);
    }
    EXPECT_EQ(controlGet("/telemetry").at("telemetry"),
              json::array({{{"campaignId", kCampaign}, {"body", first}},
                           {{"campaignId", kCampaign}, {"body", second}}}));
}

} // namespace
