// SHA-256 of a large file: the app's streamed hash against `openssl dgst -sha256` in the same
// run, both on a warm page cache. Usage: hash_bench [size in MiB, default 1024]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "core/file_hash.h"

using namespace quillmark;

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const qint64 mib = argc > 1 ? std::stoll(argv[1]) : 1024;
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("audio.m4a"));
    bench::writeRandomFile(file, mib);

    const auto openssl = [&] {
        QProcess process;
        process.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r"), file});
        if (!process.waitForFinished(600000) || process.exitCode() != 0) throw std::runtime_error("openssl failed");
        return process.readAllStandardOutput().left(64).toStdString();
    };
    // Best of three each, alternating, so neither side gets a colder cache or a busier moment.
    double oursBest = 1e9, theirsBest = 1e9;
    std::string ours, theirs;
    QElapsedTimer clock;
    for (int round = 0; round < 3; ++round) {
        clock.start();
        theirs = openssl();
        theirsBest = std::min(theirsBest, clock.nsecsElapsed() / 1e9);
        clock.start();
        ours = sha256OfFile(file);
        oursBest = std::min(oursBest, clock.nsecsElapsed() / 1e9);
    }
    if (ours != theirs) throw std::runtime_error("the digests differ: " + ours + " vs " + theirs);
    const double mb = mib * 1048576.0 / 1e6;
    std::printf("sha256 %lld MiB: ours %.0f MB/s (%.2f s), reference (openssl dgst) %.0f MB/s (%.2f s)\n",
                static_cast<long long>(mib), mb / oursBest, oursBest, mb / theirsBest, theirsBest);
    std::printf("sha256: throughput ratio ours/openssl %.2f (target >= 0.95)\n", theirsBest / oursBest);
    return 0;
}
