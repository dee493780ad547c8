// Helper for the upload tests: runs one upload (or the start-up's resume) in its own process so
// that the test can kill it with SIGKILL at a chosen stage.
//   upload_crash_child upload <base URL> <access token> <recording id>
//   upload_crash_child resume <base URL> <access token>
// The database is the one in QUILLMARK_APP_SUPPORT_DIR. Prints "progress <sent>" while the
// audio goes out and "done" at the end; a failure exits 1.

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <string>

#include "core/detached.h"
#include "services/quillmark_api_client.h"
#include "services/telemetry_service.h"
#include "services/upload_queue_service.h"
#include "upload_support.h"

using namespace quillmark;

namespace {

QCoro::Task<> runChild(std::string mode, std::string baseUrl, std::string token, std::string recordingId) {
    RecordingDatabase database;
    TelemetryService telemetry{"linux", "1.4.0"};
    QuillmarkApiClient api{baseUrl, baseUrl};
    test::CopyingBackend backend;
    NativeRecorderBridge bridge{backend};
    RecordingAssemblyService assembly{bridge};
    UploadQueueService queue{database, api, assembly, telemetry};
    const AuthSession session{baseUrl, baseUrl, token, std::nullopt, "user-1", "dev@example.test"};
    const auto progress = [](const std::string &, qint64 sent, qint64) {
        std::printf("progress %lld\n", static_cast<long long>(sent));
        std::fflush(stdout);
    };
    if (mode == "upload") {
        RecordingManifest target;
        auto all = database.getRecentRecordings();
        for (const auto &recording : co_await std::move(all))
            if (recording.id == recordingId) target = recording;
        auto upload = queue.processRecording(target, session, progress);
        co_await std::move(upload);
    } else {
        auto all = database.getRecentRecordings();
        std::vector<RecordingManifest> recordings = co_await std::move(all);
        auto requeue = queue.requeueInterruptedUploads(std::move(recordings));
        co_await std::move(requeue);
        auto removed = queue.removeAudioOfUploadedRecordings();
        co_await std::move(removed);
        auto pass = queue.processQueued(session, progress);
        co_await std::move(pass);
    }
    std::printf("done\n");
    std::fflush(stdout);
    QCoreApplication::exit(0);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    if (argc < 4) return 2;
    const std::string recordingId = argc > 4 ? argv[4] : "";
    // Started from inside the loop, so that its end can end the loop.
    QTimer::singleShot(0, [&] {
        startDetached(runChild(argv[1], argv[2], argv[3], recordingId), "upload child",
                      [](std::exception_ptr error) {
                          std::fprintf(stderr, "%s\n", describeException(error).c_str());
                          QCoreApplication::exit(1);
                      });
    });
    return QCoreApplication::exec();
}
