// The control API's guards and the server's own building blocks.

#include "devserver_support.h"

#include "connection.h"
#include "crypto.h"
#include "dev_server_impl.h"
#include "url_coding.h"

#include <gtest/gtest.h>

using namespace quillmark::test;
using namespace quillmark::devserver;

namespace {

TEST(ControlApi, OnlyLoopbackPeersCount) {
    const std::vector<std::pair<const char *, bool>> cases = {
        {"127.0.0.1", true},        {"127.3.2.1", true},      {"::1", true},
        {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},      {"128.0.0.1", false},
        {"::ffff:10.0.0.1", false}, {"fe80::1", false},       {"", false},
        {"localhost", false},       {"127.0.0.1.evil", false}};
    for (const auto &[address, loopback] : cases) {
        EXPECT_EQ(isLoopbackAddress(address), loopback) << address;
    }
}

// A request carrying an Origin header, or a Host that names anything but localhost, gets 403.
// "localhost:1" succeeds, so the port in Host is not compared.
TEST(ControlApi, RefusesBrowserContextsAndForeignHostNames) {
    const std::vector<std::pair<const char *, httplib::Headers>> cases = {
        {"a cross-site page", {{"Origin", "https://attacker.test"}}},
        {"a rebound host name", {{"Host", "attacker.test"}}},
    };
    for (const auto &[what, headers] : cases) {
        const auto result = client()->Post("/_control/reset", headers, "{}", "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 403) << what;
    }
    const auto local =
        client()->Post("/_control/reset", {{"Host", "localhost:1"}}, "{}", "application/json");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->status, 200);
}

// A fault set for every /_control/ path must not hit the control routes themselves, or the /faults
// GET would throw from parseBody. Control calls also add nothing to the request log. The closing
// reset clears the fault for later tests.
TEST(ControlApi, ControlRequestsAreNotFaultedOrRecorded) {
    controlPost("/reset");
    controlPost("/faults", {{"pathPrefix", "/_control/"}, {"status", 500}});
    const auto since = lastRecordedSequence();
    EXPECT_NO_THROW(controlGet("/faults"));
    EXPECT_TRUE(recordedSince(since).empty());
    controlPost("/reset");
}

// Only a key of exactly 32 characters directly under /storage/ is accepted; lowercase hex and 'a'
// pass. Shorter, longer and uppercase keys, "..", nested paths, trailing or doubled slashes and
// other prefixes are all refused.
TEST(ObjectKeys, OnlyServerMadeKeysReachTheFileSystem) {
    const std::string key(32, 'a');
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/storage/" + key, true},
        {"/storage/0123456789abcdef0123456789abcdef", true},
        {"/storage/" + std::string(31, 'a'), false},
        {"/storage/" + std::string(33, 'a'), false},
        {"/storage/" + std::string(32, 'A'), false},
        {"/storage/../" + std::string(29, 'a'), false},
        {"/storage/" + std::string(16, 'a') + "/" + std::string(15, 'a'), false},
        {"/storage/" + key + "/", false},
        {"/storage//" + key, false},
        {"/other/" + key, false},
    };
    for (const auto &[path, valid] : cases) {
        EXPECT_EQ(objectKeyFromPath(path).has_value(), valid) << path;
    }
}

// Percent-encoded dots and slashes in a PUT path match no route, so the reply is 404 rather than a
// file access.
TEST(ObjectKeys, EncodedTraversalInAPutPathFindsNoRoute) {
    for (const std::string &path : {std::string("/storage/..%2f..%2fetc%2fpasswd"),
                                    "/storage/%2e%2e/" + std::string(29, 'a')}) {
        const auto result = client()->Put(path, "x", "audio/mp4");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 404) << path;
    }
}

// Letters, digits and "-._~" pass through the encoder unchanged; everything else becomes its UTF-8
// bytes in %XX form, so space is %20 and plus is %2B. parseForm turns "+" into a space, keeps
// repeated names in order and gives a bare name an empty value. It refuses truncated or non-hex
// escapes. singleField raises its flag when a name appears twice.
TEST(Coding, QueryComponentsRoundTrip) {
    EXPECT_EQ(encodeQueryComponent("quillmark-recorder://auth/callback"),
              "quillmark-recorder%3A%2F%2Fauth%2Fcallback");
    EXPECT_EQ(encodeQueryComponent("A-z0.9_~ +é"), "A-z0.9_~%20%2B%C3%A9");
    FormFields fields;
    ASSERT_TRUE(parseForm("b=1+2&a=%C3%A9&a=&flag", fields));
    EXPECT_EQ(fields, (FormFields{{"b", "1 2"}, {"a", "é"}, {"a", ""}, {"flag", ""}}));
    bool twice = false;
    EXPECT_EQ(singleField(fields, "a", &twice), "");
    EXPECT_TRUE(twice);
    for (const char *malformed : {"a=%", "a=%4", "a=%zz"})
        EXPECT_FALSE(parseForm(malformed, fields)) << malformed;
}

TEST(Crypto, PkceAndHmacMatchPublishedVectors) {
    EXPECT_EQ(pkceS256(kVerifier), kChallenge);
    // RFC 4231, test case 2.
    EXPECT_EQ(toHex(hmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Strings of unequal length compare unequal.
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
    EXPECT_NE(randomToken(), randomToken());
    // 43 characters is what 32 random bytes give in unpadded base64url: 256 bits at 6 bits a
    // character is 42.7, rounded up.
    EXPECT_EQ(randomToken(32).size(), 43u);
}

} // namespace
