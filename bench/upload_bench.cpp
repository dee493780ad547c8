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

#include "bench_support.h"
#include "services/quillmark_api_client.h"

using namespace quillmark;
using namespace quillmark::bench;

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    // std::stoll throws for a non-numeric argument and nothing here catches it, so the program
    // terminates.
    const qint64 mib = argc > 1 ? std::stoll(argv[1]) : 1024;
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("upload.m4a"));
    writeRandomFile(file, mib);
    // Size in bytes announced to the presign, e.g. 1024 MiB gives 1073741824.
    const qint64 size = mib * 1024 * 1024;

    DevServer server(dir.filePath(QStringLiteral("objects")));
    const std::string &base = server.baseUrl;

    QuillmarkApiClient api(base, base);
    const AuthSession session = server.session;

    // Ours.
    const auto ours = runTask(api.createPresignedAudioUpload("campaign-dev-1", "ours.m4a", size, session));
    // VmHWM is the peak resident size so far, in KiB; reading it before and after shows how far
    // the upload raised the peak above what it was before.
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
    // -f makes curl exit nonzero on an HTTP error status, -sS hides progress but keeps errors, -o
    // /dev/null drops the response body, and -T sends the file as a PUT.
    QStringList curlArgs{QStringLiteral("-sS"), QStringLiteral("-f"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                         QStringLiteral("-T"), file};
    // The headers the presign requires are passed on, so curl's PUT meets the same conditions as
    // ours.
    for (const auto &[name, value] : theirs.headers) {
        curlArgs << QStringLiteral("-H") << QString::fromStdString(name + ": " + value);
    }
    curlArgs << QString::fromStdString(theirs.uploadUrl);
    // RUSAGE_CHILDREN counts only children that have ended and been waited for, which
    // QProcess::execute does before returning.
    const double childCpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    clock.restart();
    const int curlExit = QProcess::execute(QStringLiteral("curl"), curlArgs);
    const double curlSeconds = clock.nsecsElapsed() / 1e9;
    const double curlCpu = cpuSeconds(RUSAGE_CHILDREN) - childCpuBefore;
    if (curlExit != 0) throw std::runtime_error("curl failed");


    const double mb = size / 1e6;
    std::printf("upload %lld MiB: ours %.0f MB/s (%.2f s, CPU %.2f s), reference (curl -T) %.0f MB/s (%.2f s, CPU %.2f s)\n",
                static_cast<long long>(mib), mb / oursSeconds, oursSeconds, oursCpu, mb / curlSeconds, curlSeconds,
                curlCpu);
    // The throughput ratio is curl's time over ours, so above 1 means ours is faster; the CPU
    // ratio prints 0 when curl reported no CPU time, which avoids a division by zero.
    std::printf("upload: throughput ratio ours/curl %.2f, CPU ratio ours/curl %.2f, client peak RSS %ld MiB "
                "(%ld MiB before the upload)\n",
                curlSeconds / oursSeconds, curlCpu > 0 ? oursCpu / curlCpu : 0.0, rssAfter / 1024, rssBefore / 1024);
    return 0;
}
