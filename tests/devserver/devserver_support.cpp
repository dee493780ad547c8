/*
 * Runs the dev server as a child process for the whole test binary and gives tests the calls they
 * need to talk to it. A GoogleTest environment starts one DevServerProcess before the first test
 * and requires a clean exit on SIGTERM after the last; server() hands that process out. The HTTP
 * helpers build clients against its base URL and wrap the /_control routes so that any non-200
 * reply throws. They also drive the app's sign-in: authorizeTarget builds the authorize request,
 * rawLocation reads the redirect without following it, newCode takes the code from it, and
 * exchangeCode and signIn turn that code into tokens. presign and createChapter make chapters as
 * the app does, and the request-log helpers read the server's record by sequence number.
 */
#include "devserver_support.h"

#include "url_coding.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmark::test {

namespace {

// Starts the binary-wide server before the first test and checks it stops cleanly after the last.
class ServerEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // A client writing to a connection the server dropped must see an error, not SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        // Building the process here means a server that fails to start throws from SetUp, before
        // any test runs.
        instance = std::make_unique<DevServerProcess>();
    }
    void TearDown() override {
        // stop() returns the exit code only for a normal exit and -1 on a timeout or crash, so
        // anything but a clean 0 fails the run.
        EXPECT_EQ(instance->stop(), 0) << "the server did not stop cleanly on SIGTERM";
        instance.reset();
    }
    // It is static so that server() can reach it. It is set only between SetUp and TearDown, so
    // server() may be called only while tests run.
    static inline std::unique_ptr<DevServerProcess> instance;
};

// GoogleTest owns the environment; the pointer is kept only so the registration runs during static
// initialization.
[[maybe_unused]] testing::Environment *const environment =
    testing::AddGlobalTestEnvironment(new ServerEnvironment);

// A transport failure throws with httplib's error text, and any status but 200 throws with the
// status and body. `what` names the call in the message.
json parseBody(const httplib::Result &result, const std::string &what) {
    if (!result) throw std::runtime_error(what + ": " + httplib::to_string(result.error()));
    if (result->status != 200) {
        throw std::runtime_error(what + ": status " + std::to_string(result->status) + " " +
                                 result->body);
    }
    return json::parse(result->body);
}

} // namespace

// Gives the server a fresh temporary data folder and forwards its stderr to the test output while
// stdout stays piped. The first line it prints is taken as its base URL. The loop waits up to 20 s
// for each read, since a read may deliver only part of a line.
DevServerProcess::DevServerProcess(const QStringList &extraArguments) {
    if (!dataDir_.isValid()) throw std::runtime_error("no temporary folder");
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QStringLiteral("--data-dir"), dataDir_.path()};
    arguments += extraArguments;
    process_.start(QStringLiteral(QUILLMARK_BIN_DIR "/quillmark_devserver"), arguments);
    if (!process_.waitForStarted(10000)) throw std::runtime_error("the dev server did not start");
    while (!process_.canReadLine()) {
        if (!process_.waitForReadyRead(20000))
            throw std::runtime_error("the dev server printed no URL");
    }
    // trimmed() drops the trailing newline before the line is used as the URL.
    baseUrl_ = process_.readLine().trimmed().toStdString();
}

// A server still running here, because stop() was never called or timed out, is killed so that it
// never outlives the test binary.
DevServerProcess::~DevServerProcess() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

