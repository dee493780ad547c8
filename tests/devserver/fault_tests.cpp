// Injected faults, each observed from a client: status, delay, drop mid-body, drop before
// answering.

#include "devserver_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace quillmark::test;

namespace {

class Faults : public testing::Test {
protected:
    void SetUp() override {
        // Reset runs before the sign-in, so the tokens taken here are not cleared by it and stay
        // valid for the test body; no fault from an earlier test is left registered.
        controlPost("/reset");
        tokens = signIn();
    }
    Tokens tokens;
};

// The fault covers GET under /campaigns with count 2. The session request is outside the prefix
// and passes through. The next two /campaigns calls get 503 with the given JSON body, the third
// gets the real 200, and the used-up fault is gone from the list.
TEST_F(Faults, AStatusFaultAnswersTheNextMatchingRequestsOnly) {
    controlPost("/faults", {{"method", "GET"},
                            {"pathPrefix", "/campaigns"},
                            {"count", 2},
                            {"status", 503},
                            {"body", {{"error", "maintenance"}}}});
    auto http = client();
    EXPECT_EQ(http->Get("/api/auth/session", bearer(tokens.access))->status, 200) << "other path";
    for (int i = 0; i < 2; ++i) {
        const auto result = http->Get("/campaigns", bearer(tokens.access));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 503);
        EXPECT_EQ(json::parse(result->body), json({{"error", "maintenance"}}));
    }
    EXPECT_EQ(http->Get("/campaigns", bearer(tokens.access))->status, 200);
    EXPECT_TRUE(controlGet("/faults").at("faults").empty());
}

// rawBody is sent byte for byte, so an empty string gives an empty 200 body and "{not json"
// arrives unparsed. The body field, by contrast, carries a JSON value.
TEST_F(Faults, AStatusFaultCanServeAnyBodyIncludingNone) {
    controlPost("/faults", {{"pathPrefix", "/api/auth/session"}, {"status", 200}, {"rawBody", ""}});
    controlPost("/faults",
                {{"pathPrefix", "/campaigns"}, {"status", 200}, {"rawBody", "{not json"}});
    const auto empty = client()->Get("/api/auth/session", bearer(tokens.access));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->body, "");
    EXPECT_EQ(client()->Get("/campaigns", bearer(tokens.access))->body, "{not json");
}

TEST_F(Faults, ADelayHoldsTheAnswer) {
    controlPost("/faults", {{"pathPrefix", "/campaigns"}, {"delayMs", 400}});
    // steady_clock is used so a change of the wall clock cannot shorten or stretch the measured
    // delay; only a lower bound of 400 ms is checked.
    const auto started = std::chrono::steady_clock::now();
    const auto result = client()->Get("/campaigns", bearer(tokens.access));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_GE(elapsed, std::chrono::milliseconds(400));
}

TEST_F(Faults, ClosingBeforeTheAnswerGivesTheClientNoResponse) {
    // Count 3: some clients silently send the request again on a dropped connection.
    controlPost(
        "/faults",
        {{"pathPrefix", "/chapters/upload-url"}, {"count", 3}, {"closeBeforeAnswer", true}});
    // The sequence is read before the request, so awaitRecorded returns the dropped upload-url
    // call rather than the fixture's sign-in requests.
    const auto since = lastRecordedSequence();
    const json body{{"fileName", "a.m4a"}, {"mimeType", "audio/mp4"}, {"fileSize", 1}};
    const auto result = client()->Post("/chapters/upload-url", bearer(tokens.access, kCampaign),
                                       body.dump(), "application/json");
    // No Result at all, rather than an error status: the connection closed before any status line
    // arrived.
    EXPECT_FALSE(result);
    const json recorded = awaitRecorded(since).at(0);
    EXPECT_EQ(recorded.at("dropped"), true);
    // bodyBytes equal to the dumped body's length shows that the whole body was consumed before
    // the close.
    EXPECT_EQ(recorded.at("bodyBytes"), body.dump().size()) << "the body is read before the drop";
    // A handled presign would have created an object; the empty list shows that the handler never
    // ran.
    EXPECT_TRUE(controlGet("/objects").at("objects").empty()) << "a dropped request has no effect";
}

TEST_F(Faults, ClosingAfterSomeBodyBytesCutsAPutThere) {
    // 4 << 20 is 4194304 bytes, far past the cut at 100000, so the drop falls mid-body.
    constexpr std::size_t kSize = std::size_t{4} << 20;
    constexpr std::uint64_t kCut = 100000;
    controlPost("/faults",
                {{"method", "PUT"}, {"pathPrefix", "/storage/"}, {"closeAfterBodyBytes", kCut}});
    // Presign is a POST, so the PUT-only fault registered above leaves it untouched.
    const Presigned upload = presign(tokens.access, kSize);
    const auto since = lastRecordedSequence();
    const std::string body(kSize, 'b');
    const auto started = std::chrono::steady_clock::now();
    const auto cut = client()->Put(pathAndQuery(upload.uploadUrl), body, "audio/mp4");
    EXPECT_FALSE(cut);
    // At once, not after the kernel gives up on a half-closed connection a minute later.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const json recorded = awaitRecorded(since).at(0);
    EXPECT_EQ(recorded.at("bodyBytes"), kCut);
    EXPECT_EQ(recorded.at("dropped"), true);
    // An empty data folder means the 100000 bytes that were received left no partial file behind.
    EXPECT_TRUE(std::filesystem::is_empty(server().dataDir())) << "the partial object is gone";

    // The fault was used up: the same URL now works.
    const auto retry = client()->Put(pathAndQuery(upload.uploadUrl), body, "audio/mp4");
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->status, 200);
}

TEST_F(Faults, MalformedFaultsAreRefused) {
    // Each case breaks one rule: a missing pathPrefix, a prefix without a leading slash, a fault
    // with no action, a status combined with closeBeforeAnswer, status 42, count 0, a non-numeric
    // delay, or a body without a status.
    const std::vector<json> cases = {
        {{"status", 500}},
        {{"pathPrefix", "campaigns"}, {"status", 500}},
        {{"pathPrefix", "/campaigns"}},
        {{"pathPrefix", "/campaigns"}, {"status", 500}, {"closeBeforeAnswer", true}},
        {{"pathPrefix", "/campaigns"}, {"status", 42}},
        {{"pathPrefix", "/campaigns"}, {"status", 500}, {"count", 0}},
        {{"pathPrefix", "/campaigns"}, {"delayMs", "soon"}},
        {{"pathPrefix", "/campaigns"}, {"body", {{"a", 1}}}},
    };
    for (const json &fault : cases) {
        // Posted with a plain client, so the status of each refusal can be checked directly.
        const auto result = client()->Post("/_control/faults", fault.dump(), "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400) << fault.dump();
    }
    // Refused faults must not be stored, even partly.
    EXPECT_TRUE(controlGet("/faults").at("faults").empty());
}

} // namespace
