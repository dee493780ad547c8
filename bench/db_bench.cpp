// How long the dashboard's list query takes on a large history, next to the sqlite3 shell
// running the same SELECT on the same file (process start included) as a yardstick.
//
//   db_bench [RECORDINGS] [RUNS]      defaults: 10000 recordings, 7 runs; needs sqlite3 on PATH

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "services/recording_database.h"

using namespace quillmark;
using namespace std::chrono;

namespace {

// QCoro::waitFor never returns for a failed task, so the failure is caught inside.
template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, T &result, std::exception_ptr &failure) {
    // Writes the task's value into result or its exception into failure; a failed task leaves
    // result unchanged, so the caller must pass failure to check afterwards.
    try {
        result = co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
}

// Overload for tasks without a value: only failure is written.
QCoro::Task<> capture(QCoro::Task<> task, std::exception_ptr &failure) {
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
}

// Rethrowing sends a failure recorded by capture to the catch around the whole benchmark in main,
// which prints it and returns 1.
void check(std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
}

// Builds a varied manifest from its index: for i = 5 the id ends in 100000000005, the campaign is
// campaign-5 and the mode micOnly, with no chapter and no failure message but an assembled file,
// since 5 is a multiple of 5.
RecordingManifest sample(int i) {
    const Timestamp base = sys_days{year{2025} / 1 / 1} + hours{8};
    RecordingManifest m;
    m.id = "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i);
    m.campaignId = "campaign-" + std::to_string(i % 17);
    m.captureMode = i % 3 == 0 ? CaptureMode::micPlusAppAudio : CaptureMode::micOnly;
    m.platform = "windows";
    m.appVersion = "1.4.2+118";
    // The status cycles through every entry of kAllRecordingStatuses in order as i grows.
    m.status = kAllRecordingStatuses[static_cast<std::size_t>(i) % kAllRecordingStatuses.size()];
    m.createdAt = base + minutes{i};
    m.startedAt = m.createdAt + milliseconds{150};
    m.stoppedAt = m.createdAt + minutes{25};
    // Scattered, so the sort has work to do.
    m.updatedAt = base + seconds{(i * 7919) % 1000003} + microseconds{i % 1000 * 997};
    m.totalDurationMs = 1500000 + i;
    m.totalBytes = 24000000 + i;
    if (i % 2 == 0) m.chapterId = "chapter-" + std::to_string(i);
    m.sourceDisplayName = i % 3 == 0 ? "Zoom Meeting" : "Microphone only";
    m.lastSealedAt = m.stoppedAt;
    if (i % 5 == 0) {
        m.assembledFilePath =
            "/home/user/.local/share/quillmark-recorder/recordings/" + m.id + "/assembled.m4a";
        m.assembledByteLength = m.totalBytes + 4096;
        m.assembledSha256 = std::string(64, 'e');
    }
    if (i % 11 == 0) m.failureMessage = "Recovered after the app closed before upload could start.";
    return m;
}

// Takes the vector by value so sorting leaves the caller's copy alone; an odd size gives the
// middle element and an even size the mean of the two middle ones, e.g. {1, 2, 3, 5} gives 2.5. It
// is never passed an empty vector, because runs is checked to be positive.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double millisecondsSince(steady_clock::time_point start) {
    return duration<double, std::milli>(steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // atoi yields 0 for non-numeric text, and the check below turns that into the usage message
    // with exit code 2.
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    if (count <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: db_bench [RECORDINGS] [RUNS]\n");
        return 2;
    }

    // Every commit waits for the disk (synchronous=FULL), which makes filling a disk-backed file
    // slow without telling anything about the query; that reads from the page cache either way.
    const QString shm = QStringLiteral("/dev/shm");
    // /dev/shm is used only when it exists as a writable folder; otherwise the system temp folder,
    // which may be disk-backed, is used.
    const QString base =
        QFileInfo(shm).isDir() && QFileInfo(shm).isWritable() ? shm : QDir::tempPath();
    // The XXXXXX is replaced by a unique suffix, and the folder and everything in it are deleted
    // when scratch goes out of scope at the end of main.
    QTemporaryDir scratch(base + QStringLiteral("/db_bench-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    // Set before RecordingDatabase is constructed below, so the app's support folder is the
    // scratch folder.
    qputenv("QUILLMARK_APP_SUPPORT_DIR", scratch.path().toUtf8());

    try {
        RecordingDatabase db;
        std::exception_ptr failure;
        const auto fillStart = steady_clock::now();
        for (int i = 0; i < count; ++i) {
            // Each upsert is awaited on its own before the next one starts, so the printed fill
            // time counts one commit per recording.
            QCoro::waitFor(capture(db.upsertRecording(sample(i)), failure));
            check(failure);
        }
        std::printf("filled %d recordings in %.0f ms (one commit each)\n", count,
                    millisecondsSince(fillStart));

        std::vector<double> ours;
        for (int run = 0; run < runs; ++run) {
            std::vector<RecordingManifest> recent;
            const auto start = steady_clock::now();
            // The timer covers only the awaited query and stops before check, so a failure is
            // thrown after its duration has been recorded.
            QCoro::waitFor(capture(db.getRecentRecordings(), recent, failure));
            ours.push_back(millisecondsSince(start));
            check(failure);
            // Every inserted recording must come back, since the measured query lists the whole
            // history.
            if (recent.size() != static_cast<std::size_t>(count)) {
                std::fprintf(stderr, "read %zu recordings, expected %d\n", recent.size(), count);
                return 1;
            }
        }

        std::vector<double> reference;
        for (int run = 0; run < runs; ++run) {
            // A fresh QProcess for each run; its standard output goes to the null device, so the
            // rows are neither buffered in this process nor printed.
            QProcess shell;
            shell.setStandardOutputFile(QProcess::nullDevice());
            const auto start = steady_clock::now();
            shell.start(QStringLiteral("sqlite3"),
                        {RecordingDatabase::filePath(),
                         QStringLiteral("SELECT * FROM recordings ORDER BY updated_at DESC")});
            // waitForFinished(-1) waits without a timeout and returns false if the program could
            // not start; a crash or a nonzero exit code also counts as failure.
            if (!shell.waitForFinished(-1) || shell.exitStatus() != QProcess::NormalExit ||
                shell.exitCode() != 0) {
                std::fprintf(stderr, "sqlite3 failed: %s %s\n", qPrintable(shell.errorString()),
                             shell.readAllStandardError().constData());
                return 1;
            }
            reference.push_back(millisecondsSince(start));
        }

        // A ratio above 1 means getRecentRecordings is slower than the shell.
        const double x = median(ours);
        const double y = median(reference);
        std::printf("getRecentRecordings(%d): ours %.2f ms, reference (sqlite3 CLI) %.2f ms, "
                    "ratio %.2f\n",
                    count, x, y, x / y);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
