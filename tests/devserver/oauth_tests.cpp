// The sign-in service: authorization redirect, PKCE-checked code exchange, refresh rotation.

#include "devserver_support.h"

#include <gtest/gtest.h>

using namespace quillmark::test;

namespace {

class SignIn : public testing::Test {
protected:
    // Only a reset; each test takes its own codes or tokens.
    void SetUp() override { controlPost("/reset"); }
};

std::string errorOf(const httplib::Result &result) {
    // Gives the "error" member of a JSON reply, or empty when it is absent, and "no response" when
    // the request got no reply. A body that is not JSON makes json::parse throw.
    return result ? json::parse(result->body).value("error", "") : "no response";
}

TEST_F(SignIn, AuthorizationRedirectsToTheCallbackWithACodeAndTheEncodedState) {
    // The state mixes a space, '&', '=', '/' and a non-ASCII letter. The raw Location must carry
    // each of them percent-encoded, with the é as its two UTF-8 bytes. queryOf must decode them
    // back to the original.
    const std::string state = "a b&c=d/é";
    const std::string location = rawLocation(authorizeTarget({{"state", state}}));
    // rfind with start position 0 can only match at the beginning, so this is a starts-with check.
    EXPECT_EQ(location.rfind(kRedirectUri + "?code=", 0), 0u) << location;
    EXPECT_NE(location.find("&state=a%20b%26c%3Dd%2F%C3%A9"), std::string::npos) << location;
    const auto query = queryOf(location);
    EXPECT_EQ(query.at("state"), state);
    EXPECT_GE(query.at("code").size(), 43u);
}

TEST_F(SignIn, MalformedAuthorizationRequestsGetAPageAndNeverARedirect) {
    // Each map changes one parameter of the default request: the redirect URI, the client, the
    // response type, the challenge (value, length, characters or method) or the state. Every case
    // must get a 400 page with no Location header.
    const std::vector<std::map<std::string, std::string>> cases = {
        {{"redirect_uri", "https://attacker.test/callback"}},
        {{"redirect_uri", "(absent)"}},
        {{"client_id", "someone-else"}},
        {{"response_type", "token"}},
        {{"code_challenge", "(absent)"}},
        {{"code_challenge", "too-short"}},
        {{"code_challenge", std::string(43, '*')}},
        {{"code_challenge_method", "plain"}},
        {{"state", "(absent)"}},
    };
    for (const auto &overrides : cases) {
        const auto result = client()->Get(authorizeTarget(overrides));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400)
            << overrides.begin()->first << "=" << overrides.begin()->second;
        EXPECT_FALSE(result->has_header("Location"));
    }
}

TEST_F(SignIn, ARefusedAuthorizationRedirectsWithAccessDeniedOnce) {
    // A count of 1 refuses exactly one authorization. The first redirect carries
    // error=access_denied and the encoded state; the next newCode gets a code again.
    controlPost("/oauth", {{"refuseAuthorizations", 1}});
    EXPECT_EQ(rawLocation(authorizeTarget({{"state", "s 1"}})),
              kRedirectUri + "?error=access_denied&state=s%201");
    EXPECT_NO_THROW(newCode());
}

TEST_F(SignIn, TheCodeExchangeChecksVerifierRedirectAndClient) {
    struct Case {
        const char *what;
        std::string verifier;
        std::string redirectUri;
        std::string clientId;
        int status;
        std::string error;
    };
    // Each case takes a fresh code, so the single-use rule cannot hide a different check. A bad
    // verifier or redirect gives invalid_grant, another client gives invalid_client, and a missing
    // verifier gives invalid_request.
    const std::vector<Case> cases = {
        {"right verifier", kVerifier, kRedirectUri, kClientId, 200, ""},
        {"wrong verifier", std::string(43, 'x'), kRedirectUri, kClientId, 400, "invalid_grant"},
        {"challenge sent as verifier", kChallenge, kRedirectUri, kClientId, 400, "invalid_grant"},
        {"other redirect", kVerifier, "quillmark-recorder://auth/other", kClientId, 400,
         "invalid_grant"},
        {"other client", kVerifier, kRedirectUri, "other-client", 400, "invalid_client"},
        {"no verifier", "", kRedirectUri, kClientId, 400, "invalid_request"},
    };
    for (const auto &c : cases) {
        const auto result = exchangeCode(newCode(), c.verifier, c.redirectUri, c.clientId);
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(result->status, c.status) << c.what << ": " << result->body;
        if (c.status == 200) {
            const json reply = json::parse(result->body);
            EXPECT_EQ(reply.at("token_type"), "Bearer");
            EXPECT_GT(reply.at("expires_in").get<int>(), 0);
            EXPECT_FALSE(reply.at("access_token").get<std::string>().empty());
            EXPECT_FALSE(reply.at("refresh_token").get<std::string>().empty());
            EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
        } else {
            EXPECT_EQ(errorOf(result), c.error) << c.what;
        }
    }
}

