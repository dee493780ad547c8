// The server as the app's own HTTP stack sees it (Qt), over plain HTTP and over TLS.

#include "devserver_support.h"

#include "url_coding.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <memory>

using namespace quillmark::test;

namespace {

struct ReplyDeleter {
    // deleteLater defers deletion to the event loop, since the reply is a QObject whose events may
    // still be queued.
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};
using Reply = std::unique_ptr<QNetworkReply, ReplyDeleter>;

Reply finished(QNetworkReply *reply) {
    // Skipping the loop when the reply is already finished avoids waiting for a finished signal
    // that was emitted earlier.
    if (!reply->isFinished()) {
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return Reply(reply);
}

int statusOf(const Reply &reply) {
    // Without an HTTP response the attribute is invalid and toInt gives 0.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

json jsonOf(const Reply &reply) {
    // Reads whatever body is left; a body that is not JSON makes the parse throw.
    return json::parse(reply->readAll().toStdString());
}

QByteArray bytes(const std::string &text) {
    return QByteArray::fromStdString(text);
}

// A QNetworkAccessManager that trusts one extra certificate, as the app's tests do.
class QtClient {
public:
    explicit QtClient(std::string baseUrl, const QString &caCertificate = {})
        : baseUrl_(std::move(baseUrl)) {
        // Without a certificate path ssl_ stays null, so requests keep Qt's default trust and a
        // self-signed server fails the handshake.
        if (!caCertificate.isEmpty()) {
            ssl_ = QSslConfiguration::defaultConfiguration();
            ssl_.addCaCertificates(QSslCertificate::fromPath(caCertificate));
        }
    }

    QNetworkRequest request(const std::string &pathOrUrl, const std::string &token = {},
                            const std::string &campaignId = {}) const {
        // A value starting with "http" is used as an absolute URL; anything else is appended to
        // the base URL. fromEncoded takes the bytes as already encoded, so a signed query is sent
        // as it was given.
        const std::string url = pathOrUrl.rfind("http", 0) == 0 ? pathOrUrl : baseUrl_ + pathOrUrl;
        QNetworkRequest request(QUrl::fromEncoded(bytes(url)));
        if (!ssl_.isNull()) request.setSslConfiguration(ssl_);
        // Redirects are not followed, so the 302 from authorize stays readable with its Location
        // header.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        if (!token.empty()) {
            request.setRawHeader("Authorization", bytes("Bearer " + token));
            // The JSON content type is set only together with a token; the token exchange sets its
            // own form type.
            request.setRawHeader("Content-Type", "application/json");
        }
        if (!campaignId.empty()) request.setRawHeader("x-campaign-id", bytes(campaignId));
        return request;
    }

    Reply get(const QNetworkRequest &request) { return finished(manager_.get(request)); }
    Reply post(const QNetworkRequest &request, const std::string &body) {
        return finished(manager_.post(request, bytes(body)));
    }
    Reply put(const QNetworkRequest &request, QIODevice *body) {
        return finished(manager_.put(request, body));
    }

    // The app's sign-in: authorization redirect, then the form-encoded code exchange.
    Tokens signIn() {
        const Reply authorized = get(request(authorizeTarget()));
        const std::string location = authorized->rawHeader("Location").toStdString();
        // The code is taken from the decoded Location of the authorize reply.
        const std::string code = queryOf(location).at("code");
        QNetworkRequest tokenRequest = request("/oauth/token");
        tokenRequest.setHeader(QNetworkRequest::ContentTypeHeader,
                               QStringLiteral("application/x-www-form-urlencoded"));
        using quillmark::devserver::encodeQueryComponent;
        // The redirect URI and the code are percent-encoded; the client id and the verifier are
        // inserted as they are.
        const Reply reply =
            post(tokenRequest, "grant_type=authorization_code&client_id=" + kClientId +
                                   "&redirect_uri=" + encodeQueryComponent(kRedirectUri) +
                                   "&code=" + encodeQueryComponent(code) +
                                   "&code_verifier=" + kVerifier);
        if (statusOf(reply) != 200) throw std::runtime_error("Qt sign-in failed");
        const json tokens = jsonOf(reply);
        return {tokens.at("access_token"), tokens.at("refresh_token")};
    }

    QNetworkAccessManager &manager() { return manager_; }

private:
    std::string baseUrl_;
    QSslConfiguration ssl_;
    QNetworkAccessManager manager_;
};

// A file of `size` bytes for Qt to stream.
QString writeAudioFile(const QTemporaryDir &dir, qint64 size) {
    // The file is written in 1 MiB blocks, with the last one shortened; 16 << 20 gives sixteen
    // full blocks.
    QString path = dir.filePath(QStringLiteral("assembled.m4a"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the audio file");
    const QByteArray block(1 << 20, 'm');
    for (qint64 left = size; left > 0; left -= block.size())
        file.write(block.constData(), std::min<qint64>(left, block.size()));
    return path;
}

// PUT the way the app does: the presign headers, Content-Length set last, the file streamed.
Reply putFile(QtClient &qt, const Presigned &upload, const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read the audio file");
    QNetworkRequest request = qt.request(upload.uploadUrl);
    // The headers announced by presign are copied when the reply has them.
    if (upload.reply.contains("headers")) {
        for (const auto &[name, value] : upload.reply.at("headers").items()) {
            request.setRawHeader(bytes(name), bytes(value.get<std::string>()));
        }
    }
    // Content-Length is taken from the file size, not from what Qt would derive.
    request.setRawHeader("Content-Length", QByteArray::number(file.size()));
    // put waits until the reply finishes, so the local QFile outlives the upload.
    return qt.put(request, &file);
}

Presigned qtPresign(QtClient &qt, const std::string &token, qint64 size) {
    const Reply reply =
        qt.post(qt.request("/chapters/upload-url", token, kCampaign),
                json{{"fileName", "a.m4a"}, {"mimeType", "audio/mp4"}, {"fileSize", size}}.dump());
    const json body = jsonOf(reply);
    return {body.at("uploadUrl"), body.at("publicUrl"), body};
}

TEST(QtClient, SeesTheStatusOfALargePutRefusedMidUpload) {
    // A tampered signature must be refused with 403. Qt sees that status only if the server drains
    // the 16 MiB body, and it maps 403 to ContentAccessDenied.
    controlPost("/reset");
    QTemporaryDir dir;
    const QString path = writeAudioFile(dir, 16 << 20);
    QtClient qt(server().baseUrl());
    const Tokens tokens = qt.signIn();
    Presigned upload = qtPresign(qt, tokens.access, 16 << 20);
    upload.uploadUrl.back() = upload.uploadUrl.back() == '0' ? '1' : '0';
    const Reply reply = putFile(qt, upload, path);
    EXPECT_EQ(statusOf(reply), 403) << "the body must be drained for Qt to see the answer";
    EXPECT_EQ(reply->error(), QNetworkReply::ContentAccessDenied);
}

class Tls : public testing::Test {
protected:
    static void SetUpTestSuite() {
        certificate = new QTemporaryDir;
        const QString cert = certificate->filePath(QStringLiteral("cert.pem"));
        const QString key = certificate->filePath(QStringLiteral("key.pem"));
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                       QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                       QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                       QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                       QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                       QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost"),
                       QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert});
        // An ASSERT here only returns from the setup, leaving tlsServer null.
        ASSERT_TRUE(openssl.waitForFinished(30000));
        ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
        tlsServer = new DevServerProcess(
            {QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), key});
    }
    static void TearDownTestSuite() {
        // The server is deleted before the folder that holds its certificate.
        delete tlsServer;
        delete certificate;
    }
    static QString certPath() { return certificate->filePath(QStringLiteral("cert.pem")); }

    static inline QTemporaryDir *certificate = nullptr;
    static inline DevServerProcess *tlsServer = nullptr;
};

TEST_F(Tls, ServesTheWholeUploadFlowToQtWithATrustedSelfSignedCertificate) {
    // The TLS server must announce an https base URL on 127.0.0.1.
    ASSERT_EQ(tlsServer->baseUrl().rfind("https://127.0.0.1:", 0), 0u) << tlsServer->baseUrl();
    QTemporaryDir dir;
    const QString path = writeAudioFile(dir, 5 << 20);
    QtClient qt(tlsServer->baseUrl(), certPath());
    const Tokens tokens = qt.signIn();

    const Reply session = qt.get(qt.request("/api/auth/session", tokens.access));
    EXPECT_EQ(jsonOf(session).at("data").at("user").at("id"), "user-dev-1");
    const Presigned upload = qtPresign(qt, tokens.access, 5 << 20);
    EXPECT_EQ(upload.uploadUrl.rfind(tlsServer->baseUrl() + "/storage/", 0), 0u);
    const Reply put = putFile(qt, upload, path);
    ASSERT_EQ(statusOf(put), 200) << put->errorString().toStdString();

    const Reply created = qt.post(
        qt.request("/chapters", tokens.access, kCampaign),
        json{{"audioUrl", upload.publicUrl}, {"fileName", "a.m4a"}, {"mimeType", "audio/mp4"}}
            .dump());
    ASSERT_EQ(statusOf(created), 201);
    const std::string chapter = jsonOf(created).at("id");
    std::vector<std::string> statuses;
    statuses.reserve(3);
    // Three reads of the same chapter must show TRANSCRIBING twice, then COMPLETED.
    for (int i = 0; i < 3; ++i) {
        statuses.push_back(
            jsonOf(qt.get(qt.request("/chapters/" + chapter, tokens.access, kCampaign)))
                .at("status"));
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"TRANSCRIBING", "TRANSCRIBING", "COMPLETED"}));
}

