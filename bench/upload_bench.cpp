// Upload throughput: the app's API client PUTs a file to a presigned URL of the local dev
// server; curl -T does the same to another presigned URL in the same run. Prints throughput,
// CPU and the client's memory. Usage: upload_bench [size in MiB, default 1024]

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "services/quillmark_api_client.h"

using namespace quillmark;

namespace {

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

void runTask(QCoro::Task<> task) {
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

long statusKiB(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Signs in like the browser would: the authorization redirect carries the code.
std::string authorizationCode(const std::string &baseUrl, const std::string &verifier) {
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
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QUrl location(QString::fromUtf8(reply->rawHeader("Location")));
    reply->deleteLater();
    return QUrlQuery(location).queryItemValue(QStringLiteral("code")).toStdString();
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const qint64 mib = argc > 1 ? std::stoll(argv[1]) : 1024;
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("upload.m4a"));
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the test file");
        QByteArray block(1024 * 1024, '\0');
        for (auto &byte : block) byte = static_cast<char>(QRandomGenerator::global()->generate());
        for (qint64 i = 0; i < mib; ++i) out.write(block);
    }
    const qint64 size = mib * 1024 * 1024;

    QProcess server;
    server.start(QStringLiteral(QUILLMARK_BIN_DIR "/quillmark_devserver"),
                 {QStringLiteral("--quiet"), QStringLiteral("--data-dir"), dir.filePath(QStringLiteral("objects"))});
    if (!server.waitForReadyRead(20000)) throw std::runtime_error("the dev server did not start");
    const std::string base = server.readLine().trimmed().toStdString();

    QuillmarkApiClient api(base, base);
    const std::string verifier = "bench-verifier-bench-verifier-bench-verifier-00";
    const AuthSession session = runTask(api.exchangeAxionAuthorizationCode(authorizationCode(base, verifier), verifier));

    // Ours.
    const auto ours = runTask(api.createPresignedAudioUpload("campaign-dev-1", "ours.m4a", size, session));
    const long rssBefore = statusKiB("VmHWM");
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer clock;
    clock.start();
    runTask(api.uploadFileToPresignedUrl(file, ours.headers, ours.uploadUrl));
    const double oursSeconds = clock.nsecsElapsed() / 1e9;
    const double oursCpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    const long rssAfter = statusKiB("VmHWM");

    // Reference: curl to another presigned URL of the same size.
    const auto theirs = runTask(api.createPresignedAudioUpload("campaign-dev-1", "curl.m4a", size, session));
    QStringList curlArgs{QStringLiteral("-sS"), QStringLiteral("-f"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                         QStringLiteral("-T"), file};
    for (const auto &[name, value] : theirs.headers) {
        curlArgs << QStringLiteral("-H") << QString::fromStdString(name + ": " + value);
    }
    curlArgs << QString::fromStdString(theirs.uploadUrl);
    const double childCpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    clock.restart();
    const int curlExit = QProcess::execute(QStringLiteral("curl"), curlArgs);
    const double curlSeconds = clock.nsecsElapsed() / 1e9;
    const double curlCpu = cpuSeconds(RUSAGE_CHILDREN) - childCpuBefore;
    if (curlExit != 0) throw std::runtime_error("curl failed");

    server.terminate();
    server.waitForFinished(10000);

    const double mb = size / 1e6;
    std::printf("upload %lld MiB: ours %.0f MB/s (%.2f s, CPU %.2f s), reference (curl -T) %.0f MB/s (%.2f s, CPU %.2f s)\n",
                static_cast<long long>(mib), mb / oursSeconds, oursSeconds, oursCpu, mb / curlSeconds, curlSeconds,
                curlCpu);
    std::printf("upload: throughput ratio ours/curl %.2f, CPU ratio ours/curl %.2f, client peak RSS %ld MiB "
                "(%ld MiB before the upload)\n",
                curlSeconds / oursSeconds, curlCpu > 0 ? oursCpu / curlCpu : 0.0, rssAfter / 1024, rssBefore / 1024);
    return 0;
}