TEST_F(SignIn, ACodeIsSingleUseAndItsReplayRevokesWhatItBought) {
    // After a successful exchange, replaying the same code is refused with invalid_grant. The
    // access token the first exchange bought then answers 401, and the recorder notes "already
    // used".
    const std::string code = newCode();
    const auto first = exchangeCode(code);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    const std::string access = json::parse(first->body).at("access_token");
    ASSERT_EQ(client()->Get("/campaigns", bearer(access))->status, 200);

    // The sequence is read after the first exchange and its GET, so recordedSince(since).at(0) is
    // the replayed exchange.
    const auto since = lastRecordedSequence();
    const auto second = exchangeCode(code);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 400);
    EXPECT_EQ(errorOf(second), "invalid_grant");
    EXPECT_EQ(client()->Get("/campaigns", bearer(access))->status, 401);
    const json replay = recordedSince(since).at(0);
    EXPECT_EQ(replay.at("status"), 400);
    EXPECT_NE(replay.at("note").get<std::string>().find("already used"), std::string::npos);
}

TEST_F(SignIn, RefreshRotatesBothTokens) {
    // Both tokens change on refresh. The old refresh token is refused afterwards, while the new
    // one still works.
    const Tokens first = signIn();
    const auto result = refresh(first.refresh);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    const json second = json::parse(result->body);
    EXPECT_NE(second.at("access_token"), first.access);
    EXPECT_NE(second.at("refresh_token"), first.refresh);
    EXPECT_EQ(client()->Get("/campaigns", bearer(second.at("access_token")))->status, 200);

    const auto reused = refresh(first.refresh);
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->status, 400);
    EXPECT_EQ(errorOf(reused), "invalid_grant");
    EXPECT_EQ(refresh(second.at("refresh_token"))->status, 200);
}

TEST_F(SignIn, TokenRepliesLeaveOutWhatTheControlSaysForTheNextRepliesOnly) {
    // The counts run per token reply. omitAccessToken 1 affects only the first reply and
    // omitRefreshToken 2 the first two. So the first reply lacks both tokens, the second lacks
    // only the refresh token, and the third has both.
    controlPost("/oauth", {{"omitAccessToken", 1}, {"omitRefreshToken", 2}});
    const json first = json::parse(exchangeCode(newCode())->body);
    EXPECT_FALSE(first.contains("access_token"));
    EXPECT_FALSE(first.contains("refresh_token"));
    const json second = json::parse(exchangeCode(newCode())->body);
    EXPECT_TRUE(second.contains("access_token"));
    EXPECT_FALSE(second.contains("refresh_token"));
    const json third = json::parse(exchangeCode(newCode())->body);
    EXPECT_TRUE(third.contains("access_token"));
    EXPECT_TRUE(third.contains("refresh_token"));
}

TEST_F(SignIn, TheRecorderKeepsTheFormButNoSecret) {
    const auto since = lastRecordedSequence();
    const std::string code = newCode();
    const json exchanged = json::parse(exchangeCode(code)->body);
    const Tokens tokens{exchanged.at("access_token"), exchanged.at("refresh_token")};
    const auto refreshed = json::parse(refresh(tokens.refresh)->body);
    client()->Get("/campaigns", bearer(refreshed.at("access_token")));

    // Every request since the sequence is dumped and searched for the code, the verifier and all
    // four tokens.
    const json recorded = recordedSince(since);
    const std::string dump = recorded.dump();
    for (const std::string &secret : {code, kVerifier, tokens.access, tokens.refresh,
                                      refreshed.at("access_token").get<std::string>(),
                                      refreshed.at("refresh_token").get<std::string>()}) {
        EXPECT_EQ(dump.find(secret), std::string::npos) << "a secret reached the recorder";
    }
    // Index 0 is the authorize request made by newCode, so the exchange is at index 1; the path
    // assertion guards this. Form fields keep their order, with the code and the verifier shown as
    // "[redacted]".
    const json &exchange = recorded.at(1);
    ASSERT_EQ(exchange.at("path"), "/oauth/token");
    EXPECT_EQ(exchange.at("body"), json::parse(R"([["grant_type","authorization_code"],
        ["client_id","quillmark-recorder"],["redirect_uri","quillmark-recorder://auth/callback"],
        ["code","[redacted]"],["code_verifier","[redacted]"]])"));
    // back() is the final GET on /campaigns, whose bearer header must be redacted.
    EXPECT_EQ(recorded.back().at("headers").at("Authorization"), "[redacted]");
}

} // namespace
