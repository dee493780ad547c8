// Presigned uploads: URL shape, signature and size checks, streaming to disk, chapter creation.

#include "devserver_support.h"

#include "crypto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

using namespace quillmark::test;
namespace fs = std::filesystem;

namespace {

class Storage : public testing::Test {
protected:
    // Each test starts from a reset server with a fresh access token for presign and chapter
    // calls.
    void SetUp() override {
        controlPost("/reset");
        tokens = signIn();
    }

    // The server's own object list, read through the control API.
    json objects() { return controlGet("/objects").at("objects"); }

    // Names in the data folder, so a test can see that nothing half-written stays behind.
    static std::vector<std::string> dataFiles() {
        std::vector<std::string> names;
        // Only the top level of the data folder is listed, and only names.
        for (const auto &entry : fs::directory_iterator(server().dataDir())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    Tokens tokens;
};

// Deterministic bytes made as they are sent, so no test holds a large body: one pseudo-random
// block, each copy stamped with its number so that a lost, repeated or reordered chunk changes
// the hash.
class ByteStream {
public:
    // 256 << 10 is 262144 bytes: the size of the one block and the most a single fill returns.
    static constexpr std::size_t kBlock = std::size_t{256} << 10;

    // The block is filled once by an xorshift step from a fixed seed, so every run yields the same
    // bytes. Each byte is the top 8 bits of the state.
    ByteStream() : block_(kBlock) {
        std::uint64_t state = 0x9e3779b97f4a7c15ULL;
        for (char &byte : block_) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            byte = static_cast<char>(state >> 56);
        }
    }
    // Fills at most kBlock bytes; returns how many.
    std::size_t fill(char *out, std::size_t length) {
        // A request longer than kBlock gets a short fill, so the caller must keep asking.
        const std::size_t n = std::min(length, kBlock);
        std::memcpy(out, block_.data(), n);
        // copies_ numbers the fills 0, 1, 2 and so on. The stamp overwrites the first 8 bytes in
        // host byte order, or all n bytes when n is below 8.
        const std::uint64_t stamp = copies_++;
        std::memcpy(out, &stamp, std::min(n, sizeof stamp));
        return n;
    }

private:
    std::vector<char> block_;
    std::uint64_t copies_ = 0;
};

TEST_F(Storage, PresignAnswersASignedUrlAPublicUrlAndTheHeadersToSend) {
    const Presigned upload = presign(tokens.access, 1234);
    const std::string base = server().baseUrl();
    // The key is 32 hex digits, the signature 64 and expires a decimal number. base goes into the
    // pattern unescaped, so its dots match any character.
    EXPECT_TRUE(std::regex_match(
        upload.uploadUrl,
        std::regex(base + "/storage/[0-9a-f]{32}\\?expires=[0-9]+&signature=[0-9a-f]{64}")))
        << upload.uploadUrl;
    // The public URL must be the upload URL cut at its '?'.
    EXPECT_EQ(upload.publicUrl, upload.uploadUrl.substr(0, upload.uploadUrl.find('?')));
    EXPECT_EQ(upload.reply.at("headers"), json({{"Content-Type", "audio/mp4"}}));
    // Two presigns of the same size must still name different keys.
    EXPECT_NE(presign(tokens.access, 1234).uploadUrl, upload.uploadUrl) << "keys must be fresh";

    // With headers switched off, the reply has no headers member and a PUT with an empty content
    // type is accepted.
    controlPost("/presign", {{"headers", false}});
    const Presigned bare = presign(tokens.access, 3);
    EXPECT_FALSE(bare.reply.contains("headers"));
    // Without announced headers, a PUT without Content-Type is fine.
    const auto put = client()->Put(pathAndQuery(bare.uploadUrl), "abc", "");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200) << put->body;
}

TEST_F(Storage, PresignRefusesUnknownCampaignsAndMalformedBodies) {
    // The cases are an unknown campaign, a negative size, a size sent as a string, an empty file
    // name, and a mime type carrying CR LF. Any status of at least 400 passes, and no object may
    // be created.
    const std::vector<std::pair<std::string, json>> cases = {
        {"campaign-unknown", {{"fileName", "a.m4a"}, {"mimeType", "audio/mp4"}, {"fileSize", 1}}},
        {kCampaign, {{"fileName", "a.m4a"}, {"mimeType", "audio/mp4"}, {"fileSize", -1}}},
        {kCampaign, {{"fileName", "a.m4a"}, {"mimeType", "audio/mp4"}, {"fileSize", "12"}}},
        {kCampaign, {{"fileName", ""}, {"mimeType", "audio/mp4"}, {"fileSize", 1}}},
        {kCampaign,
         {{"fileName", "a.m4a"}, {"mimeType", "audio/mp4\r\nX-Evil: 1"}, {"fileSize", 1}}},
    };
    for (const auto &[campaign, body] : cases) {
        const auto result = client()->Post("/chapters/upload-url", bearer(tokens.access, campaign),
                                           body.dump(), "application/json");
        ASSERT_TRUE(result);
        EXPECT_GE(result->status, 400) << body.dump();
    }
    EXPECT_TRUE(objects().empty());
}

TEST_F(Storage, RefusedPutsAreAnsweredAfterTheBodyAndKeepTheConnectionUsable) {
    // 3 << 20 is 3145728 bytes, enough that an answer sent before the body was read would leave
    // bytes in the connection.
    constexpr std::size_t kSize = std::size_t{3} << 20;
    const std::string body(kSize, 'q');
    struct Case {
        const char *what;
        std::function<std::string(const Presigned &)> target;
        std::string contentType;
        httplib::Headers extraHeaders;
        std::size_t bodySize;
        int status;
    };
    const auto asIs = [](const Presigned &p) { return pathAndQuery(p.uploadUrl); };
    const auto tampered = [](const Presigned &p) {
        std::string target = pathAndQuery(p.uploadUrl);
        // Turns the last signature digit into '1' if it was '0' and into '0' otherwise, so it
        // always changes.
        target.back() = target.back() == '0' ? '1' : '0';
        return target;
    };
    // Keeps the signature but moves expires an hour later, which must be refused with 403.
    const auto laterExpiry = [](const Presigned &p) {
        const auto query = queryOf(p.uploadUrl);
        return pathAndQuery(p.publicUrl) +
               "?expires=" + std::to_string(std::stoll(query.at("expires")) + 3600) +
               "&signature=" + query.at("signature");
    };
    const auto otherKey = [](const Presigned &p) {
        std::string target = pathAndQuery(p.uploadUrl);
        // "/storage/" is 9 characters, so index 9 is the first hex digit of the key. Changing it
        // names a key that was never presigned, which gives 404, not 403.
        target[9] = target[9] == 'a' ? 'b' : 'a';
        return target;
    };
    const auto unsigned_ = [](const Presigned &p) { return pathAndQuery(p.publicUrl); };
    const std::vector<Case> cases = {
        {"tampered signature", tampered, "audio/mp4", {}, kSize, 403},
        {"extended expiry", laterExpiry, "audio/mp4", {}, kSize, 403},
        {"key of another upload", otherKey, "audio/mp4", {}, kSize, 404},
        {"no signature", unsigned_, "audio/mp4", {}, kSize, 403},
        {"shorter than announced", asIs, "audio/mp4", {}, kSize - 1, 400},
        {"bearer token sent along", asIs, "audio/mp4", {{"Authorization", "Bearer x"}}, kSize, 400},
        {"wrong content type", asIs, "application/octet-stream", {}, kSize, 400},
        {"no content type", asIs, "", {}, kSize, 400},
    };
    // A single client serves every case, so each follow-up GET reuses the connection the refused
    // PUT went over.
    auto http = client();
    for (const auto &c : cases) {
        const Presigned upload = presign(tokens.access, kSize);
        const auto result =
            http->Put(c.target(upload), c.extraHeaders, body.data(), c.bodySize, c.contentType);
        ASSERT_TRUE(result) << c.what << ": " << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status) << c.what << ": " << result->body;
        // The body was drained, not parsed as further requests: the same connection still works.
        const auto next = http->Get("/campaigns", bearer(tokens.access));
        ASSERT_TRUE(next) << c.what;
        EXPECT_EQ(next->status, 200) << c.what;
    }
    // Presigns may have created objects, but none may be stored, and no file may remain on disk.
    for (const json &object : objects())
        EXPECT_FALSE(object.at("stored").get<bool>());
    EXPECT_TRUE(dataFiles().empty());
}