TEST_F(Tls, AnUntrustedCertificateFailsTheHandshake) {
    // With the certificate as CA, httplib completes the handshake and gets the real 401 for a
    // request without a token. The Qt client without it must fail the handshake.
    httplib::Client strict(tlsServer->baseUrl());
    strict.enable_server_certificate_verification(true);
    strict.set_ca_cert_path(certPath().toStdString());
    const auto trusted = strict.Get("/campaigns");
    ASSERT_TRUE(trusted) << httplib::to_string(trusted.error());
    EXPECT_EQ(trusted->status, 401);

    QtClient qt(tlsServer->baseUrl());
    const Reply untrusted = qt.get(qt.request("/campaigns"));
    EXPECT_EQ(untrusted->error(), QNetworkReply::SslHandshakeFailedError);
}

TEST_F(Tls, ADropMidBodyWorksOverTls) {
    QTemporaryDir dir;
    const QString path = writeAudioFile(dir, 4 << 20);
    QtClient qt(tlsServer->baseUrl(), certPath());
    const Tokens tokens = qt.signIn();
    const Presigned upload = qtPresign(qt, tokens.access, 4 << 20);
    // The fault is posted through Qt to the TLS server itself, since controlPost addresses the
    // binary-wide plain server.
    const std::string control = tlsServer->baseUrl() + "/_control/faults";
    // Several: Qt re-sends a PUT whose connection dropped.
    QNetworkRequest faultRequest = qt.request(control);
    faultRequest.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    qt.post(faultRequest, json{{"method", "PUT"},
                               {"pathPrefix", "/storage/"},
                               {"count", 10},
                               {"closeAfterBodyBytes", 65536}}
                              .dump());
    const Reply put = putFile(qt, upload, path);
    EXPECT_NE(put->error(), QNetworkReply::NoError);
    // No status attribute means no HTTP response arrived at all.
    EXPECT_FALSE(put->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
    const json objects = jsonOf(qt.get(qt.request(tlsServer->baseUrl() + "/_control/objects")));
    // The key is the last path segment of the public URL.
    const std::string key = upload.publicUrl.substr(upload.publicUrl.rfind('/') + 1);
    int found = 0;
    for (const json &object : objects.at("objects")) {
        if (object.at("key") != key) continue;
        ++found;
        EXPECT_FALSE(object.at("stored").get<bool>());
    }
    // Exactly one object must exist for this key, and it must be unstored.
    EXPECT_EQ(found, 1);
    // Neither the object nor a partial file of it.
    for (const auto &entry : std::filesystem::directory_iterator(tlsServer->dataDir())) {
        // No file name in the data folder may contain the key.
        EXPECT_EQ(entry.path().filename().string().find(key), std::string::npos);
    }
}

TEST_F(Tls, StopsPromptlyOnSigtermWithIdleConnectionsOpen) {
    // After this test the suite's server is stopped; it is the last test of the suite, and
    // teardown then deletes the stopped process.
    QtClient qt(tlsServer->baseUrl(), certPath());
    ASSERT_EQ(statusOf(qt.get(qt.request("/campaigns"))), 401); // leaves a kept-alive connection
    const auto started = std::chrono::steady_clock::now();
    // Must exit with code 0 within 5 seconds despite the kept-alive connection the 401 request
    // left open.
    EXPECT_EQ(tlsServer->stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

} // namespace
