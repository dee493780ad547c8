// A stopped recording from hand-off to "processing" through the real upload queue: assembly
// by the capture backend, hashing, presign, PUT and chapter creation against the local dev
// server. The reference does the same work with tools in the same run: cp, openssl dgst and
// curl -T. Prints time, the ratio and the process's peak RSS.
// Usage: upload_e2e_bench [size in MiB, default 1024]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "core/file_hash.h"
#include "engine/binary_messenger.h"
#include "services/native_recorder_bridge.h"
#include "services/quillmark_api_client.h"
#include "services/recording_assembly_service.h"
#include "services/recording_database.h"
#include "services/telemetry_service.h"
#include "services/upload_queue_service.h"
#include "services/windows_recorder_fallback.h"

using namespace quillmark;
using namespace quillmark::bench;

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const qint64 mib = argc > 1 ? std::stoll(argv[1]) : 1024;
    QTemporaryDir dir;
    // Points the app's support folder into the temporary folder before the database is
    // constructed; the segment is written inside it under recordings/e2e.
    qputenv("QUILLMARK_APP_SUPPORT_DIR", dir.filePath(QStringLiteral("support")).toUtf8());
    const QString folder = dir.filePath(QStringLiteral("support/recordings/e2e"));
    // mkpath also creates the missing parent folders.
    QDir().mkpath(folder);
    const QString segment = folder + QStringLiteral("/000000.m4a");
    writeRandomFile(segment, mib);
    const qint64 size = mib * 1024 * 1024;

    DevServer server(dir.filePath(QStringLiteral("objects")));
    const std::string &base = server.baseUrl;
    QuillmarkApiClient api(base, base);
    const AuthSession session = server.session;

    RecordingDatabase database;
    const Timestamp now = Clock::system().now();
    // Status uploadQueued with every timestamp set to one instant: the state in which the upload
    // queue takes a stopped recording.
    const RecordingManifest stopped{.id = "e2e", .campaignId = "campaign-dev-1", .platform = "linux",
                                    .appVersion = "bench", .status = RecordingStatus::uploadQueued,
                                    .createdAt = now, .updatedAt = now, .startedAt = now, .stoppedAt = now};
    runTask(database.upsertRecording(stopped));
    // The single segment is registered with its real size and SHA-256; computing that hash reads
    // the whole file once before anything is timed.
    runTask(database.addSegment(RecordingSegment{.recordingId = "e2e", .filePath = segment.toStdString(),
                                                 .durationMs = 1, .byteLength = size,
                                                 .sha256 = sha256OfFile(segment), .sealedAt = now}));

    // Reference first: the tools leave the page cache as warm for us as for them.
    const auto reference = runTask(api.createPresignedAudioUpload("campaign-dev-1", "ref.m4a", size, session));
    // Each header becomes ` -H 'name: value'`, so the shell passes it to curl as one argument.
    QString curlHeaders;
    for (const auto &[name, value] : reference.headers)
        curlHeaders += QStringLiteral(" -H '%1: %2'").arg(QString::fromStdString(name), QString::fromStdString(value));
    const QString copy = dir.filePath(QStringLiteral("reference.m4a"));
    // %2 appears three times, so the copy is what gets hashed and uploaded, not the original; &&
    // stops at the first failing step, so its exit status reaches execute.
    const QString script = QStringLiteral("cp '%1' '%2' && openssl dgst -sha256 '%2' >/dev/null && "
                                          "curl -sS -f -o /dev/null -T '%2'%3 '%4'")
                               .arg(segment, copy, curlHeaders, QString::fromStdString(reference.uploadUrl));
    QElapsedTimer clock;
    clock.start();
    // execute waits for sh and returns its exit code, or a negative value if it could not start or
    // crashed; any nonzero value throws, which ends the program.
    if (QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), script}) != 0)
        throw std::runtime_error("the reference pipeline failed");
    const double theirs = clock.nsecsElapsed() / 1e9;
    // Only the reference needs the copy, so it is deleted before ours runs.
    QFile::remove(copy);

    MessageBus bus;
    // Wiring order: the fallback backend talks over the bus's app side, the bridge wraps the
    // backend, assembly uses the bridge, and the queue combines the database, API client, assembly
    // and telemetry.
    WindowsRecorderFallback backend(bus.app());
    NativeRecorderBridge bridge(backend);
    RecordingAssemblyService assembly(bridge);
    TelemetryService telemetry("linux", "bench");
    UploadQueueService queue(database, api, assembly, telemetry);
    const long rssBefore = statusKiB("VmHWM");
    clock.restart();
    // Only processRecording is timed, from the stored manifest to the returned one.
    const RecordingManifest done = runTask(queue.processRecording(stopped, session));
    const double ours = clock.nsecsElapsed() / 1e9;
    const long rssPeak = statusKiB("VmHWM");
    // A run that ends in any other status is reported as a failure rather than a time.
    if (done.status != RecordingStatus::processing) throw std::runtime_error("the upload did not reach processing");

    std::printf("upload e2e %lld MiB: ours %.2f s, reference (cp + openssl dgst + curl -T) %.2f s\n",
                static_cast<long long>(mib), ours, theirs);
    // Here the ratio is ours over the reference, so below 1 means ours is faster.
    std::printf("upload e2e: time ratio ours/reference %.2f, peak RSS %ld MiB (%ld MiB before; target <= 50 MB)\n",
                ours / theirs, rssPeak / 1024, rssBefore / 1024);
    return 0;
}
