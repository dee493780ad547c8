#pragma once

// Shared by the dev server tests: the server process (started once for the whole binary) and small
// clients for its three roles.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace quillmark::test {

using json = nlohmann::ordered_json;

// A verifier and its S256 challenge, computed independently of our code with
// `printf %s VERIFIER | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d =`.
inline const std::string kVerifier = "dBjftJeZ4CZP-mJxrp0m9ynKhrbBcXjDJR0U7JmnOZ8";
inline const std::string kChallenge = "A0ed0zHhRB5UhAUnGd3Sq0i1aPgtF6UkiORnxIL74vY";
inline const std::string kRedirectUri = "quillmark-recorder://auth/callback";
inline const std::string kClientId = "quillmark-recorder";
inline const std::string kCampaign = "campaign-dev-1";

// The real executable, started with the given extra arguments and stopped with SIGTERM.
class DevServerProcess {
public:
    explicit DevServerProcess(const QStringList &extraArguments = {});
    ~DevServerProcess();
    DevServerProcess(const DevServerProcess &) = delete;
    DevServerProcess &operator=(const DevServerProcess &) = delete;

    // SIGTERM, then waits; the exit code, or -1 when it did not end within the time limit.
    int stop(int timeoutMs = 10000);

    const std::string &baseUrl() const { return baseUrl_; }
    std::string dataDir() const { return dataDir_.path().toStdString(); }
    qint64 pid() const { return process_.processId(); }
    // A line of /proc/<pid>/status in KiB ("VmHWM", "VmRSS").
    long memoryKiB(const char *field) const;

private:
    QTemporaryDir dataDir_;
    QProcess process_;
    std::string baseUrl_;
};

// The binary-wide plain-HTTP server.
DevServerProcess &server();

std::unique_ptr<httplib::Client> client(const std::string &baseUrl = server().baseUrl());

json controlGet(const std::string &path);
json controlPost(const std::string &path, const json &body = json::object());

// Parses the query of a URL into its (decoded) parameters.
std::map<std::string, std::string> queryOf(const std::string &url);
// The path and query of an absolute URL.
std::string pathAndQuery(const std::string &url);

std::string authorizeTarget(const std::map<std::string, std::string> &overrides = {});
// The Location header exactly as sent (the library's client decodes it), empty when none.
std::string rawLocation(const std::string &target);
// A fresh code bound to kChallenge, obtained like a browser would (the Location of the redirect).
std::string newCode();
httplib::Result exchangeCode(const std::string &code, const std::string &verifier = kVerifier,
                             const std::string &redirectUri = kRedirectUri,
                             const std::string &clientId = kClientId);
httplib::Result refresh(const std::string &refreshToken);

struct Tokens {
    std::string access;
    std::string refresh;
};
Tokens signIn();

httplib::Headers bearer(const std::string &token, const std::string &campaignId = {});

struct Presigned {
    std::string uploadUrl;
    std::string publicUrl;
    json reply;
};
Presigned presign(const std::string &token, std::uint64_t size,
                  const std::string &campaignId = kCampaign);
httplib::Result createChapter(const std::string &token, const std::string &publicUrl,
                              const std::string &campaignId = kCampaign);

// Recorded requests after sequence number `since`.
json recordedSince(std::uint64_t since);
std::uint64_t lastRecordedSequence();
// Waits (on the server, without polling) until a request after `since` has been recorded; the
// server records a request once it is done with it.
json awaitRecorded(std::uint64_t since);

} // namespace quillmark::test