TEST_F(Storage, AnExpiredUrlIsRefused) {
    // ttlSeconds -5 issues a URL that has already expired; the PUT gets 403 with error
    // AccessDenied.
    controlPost("/presign", {{"ttlSeconds", -5}});
    const Presigned upload = presign(tokens.access, 5);
    const auto result = client()->Put(pathAndQuery(upload.uploadUrl), "12345", "audio/mp4");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 403);
    EXPECT_EQ(json::parse(result->body).at("error"), "AccessDenied");
}

TEST_F(Storage, AChapterNeedsAnUploadedObjectOfTheAnnouncedSizeAndOnlyOnce) {
    // Order of checks: 409 before any upload. After the 6-byte PUT, another campaign, a path
    // containing "..", and text that is not a URL all give 400. The first valid create gives 201
    // with TRANSCRIBING; a second create and a second PUT both give 409.
    const Presigned upload = presign(tokens.access, 6);
    EXPECT_EQ(createChapter(tokens.access, upload.publicUrl)->status, 409)
        << "nothing uploaded yet";
    ASSERT_EQ(client()->Put(pathAndQuery(upload.uploadUrl), "sixsix", "audio/mp4")->status, 200);
    EXPECT_EQ(createChapter(tokens.access, upload.publicUrl, "campaign-dev-2")->status, 400)
        << "another campaign's object";
    EXPECT_EQ(createChapter(tokens.access, server().baseUrl() + "/storage/../etc/passwd")->status,
              400);
    EXPECT_EQ(createChapter(tokens.access, "not a url")->status, 400);

    const auto created = createChapter(tokens.access, upload.publicUrl);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201);
    EXPECT_EQ(json::parse(created->body).at("status"), "TRANSCRIBING");
    EXPECT_EQ(createChapter(tokens.access, upload.publicUrl)->status, 409) << "already a chapter";
    EXPECT_EQ(client()->Put(pathAndQuery(upload.uploadUrl), "sixsix", "audio/mp4")->status, 409)
        << "a chapter's object stays as it was";
}