int DevServerProcess::stop(int timeoutMs) {
    process_.terminate();
    if (!process_.waitForFinished(timeoutMs)) return -1;
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

// Reads one line of /proc/<pid>/status, such as "VmRSS:   1234 kB"; rfind(prefix, 0) tests for a
// line starting with the field, and stol skips the spaces and stops at " kB", giving 1234. A
// missing field, or a process whose file no longer opens, throws.
long DevServerProcess::memoryKiB(const char *field) const {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    throw std::runtime_error(std::string("no ") + field + " for the server");
}

DevServerProcess &server() {
    return *ServerEnvironment::instance;
}

// Every call makes a new client, so a test changing its timeout affects only its own client.
std::unique_ptr<httplib::Client> client(const std::string &baseUrl) {
    auto result = std::make_unique<httplib::Client>(baseUrl);
    result->set_keep_alive(true);
    result->set_read_timeout(30);
    result->set_write_timeout(30);
    return result;
}

json controlGet(const std::string &path) {
    return parseBody(client()->Get("/_control" + path), path);
}

json controlPost(const std::string &path, const json &body) {
    return parseBody(client()->Post("/_control" + path, body.dump(), "application/json"), path);
}

// Parses what follows the first '?'. A URL with no query, or one with a malformed escape, gives an
// empty map; for a repeated name the last value wins.
std::map<std::string, std::string> queryOf(const std::string &url) {
    std::map<std::string, std::string> result;
    const auto mark = url.find('?');
    devserver::FormFields fields;
    if (mark == std::string::npos || !devserver::parseForm(url.substr(mark + 1), fields))
        return result;
    for (auto &[name, value] : fields)
        result[name] = value;
    return result;
}

// Keeps everything from the first '/' after "://"; the URL must be absolute and have a path, or
// substr throws std::out_of_range.
std::string pathAndQuery(const std::string &url) {
    const auto scheme = url.find("://");
    return url.substr(url.find('/', scheme + 3));
}

// An override replaces a parameter's value, and the value "(absent)" drops the parameter; the rest
// keep their order, with '?' before the first and '&' between. Dropping "state" this way leaves
// seven parameters.
std::string authorizeTarget(const std::map<std::string, std::string> &overrides) {
    // The order and values the app sends.
    std::vector<std::pair<std::string, std::string>> params = {{"response_type", "code"},
                                                               {"client_id", kClientId},
                                                               {"redirect_uri", kRedirectUri},
                                                               {"scope", "openid profile email"},
                                                               {"state", "state-1"},
                                                               {"code_challenge", kChallenge},
                                                               {"code_challenge_method", "S256"},
                                                               {"brand_hint", "quillmark"}};
    std::string target = "/oauth/authorize";
    char separator = '?';
    for (auto &[name, value] : params) {
        const auto it = overrides.find(name);
        if (it != overrides.end() && it->second == "(absent)") continue;
        target += separator + name + "=" +
                  devserver::encodeQueryComponent(it != overrides.end() ? it->second : value);
        separator = '&';
    }
    return target;
}

// The manual redirect policy keeps the reply from being followed, so the Location header is read
// exactly as the server sent it. QUrl::fromEncoded keeps the target's escapes as built. The local
// event loop blocks until the reply ends, and the reply is deleted before its manager. With no
// Location header, the result is an empty string.
std::string rawLocation(const std::string &target) {
    QNetworkAccessManager manager;
    QNetworkRequest request(
        QUrl::fromEncoded(QByteArray::fromStdString(server().baseUrl() + target)));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    std::string location = reply->rawHeader("Location").toStdString();
    delete reply;
    return location;
}

// An error redirect carries no code, so the whole location is put in the exception.
std::string newCode() {
    const std::string location = rawLocation(authorizeTarget());
    const auto query = queryOf(location);
    if (!query.contains("code")) throw std::runtime_error("authorization failed: " + location);
    return query.at("code");
}

httplib::Result exchangeCode(const std::string &code, const std::string &verifier,
                             const std::string &redirectUri, const std::string &clientId) {
    using devserver::encodeQueryComponent;
    // Every value is percent-encoded into the form body, so redirect URIs and codes containing ':'
    // or '/' arrive intact.
    const std::string form =
        "grant_type=authorization_code&client_id=" + encodeQueryComponent(clientId) +
        "&redirect_uri=" + encodeQueryComponent(redirectUri) +
        "&code=" + encodeQueryComponent(code) + "&code_verifier=" + encodeQueryComponent(verifier);
    return client()->Post("/oauth/token", form, "application/x-www-form-urlencoded");
}

httplib::Result refresh(const std::string &refreshToken) {
    const std::string form = "grant_type=refresh_token&client_id=" + kClientId +
                             "&refresh_token=" + devserver::encodeQueryComponent(refreshToken);
    return client()->Post("/oauth/token", form, "application/x-www-form-urlencoded");
}

// A token reply other than 200 throws through parseBody, so a test fails in SetUp rather than
// running with empty tokens.
Tokens signIn() {
    const json reply = parseBody(exchangeCode(newCode()), "token");
    return {reply.at("access_token"), reply.at("refresh_token")};
}

httplib::Headers bearer(const std::string &token, const std::string &campaignId) {
    httplib::Headers headers{{"Authorization", "Bearer " + token}};
    // An empty campaign leaves the header out entirely, which is how tests send a request with no
    // campaign.
    if (!campaignId.empty()) headers.emplace("x-campaign-id", campaignId);
    return headers;
}

Presigned presign(const std::string &token, std::uint64_t size, const std::string &campaignId) {
    const json body{{"fileName", "quillmark-recorder-20260105-093000.m4a"},
                    {"mimeType", "audio/mp4"},
                    {"fileSize", size}};
    const json reply = parseBody(client()->Post("/chapters/upload-url", bearer(token, campaignId),
                                                body.dump(), "application/json"),
                                 "presign");
    // The raw reply is returned too, so tests can check fields beyond the two URLs.
    return {reply.at("uploadUrl"), reply.at("publicUrl"), reply};
}

httplib::Result createChapter(const std::string &token, const std::string &publicUrl,
                              const std::string &campaignId) {
    const json body{{"audioUrl", publicUrl},
                    {"fileName", "quillmark-recorder-20260105-093000.m4a"},
                    {"mimeType", "audio/mp4"}};
    return client()->Post("/chapters", bearer(token, campaignId), body.dump(), "application/json");
}

json recordedSince(std::uint64_t since) {
    return controlGet("/requests?since=" + std::to_string(since)).at("requests");
}

json awaitRecorded(std::uint64_t since) {
    // waitMs asks the server to hold the request up to 20 s for new entries, so a test can await
    // requests that the app sends in the background.
    json recorded =
        controlGet("/requests?since=" + std::to_string(since) + "&waitMs=20000").at("requests");
    if (recorded.empty()) throw std::runtime_error("the server recorded nothing");
    return recorded;
}

std::uint64_t lastRecordedSequence() {
    const json all = controlGet("/requests").at("requests");
    // The sequence of the newest entry, or 0 when the log is empty. Passing it to recordedSince
    // later returns only the requests made after this call.
    return all.empty() ? 0 : all.back().at("seq").get<std::uint64_t>();
}

} // namespace quillmark::test
