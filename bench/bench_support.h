/*
 * Lets a benchmark drive the asynchronous application library as plain blocking calls and measure
 * it. runTask runs a coroutine to completion and rethrows whatever it threw, statusKiB and
 * cpuSeconds read the process's memory and CPU use, and writeRandomFile makes payloads of a chosen
 * size. DevServer ties the rest together: it starts the local server, gets an authorization code
 * through authorizationCode, and exchanges it with runTask for a signed-in session.
 */
#pragma once
// Small helpers shared by the benchmarks that drive the application library.

#include <QCoro/QCoroTask>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <sys/resource.h>

#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "services/quillmark_api_client.h"

namespace quillmark::bench {

// Blocks until the task ends by wrapping it in a coroutine that stores either its value or its
// exception. The optional lets T lack a default constructor, and it is only dereferenced when no
// failure was stored. The exception is rethrown here, on the caller's stack.
template <typename T>
T runTask(QCoro::Task<T> task) {
    std::exception_ptr failure;
    std::optional<T> result;
    QCoro::waitFor([](QCoro::Task<T> t, std::optional<T> &r, std::exception_ptr &f) -> QCoro::Task<> {
        try {
            r.emplace(co_await std::move(t));
        } catch (...) {
            f = std::current_exception();
        }
    }(std::move(task), result, failure));
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// The same pattern for tasks without a value.
inline void runTask(QCoro::Task<> task) {
    std::exception_ptr failure;
    QCoro::waitFor([](QCoro::Task<> t, std::exception_ptr &f) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
            f = std::current_exception();
        }
    }(std::move(task), failure));
    if (failure) std::rethrow_exception(failure);
}

// Matches the start of a line against the field plus a colon, so "VmRSS" cannot match a longer
// name. For "VmRSS:   123456 kB", stol skips the spaces and stops at " kB", giving 123456. Returns
// -1 when no line matches.
inline long statusKiB(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

// User plus system time for `who`, with the microsecond parts summed before dividing: 1 s + 600000
// us user and 0 s + 500000 us system give 1 + 0 + 1.1 = 2.1 s.
inline double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Signs in like the browser would: the authorization redirect carries the code.
inline std::string authorizationCode(const std::string &baseUrl, const std::string &verifier) {
    // The PKCE S256 challenge: SHA-256 of the verifier in unpadded base64url. The server checks it
    // against the verifier sent in the later code exchange.
    const QByteArray challenge = QCryptographicHash::hash(QByteArray::fromStdString(verifier), QCryptographicHash::Sha256)
                                     .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    QUrl url(QString::fromStdString(baseUrl + "/oauth/authorize"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("client_id"), QStringLiteral("quillmark-recorder"));
    query.addQueryItem(QStringLiteral("redirect_uri"), QStringLiteral("quillmark-recorder://auth/callback"));
    query.addQueryItem(QStringLiteral("state"), QStringLiteral("bench"));
    query.addQueryItem(QStringLiteral("code_challenge"), QString::fromLatin1(challenge));
    query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    url.setQuery(query);
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    // With manual redirects the reply stays at the authorization response itself, so its Location
    // header, which points to the custom-scheme redirect URI, can be read instead of followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QUrl location(QString::fromUtf8(reply->rawHeader("Location")));
    reply->deleteLater();
    // Gives an empty string when the response has no Location header or the URL has no code item.
    return QUrlQuery(location).queryItemValue(QStringLiteral("code")).toStdString();
}

// A file of `mib` MiB of random bytes.
inline void writeRandomFile(const QString &path, qint64 mib) {
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the test file");
    // One 1 MiB block is filled with random bytes once and then written `mib` times, so the file's
    // content repeats every MiB.
    QByteArray block(1024 * 1024, '\0');
    for (auto &byte : block) byte = static_cast<char>(QRandomGenerator::global()->generate());
    for (qint64 i = 0; i < mib; ++i) out.write(block);
}

// The local dev server, started quietly with its objects under `dataDir`, and a session
// signed in to it the way the browser round trip does.
struct DevServer {
    QProcess process;
    std::string baseUrl;
    AuthSession session;

    explicit DevServer(const QString &dataDir) {
        process.start(QStringLiteral(QUILLMARK_BIN_DIR "/quillmark_devserver"),
                      {QStringLiteral("--quiet"), QStringLiteral("--data-dir"), dataDir});
        // Waits up to 20 s for the server's first output line, which is taken as its base URL.
        if (!process.waitForReadyRead(20000)) throw std::runtime_error("the dev server did not start");
        baseUrl = process.readLine().trimmed().toStdString();
        const QuillmarkApiClient api(baseUrl, baseUrl);
        // PKCE verifiers must be 43 to 128 characters long; this one has 47.
        const std::string verifier = "bench-verifier-bench-verifier-bench-verifier-00";
        session = runTask(api.exchangeAxionAuthorizationCode(authorizationCode(baseUrl, verifier), verifier));
    }
    // Sends SIGTERM and waits up to 10 s for the server to exit.
    ~DevServer() {
        process.terminate();
        process.waitForFinished(10000);
    }
};

} // namespace quillmark::bench