TEST_F(Storage, A200MegabytePutLandsIntactWhileTheServerStaysSmall) {
    // 200 << 20 is 209715200 bytes.
    constexpr std::size_t kSize = std::size_t{200} << 20;
    const Presigned upload = presign(tokens.access, kSize);
    // VmHWM is the server's peak resident size so far; the growth compares the peak before and
    // after the PUT.
    const long peakBefore = server().memoryKiB("VmHWM");

    ByteStream bytes;
    quillmark::devserver::Sha256Stream sent;
    std::vector<char> chunk(ByteStream::kBlock);
    auto http = client();
    const auto started = std::chrono::steady_clock::now();
    // The content-provider form: httplib asks for up to `length` bytes per call. Each call sends
    // one stamped block of at most 256 KiB and hashes exactly what it sent, so the test never
    // holds the whole body either.
    const auto result = http->Put(
        pathAndQuery(upload.uploadUrl), {}, kSize,
        [&](std::size_t, std::size_t length, httplib::DataSink &sink) {
            const std::size_t n = bytes.fill(chunk.data(), length);
            sent.update(chunk.data(), n);
            // When the sink's write fails, the false result stops the upload.
            return sink.write(chunk.data(), n);
        },
        "audio/mp4");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    ASSERT_EQ(result->status, 200) << result->body;
    const long peakGrowthKiB = server().memoryKiB("VmHWM") - peakBefore;

    const std::string expected = sent.finishHex();
    // The ETag must be the quoted hex SHA-256 of the bytes sent.
    EXPECT_EQ(result->get_header_value("ETag"), "\"" + expected + "\"");
    const json object = objects().at(0);
    EXPECT_EQ(object.at("sha256"), expected);
    // Hash what is on disk, independently of what the server says it stored.
    const fs::path path = fs::path(server().dataDir()) / object.at("key").get<std::string>();
    ASSERT_EQ(fs::file_size(path), kSize);
    std::ifstream file(path, std::ios::binary);
    quillmark::devserver::Sha256Stream stored;
    // The condition also takes the last short read: read fails when fewer than chunk.size() bytes
    // remain, but gcount still reports them.
    while (file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) ||
           file.gcount() > 0) {
        stored.update(chunk.data(), static_cast<std::size_t>(file.gcount()));
    }
    EXPECT_EQ(stored.finishHex(), expected);
    EXPECT_EQ(dataFiles().size(), 1u);

    // 32 * 1024 KiB is 32 MiB, a small fraction of the 200 MiB body, so the server cannot have
    // held the body in memory.
    EXPECT_LT(peakGrowthKiB, 32 * 1024) << "the body must be streamed, not held";
    // Throughput is bytes over seconds over 1048576, printed for reading only and not asserted.
    std::cout << "[ measure  ] 200 MiB PUT: " << kSize / seconds / (1024 * 1024)
              << " MiB/s, server peak RSS " << server().memoryKiB("VmHWM") / 1024 << " MiB (grew "
              << peakGrowthKiB / 1024 << " MiB during the PUT)" << std::endl;
    EXPECT_EQ(createChapter(tokens.access, upload.publicUrl)->status, 201);
}

TEST_F(Storage, AClientThatGivesUpMidBodyLeavesNothingBehind) {
    constexpr std::size_t kSize = std::size_t{8} << 20;
    const Presigned upload = presign(tokens.access, kSize);
    const auto since = lastRecordedSequence();
    std::vector<char> chunk(std::size_t{64} << 10, 'z');
    // The provider writes 64 KiB per call and returns false once the offset reaches 4 MiB, half
    // the announced size, so the client aborts the upload.
    const auto result = client()->Put(
        pathAndQuery(upload.uploadUrl), {}, kSize,
        [&](std::size_t offset, std::size_t, httplib::DataSink &sink) {
            return offset < kSize / 2 && sink.write(chunk.data(), chunk.size());
        },
        "audio/mp4");
    EXPECT_FALSE(result);
    // back() is the last record, the aborted PUT, which must have fewer bytes than announced.
    const json recorded = awaitRecorded(since).back();
    EXPECT_EQ(recorded.at("method"), "PUT");
    EXPECT_LT(recorded.at("bodyBytes").get<std::uint64_t>(), kSize);
    EXPECT_FALSE(objects().at(0).at("stored").get<bool>());
    EXPECT_TRUE(dataFiles().empty());
}

} // namespace
