// The upload pipeline against the real dev server and its fault injection: assembly, the queue's
// status path, telemetry, failure classification, and crash safety with a child process.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

#include "core/file_hash.h"
#include "core/http_errors.h"
#include "devserver_support.h"
#include "engine/errors.h"
#include "services/quillmark_api_client.h"
#include "services/recording_assembly_service.h"
#include "services/telemetry_service.h"
#include "services/upload_queue_service.h"
#include "upload_support.h"

using namespace quillmark;
using namespace std::chrono;
namespace dev = quillmark::test;
using json = nlohmann::ordered_json;

namespace {

// Two fixed instants one hour apart, so recordings made with them have a definite order from run
// to run.
const Timestamp kEarlier = sys_days{2026y / 3 / 1} + 8h;
const Timestamp kLater = kEarlier + 1h;
// Expected both as the stored failure message and as the description of every transient network
// failure below.
constexpr const char *kSavedLocally = "Recording saved locally. Upload will resume when your internet connection is back.";

// Keeps only each recorded telemetry entry's body, in the order the dev server lists them, so
// tests can index reports by stage.
json telemetryBodies() {
    json bodies = json::array();
    const json all = dev::controlGet("/telemetry");
    for (const json &entry : all.at("telemetry")) bodies.push_back(entry.at("body"));
    return bodies;
}

// Filters the server's objects to those marked stored. The raw /objects list, counted elsewhere,
// can also hold entries that were never marked stored, such as one left by a presign whose PUT was
// refused.
json storedObjects() {
    json stored = json::array();
    const json all = dev::controlGet("/objects");
    for (const json &object : all.at("objects")) {
        if (object.at("stored").get<bool>()) stored.push_back(object);
    }
    return stored;
}

// Number of chapters the dev server holds; the tests use it to show that no duplicate chapter was
// created.
std::size_t chapterCount() { return dev::controlGet("/chapters").at("chapters").size(); }

// Members are built in declaration order, and that order is needed. The bridge takes the backend,
// assembly takes the bridge, and the queue takes the database, api, assembly and telemetry
// declared above it.
class Uploads : public testing::Test {
protected:
    // Resets the dev server and signs in anew, so each test starts from empty server records. The
    // crash test calls this again for each stage.
    void SetUp() override {
        dev::controlPost("/reset");
        session = dev::run(api.exchangeAxionAuthorizationCode(dev::newCode(), dev::kVerifier));
    }

    // By default, one 200000-byte segment stamped kEarlier.
    RecordingManifest queued(const std::string &id, Timestamp updatedAt = kEarlier,
                             std::vector<qsizetype> sizes = {200000}) {
        return dev::queuedRecording(database, scratch.path(), id, dev::kCampaign, updatedAt, std::move(sizes));
    }
    // Reads the row back through getRecentRecordings and throws if the id is absent, so checks are
    // made on what was persisted, not on the manifest a call returned.
    RecordingManifest stored(const std::string &id) {
        for (const auto &recording : dev::run(database.getRecentRecordings()))
            if (recording.id == id) return recording;
        throw std::runtime_error("no row " + id);
    }
    // Reread on each call, so a check sees every line appended up to that moment.
    std::string diagnostics() {
        return dev::readFile(scratch.file(QStringLiteral("diagnostics/telemetry.log"))).toStdString();
    }
    // The same path queuedRecording builds, used to check that the folder is gone after a
    // successful upload.
    QString folderOf(const std::string &id) const {
        return scratch.path() + QStringLiteral("/recordings/") + QString::fromStdString(id);
    }

    dev::ScratchAppSupport scratch;
    RecordingDatabase database;
    TelemetryService telemetry{"linux", "1.4.0"};
    QuillmarkApiClient api{dev::server().baseUrl(), dev::server().baseUrl()};
    AuthSession session;
    dev::CopyingBackend backend;
    NativeRecorderBridge bridge{backend};
    RecordingAssemblyService assembly{bridge};
    UploadQueueService queue{database, api, assembly, telemetry};
};

// A successful upload ends as a chapter with its audio stored, its telemetry sent in stage order,
// and its local files removed.
TEST_F(Uploads, StoppedRecordingBecomesAChapterAndItsLocalAudioIsRemoved) {
    const RecordingManifest manifest = queued("rec-a", kEarlier, {150000, 90000});
    // Read before the upload, because success deletes these files. The expected audio is the two
    // segments joined: 150000 + 90000 = 240000 bytes, the same bytes CopyingBackend assembles.
    const QByteArray audio = dev::readFile(QString::fromStdString(dev::run(database.segmentsForRecording("rec-a"))[0].filePath)) +
                             dev::readFile(QString::fromStdString(dev::run(database.segmentsForRecording("rec-a"))[1].filePath));
    std::vector<qint64> progress;
    const RecordingManifest done = dev::run(queue.processRecording(
        manifest, session, [&](const std::string &id, qint64 sent, qint64) {
            EXPECT_EQ(id, "rec-a");
            progress.push_back(sent);
        }));

    EXPECT_EQ(done.status, RecordingStatus::processing);
    ASSERT_TRUE(done.chapterId);
    EXPECT_EQ(stored("rec-a"), done);
    // On success the assembled-file path, length and hash are cleared along with the local folder.
    EXPECT_FALSE(done.assembledFilePath || done.assembledByteLength || done.assembledSha256);
    EXPECT_FALSE(done.failureMessage);
    EXPECT_FALSE(QFileInfo::exists(folderOf("rec-a")));
    EXPECT_EQ(backend.assembleCalls, 1);
    ASSERT_FALSE(progress.empty());
    // The last progress value equals the whole assembled size, 240000 here.
    EXPECT_EQ(progress.back(), audio.size());

    const json objects = storedObjects();
    ASSERT_EQ(objects.size(), 1u);
    // The server's object hash equals the SHA-256 of the locally joined bytes, so the stored
    // object is exactly the assembled audio.
    EXPECT_EQ(objects[0].at("sha256"), QCryptographicHash::hash(audio, QCryptographicHash::Sha256).toHex().toStdString());
    EXPECT_EQ(chapterCount(), 1u);

    const json reports = telemetryBodies();
    // Exactly three reports, one per stage, each with the same file size and fallback file name
    // and no error category.
    ASSERT_EQ(reports.size(), 3u);
    std::int64_t previous = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(reports[i].at("stage"), (std::array{"create_url", "put", "finalize"}[i]));
        EXPECT_EQ(reports[i].at("status"), "success");
        EXPECT_EQ(reports[i].at("fileSize"), audio.size());
        EXPECT_EQ(reports[i].at("fileName"), UploadQueueService::fallbackUploadFileName(manifest));
        EXPECT_FALSE(reports[i].contains("errorCategory"));
        // previous starts at 0, so the first report only needs a non-negative duration and each
        // later one must not be smaller than the one before.
        EXPECT_GE(reports[i].at("uploadDurationMs").get<std::int64_t>(), previous); // cumulative
        previous = reports[i].at("uploadDurationMs").get<std::int64_t>();
    }
    EXPECT_NE(diagnostics().find("\"upload_completed\""), std::string::npos);
    EXPECT_NE(diagnostics().find("\"chapterId\":\"" + *done.chapterId + "\""), std::string::npos);
}

// The status in the chapter reply decides where the recording ends up; each case sets that reply
// before its upload.
TEST_F(Uploads, ChapterStatusDecidesTheRecordingStatus) {
    const struct {
        json creationStatus;
        RecordingStatus expected;
    } cases[] = {
        {"AWAITING_VOICE_SETUP", RecordingStatus::complete},
        {"COMPLETED", RecordingStatus::complete},
        {nullptr, RecordingStatus::processing}, // no status in the reply
        {"OVER_LIMIT", RecordingStatus::failedFatal},
    };
    int n = 0;
    for (const auto &c : cases) {
        // A JSON null sends no creationStatus in the reply; that case expects processing.
        dev::controlPost("/chapters", {{"creationStatus", c.creationStatus}});
        // A new id each time, so every case is a separate recording with its own folder and row.
        const std::string id = "rec-status-" + std::to_string(n++);
        const RecordingManifest done = dev::run(queue.processRecording(queued(id), session));
        EXPECT_EQ(done.status, c.expected) << c.creationStatus.dump();
        EXPECT_TRUE(done.chapterId) << c.creationStatus.dump();
    }
}

// A refused PUT leaves the assembled file and its hash on the row, and the retry sends that file
// without assembling again.
TEST_F(Uploads, RejectedPutIsTerminalAndTheRetryReusesTheAssembledFile) {
    const RecordingManifest manifest = queued("rec-403");
    dev::controlPost("/faults", {{"method", "PUT"}, {"pathPrefix", "/storage/"}, {"status", 403}});
    // The 403 fails the call, and the thrown text carries the status.
    EXPECT_NE(dev::failureOf(queue.processRecording(manifest, session)).find("status 403"), std::string::npos);

    const RecordingManifest failed = stored("rec-403");
    EXPECT_EQ(failed.status, RecordingStatus::failedRecoverable);
    // The stored message is the user-facing HTTP form, not the raw error text.
    EXPECT_EQ(failed.failureMessage, "Quillmark API request failed with HTTP 403.");
    // Path, hash and length are kept on failure so the retry can reuse them; the path is
    // assembled.m4a beside the segments.
    ASSERT_TRUE(failed.assembledFilePath && failed.assembledSha256 && failed.assembledByteLength);
    EXPECT_EQ(*failed.assembledFilePath, (folderOf("rec-403") + QStringLiteral("/assembled.m4a")).toStdString());
    const json put = telemetryBodies().back();
    EXPECT_EQ(put.at("stage"), "put");
    EXPECT_EQ(put.at("status"), "failure");
    EXPECT_EQ(put.at("errorCategory"), "http_error");
    EXPECT_EQ(put.at("statusCode"), 403);
    EXPECT_NE(diagnostics().find("\"upload_failed_terminal\""), std::string::npos);

    // The retry neither assembles nor hashes again: it sends the stored file as it is.
    const RecordingManifest retried = dev::run(queue.processRecording(failed, session));
    EXPECT_EQ(retried.status, RecordingStatus::processing);
    // Still the single assembly from the first attempt.
    EXPECT_EQ(backend.assembleCalls, 1);
    // The new object's hash equals the stored assembled hash, so the same bytes were sent.
    EXPECT_EQ(storedObjects().at(0).at("sha256"), *failed.assembledSha256);
}

// A connection cut mid-body is treated as transient: the recording waits for the network, and a
// later queue pass completes it.
TEST_F(Uploads, LostConnectionWaitsForTheNetworkAndTheNextPassFinishes) {
    // 400000 bytes, so the body is well past the 1000-byte cut point.
    const RecordingManifest manifest = queued("rec-net", kEarlier, {400000});
    // Cut mid-body, also for the client's own re-send of the request.
    dev::controlPost("/faults",
                     {{"method", "PUT"}, {"pathPrefix", "/storage/"}, {"closeAfterBodyBytes", 1000}, {"count", 5}});
    // The thrown text names the connectionError kind.
    const auto error = dev::failureOf(queue.processRecording(manifest, session));
    EXPECT_NE(error.find("connectionError"), std::string::npos) << error;

    const RecordingManifest waiting = stored("rec-net");
    EXPECT_EQ(waiting.status, RecordingStatus::waitingForNetwork);
    // The recording waits rather than failing, and it stores the saved-locally message for the
    // user.
    EXPECT_EQ(waiting.failureMessage, kSavedLocally);
    const json put = telemetryBodies().back();
    EXPECT_EQ(put.at("stage"), "put");
    EXPECT_EQ(put.at("errorCategory"), "network_error");
    // No statusCode, because no HTTP reply was ever received.
    EXPECT_FALSE(put.contains("statusCode"));
    EXPECT_NE(diagnostics().find("\"upload_retried\""), std::string::npos);

    // Clearing the faults stands in for the network coming back; processQueued then takes up the
    // waiting recording.
    dev::controlPost("/faults/clear");
    const auto updated = dev::run(queue.processQueued(session));
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0].status, RecordingStatus::processing);
    // One stored object in total: the cut attempts left nothing stored.
    EXPECT_EQ(storedObjects().size(), 1u);
}

// A connection that stops moving (the presign swallowed, the PUT stalled mid-way) ends as a
// time-out instead of holding the upload for good: the recording waits for the network and
// the next pass finishes it, with one chapter.
TEST_F(Uploads, AStalledRequestTimesOutAndTheNextPassFinishes) {
    // Set before limited is built. Every request in this test goes through limited and
    // limitedQueue, not through the fixture's api and queue.
    qputenv("QUILLMARK_HTTP_STALL_TIMEOUT_MS", "1000");
    // The destructor unsets the variable whenever the test leaves scope, including on an early
    // return from a failed ASSERT, so later tests use the default limit.
    struct Restore {
        ~Restore() { qunsetenv("QUILLMARK_HTTP_STALL_TIMEOUT_MS"); }
    } restore;
    QuillmarkApiClient limited{dev::server().baseUrl(), dev::server().baseUrl()};
    UploadQueueService limitedQueue{database, limited, assembly, telemetry};
    // libcurl judges a transfer's speed over its last few seconds, so a PUT that sent its body
    // in a burst is cut some 5 s after it stopped moving.
    const struct {
        const char *method;
        const char *path;
        int holdMs;
    } stalls[] = {{"POST", "/chapters/upload-url", 5000}, {"PUT", "/storage/", 12000}};
    for (const auto &stall : stalls) {
        SCOPED_TRACE(stall.path);
        // Each round resets the server and signs in again through limited, so its chapter count
        // starts at zero.
        dev::controlPost("/reset");
        session = dev::run(limited.exchangeAxionAuthorizationCode(dev::newCode(), dev::kVerifier));
        const std::string id = std::string("rec-stall-") + stall.method;
        const RecordingManifest manifest = queued(id, kEarlier, {400000});
        // The hold stays in place for the rest of the round; the following pass is still expected
        // to finish.
        dev::controlPost("/faults", {{"method", stall.method}, {"pathPrefix", stall.path}, {"delayMs", stall.holdMs}});
        const auto error = dev::failureOf(limitedQueue.processRecording(manifest, session));
        EXPECT_NE(error.find("connectionTimeout"), std::string::npos) << error;
        EXPECT_EQ(stored(id).status, RecordingStatus::waitingForNetwork);

        const auto updated = dev::run(limitedQueue.processQueued(session));
        ASSERT_EQ(updated.size(), 1u);
        EXPECT_EQ(updated[0].status, RecordingStatus::processing);
        // One chapter per round, so the timed-out attempt created none.
        EXPECT_EQ(dev::controlGet("/chapters").at("chapters").size(), 1u);
    }
}

// Once the chapter exists, bookkeeping that fails (here the diagnostics line cannot be written)
// is logged: the recording stays the chapter it became, and no later pass makes another one.
TEST_F(Uploads, AFailureAfterTheChapterExistsLeavesTheChapterStored) {
    const RecordingManifest manifest = queued("rec-after");
    QDir().mkpath(scratch.file(QStringLiteral("diagnostics/telemetry.log"))); // a folder: appends fail
    // The upload itself still succeeds though every diagnostics append fails.
    const RecordingManifest done = dev::run(queue.processRecording(manifest, session));
    EXPECT_EQ(done.status, RecordingStatus::processing);
    EXPECT_EQ(stored("rec-after").status, RecordingStatus::processing);
    ASSERT_TRUE(stored("rec-after").chapterId);
    // The recording is already processing rather than queued, so the pass has nothing to pick up
    // and creates no second chapter.
    EXPECT_TRUE(dev::run(queue.processQueued(session)).empty()) << "nothing left to upload";
    EXPECT_EQ(dev::controlGet("/chapters").at("chapters").size(), 1u);
}

// Stored paths are data: an edited database, or a recording folder or file replaced by a link,
// could point the upload and the clean-up after it at any file of the user's. Such a file is
// neither sent nor deleted, and the recording waits for the user's choice.
TEST_F(Uploads, FilesOutsideTheRecordingsFolderAreNeitherSentNorDeleted) {
    // The outside file stands for user data. It is named like a first segment so that, once the
    // recording folder is a link to this folder, it sits at the exact path a segment is expected.
    QTemporaryDir outside;
    const QString precious = outside.filePath(QStringLiteral("000000.m4a"));
    dev::writeFile(precious, QByteArray(200000, 'p'));
    int n = 0;
    // Three routes outside: the first segment's row rewritten to the outside file, the whole
    // recording folder replaced by a link to the outside folder, or the first segment file
    // replaced by a link to the outside file.
    for (const char *way : {"stored path", "linked folder", "linked file"}) {
        SCOPED_TRACE(way);
        const std::string id = "outside-" + std::to_string(++n);
        const RecordingManifest manifest = queued(id);
        const QString folder = folderOf(id);
        const QString inside = folder + QStringLiteral("/000000.m4a");
        if (std::string(way) == "stored path") {
            const auto segments = dev::run(database.segmentsForRecording(id));
            RecordingSegment moved = segments.front();
            moved.filePath = precious.toStdString();
            moved.byteLength = 200000;
            // Adds the first segment again, with the outside path and that file's 200000-byte
            // size.
            dev::run(database.addSegment(moved));
        } else if (std::string(way) == "linked folder") {
            ASSERT_TRUE(QDir(folder).removeRecursively());
            ASSERT_TRUE(QFile::link(outside.path(), folder));
        } else {
            ASSERT_TRUE(QFile::remove(inside));
            ASSERT_TRUE(QFile::link(precious, inside));
        }
        // Every route fails the upload and leaves failedRecoverable, so the user decides; the file
        // keeps its size and the server holds no object.
        EXPECT_FALSE(dev::failureOf(queue.processRecording(manifest, session)).empty());
        EXPECT_EQ(stored(id).status, RecordingStatus::failedRecoverable);
        EXPECT_EQ(QFileInfo(precious).size(), 200000) << "the file outside is kept";
        EXPECT_TRUE(dev::controlGet("/objects").at("objects").empty()) << "and not sent";
    }
    // Removing such a recording leaves the file outside alone too.
    for (const std::string id : {"outside-1", "outside-2", "outside-3"}) {
        const auto segments = dev::run(database.segmentsForRecording(id));
        dev::run(RecordingAssemblyService::deleteLocalArtifacts(stored(id), segments));
    }
    EXPECT_TRUE(QFileInfo::exists(precious));
}

// Failures before any PUT, whether refused by the server or with no server reachable, send no
// telemetry report.
TEST_F(Uploads, FailuresBeforeThePutSendNoTelemetry) {
    // A 500 on the presign fails the upload as failedRecoverable with the HTTP message, since a
    // status came back.
    dev::controlPost("/faults", {{"pathPrefix", "/chapters/upload-url"}, {"status", 500}});
    EXPECT_NE(dev::failureOf(queue.processRecording(queued("refused"), session)).find("500"), std::string::npos);
    EXPECT_EQ(stored("refused").status, RecordingStatus::failedRecoverable);
    EXPECT_EQ(stored("refused").failureMessage, "Quillmark API request failed with HTTP 500.");

    // Nothing listens on port 1 of the loopback: the service is unreachable.
    AuthSession offline = session;
    offline.baseUrl = "http://127.0.0.1:1";
    const std::string offlineError = dev::failureOf(queue.processRecording(queued("offline"), offline));
    EXPECT_NE(offlineError.find("connectionError"), std::string::npos) << offlineError;
    EXPECT_EQ(stored("offline").status, RecordingStatus::waitingForNetwork);
    EXPECT_EQ(stored("offline").failureMessage, kSavedLocally);

    // Neither upload reached the PUT, so the telemetry list stays empty.
    EXPECT_TRUE(telemetryBodies().empty());
}

// One failed recording ends the whole queue pass, and the recordings after it are left queued.
TEST_F(Uploads, AFailedRecordingEndsThePass) {
    queued("older", kEarlier);
    queued("newer", kLater);
    dev::controlPost("/faults", {{"method", "PUT"}, {"pathPrefix", "/storage/"}, {"status", 403}});
    // The pass stops at the first failure and throws it rather than moving on.
    EXPECT_NE(dev::failureOf(queue.processQueued(session)).find("status 403"), std::string::npos);
    EXPECT_EQ(stored("older").status, RecordingStatus::failedRecoverable);
    // The newer recording was never started and stays queued.
    EXPECT_EQ(stored("newer").status, RecordingStatus::uploadQueued);
    EXPECT_EQ(dev::controlGet("/objects").at("objects").size(), 1u); // one presign only
}

// While one upload of a recording is in flight, another request for it is refused and a queue pass
// skips it.
TEST_F(Uploads, OneRecordingIsNeverInTwoUploadsAtOnce) {
    const RecordingManifest first = queued("first", kEarlier);
    queued("second", kLater);
    // Hold the first PUT so that a queue pass runs while it is in flight.
    dev::controlPost("/faults", {{"method", "PUT"}, {"pathPrefix", "/storage/"}, {"delayMs", 300}});
    // Not awaited here: the upload proceeds as the event loop below is pumped.
    auto background = queue.processRecording(first, session);
    // Pumps events until the service marks first as uploading and its presign has created an
    // object, so the 300 ms PUT hold is under way.
    while (!queue.isUploading("first") || dev::controlGet("/objects").at("objects").empty())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);

    // A second upload of the same recording is refused at once with this message.
    EXPECT_EQ(dev::failureOf(queue.processRecording(first, session)), "This recording is uploading already.");
    // The pass skips first and uploads only second.
    const auto pass = dev::run(queue.processQueued(session));
    ASSERT_EQ(pass.size(), 1u);
    EXPECT_EQ(pass[0].id, "second");
    // The held upload still completes, giving two chapters and two objects in all, none
    // duplicated.
    EXPECT_EQ(dev::run(std::move(background)).status, RecordingStatus::processing);
    EXPECT_EQ(chapterCount(), 2u);
    EXPECT_EQ(dev::controlGet("/objects").at("objects").size(), 2u);
}

// ---- crash safety ----

// Waits until the server has answered `method path`, reading its record from `since` on.
void awaitAnswered(const std::string &method, const std::string &path, std::uint64_t since) {
    // Loops with no time limit until a matching request appears. since moves to each entry's seq
    // as it is read, so no entry is looked at twice.
    for (;;) {
        for (const json &request : dev::awaitRecorded(since)) {
            since = request.at("seq").get<std::uint64_t>();
            if (request.at("method") == method && request.at("path") == path) return;
        }
    }
}

// A child process is killed at one of three stages; a resume run must then finish the recording
// with one chapter and clean its folder.
TEST_F(Uploads, AnUploadKilledAtAnyStageFinishesAtTheNextStart) {
    enum Stage { afterPresign, midPut, afterChapterCreated };
    for (const Stage stage : {afterPresign, midPut, afterChapterCreated}) {
        SCOPED_TRACE(stage);
        // A fresh server and session for each stage, while the scratch folder and database carry
        // over from round to round.
        SetUp();
        const std::string id = "crash-" + std::to_string(stage);
        // 16 << 20 is 16 MiB, large enough for the PUT to still be in flight when the kill comes.
        queued(id, kEarlier, {16 << 20});
        // Each telemetry report is held: the child sits right after the stage the test waits for.
        dev::controlPost("/faults", {{"method", "POST"},
                                     {"pathPrefix", "/chapters/upload-telemetry"},
                                     {"delayMs", 1000},
                                     {"count", 3}});
        // Only midPut holds the PUT itself, for 2000 ms, so the kill lands while bytes are going
        // out.
        if (stage == midPut)
            dev::controlPost("/faults", {{"method", "PUT"}, {"pathPrefix", "/storage/"}, {"delayMs", 2000}});
        // Taken before the child starts, so only this round's requests are searched.
        const std::uint64_t since = dev::lastRecordedSequence();

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The child opens the same database and recordings folder through this variable.
        environment.insert(QStringLiteral("QUILLMARK_APP_SUPPORT_DIR"), scratch.path());
        child.setProcessEnvironment(environment);
        const QString program = QStringLiteral(QUILLMARK_BIN_DIR "/upload_crash_child");
        const QString base = QString::fromStdString(dev::server().baseUrl());
        const QString token = QString::fromStdString(session.token);
        child.start(program, {QStringLiteral("upload"), base, token, QString::fromStdString(id)});
        ASSERT_TRUE(child.waitForStarted());
        if (stage == midPut) {
            bool sending = false;
            while (!sending && child.waitForReadyRead(20000)) {
                while (child.canReadLine()) {
                    const QByteArray line = child.readLine().trimmed();
                    // A progress line with a positive count means the body has started; "progress
                    // " is 9 characters, so mid(9) is the number.
                    sending = sending || (line.startsWith("progress ") && line.mid(9).toLongLong() > 0);
                }
            }
            // If the child exits or stays silent for 20 s, sending stays false and the child's
            // stderr is shown.
            ASSERT_TRUE(sending) << child.readAllStandardError().toStdString();
        } else {
            // afterPresign waits for the presign's answer, afterChapterCreated for the chapter
            // POST's answer.
            awaitAnswered("POST", stage == afterPresign ? "/chapters/upload-url" : "/chapters", since);
        }
        // QProcess::kill sends SIGKILL on Unix, so no clean-up code runs in the child.
        child.kill();
        ASSERT_TRUE(child.waitForFinished());
        // Once the chapter exists it is stored at once, so the kill may find it stored already.
        const RecordingManifest killed = stored(id);
        const bool chapterStored = killed.status == RecordingStatus::processing;
        // Otherwise the row must still be uploading, the state the resume run has to requeue.
        EXPECT_TRUE(killed.status == RecordingStatus::uploading || (stage == afterChapterCreated && chapterStored))
            << recordingStatusToDatabase(killed.status);

        dev::controlPost("/faults/clear");
        QProcess resume;
        resume.setProcessEnvironment(environment);
        // resume mode requeues interrupted uploads, removes audio of recordings already uploaded,
        // then runs one queue pass, all with the faults cleared.
        resume.start(program, {QStringLiteral("resume"), base, token});
        ASSERT_TRUE(resume.waitForFinished(60000));
        EXPECT_EQ(resume.exitCode(), 0) << resume.readAllStandardError().toStdString();

        const RecordingManifest done = stored(id);
        EXPECT_EQ(done.status, RecordingStatus::processing);
        EXPECT_TRUE(done.chapterId);
        EXPECT_FALSE(QFileInfo::exists(folderOf(id)));
        // Exactly one chapter. Killed after the chapter was created but before it was stored,
        // the next start uploads the audio again (nothing tells it the chapter exists) and gets
        // the same chapter back for the same Idempotency-Key: one object is left over there.
        EXPECT_EQ(chapterCount(), 1u);
        // Two stored objects only in the case where the kill came after the chapter was created
        // but before it was stored; one otherwise.
        EXPECT_EQ(storedObjects().size(), stage == afterChapterCreated && !chapterStored ? 2u : 1u);
    }
}

// ---- pure rules ----

std::exception_ptr errorOf(auto error) { return std::make_exception_ptr(error); }

// Each row gives one error and what the classifiers return for it: transient or not, telemetry
// category, client-safe message, and the start of its description.
TEST(UploadRules, ErrorClassification) {
    const struct {
        std::exception_ptr error;
        bool transient;
        const char *category;
        const char *clientMessage;
        const char *description;
    } cases[] = {
        {errorOf(
             HttpRequestError(HttpErrorKind::connectionError, std::nullopt, "Connection refused")),
         true, "network_error", "Connection refused", kSavedLocally},
        {errorOf(HttpRequestError(HttpErrorKind::receiveTimeout, std::nullopt, std::nullopt)), true,
         "timeout", "receiveTimeout", kSavedLocally},
        {errorOf(HttpRequestError(HttpErrorKind::cancel, std::nullopt, std::nullopt)), true,
         "cancelled", "cancel", kSavedLocally},
        {errorOf(HttpRequestError(HttpErrorKind::badCertificate, std::nullopt, "untrusted")), true,
         "bad_certificate", "untrusted", kSavedLocally},
        {errorOf(HttpRequestError(HttpErrorKind::badResponse, 401, "denied")), false, "http_error",
         "denied", "Quillmark API request failed with HTTP 401."},
        {errorOf(HttpRequestError(HttpErrorKind::unknown, 502, std::nullopt)), false,
         kUnknownHttpClientErrorCategory, "unknown", "Quillmark API request failed with HTTP 502."},
        {errorOf(SocketException("Network is unreachable")), true, "socket_error",
         "Network is unreachable", kSavedLocally},
        {errorOf(FileSystemError("Cannot open file", "/r/a.m4a")), false, "FileSystemException",
         "FileSystemException", "A file of Quillmark Recorder could not be read or written."},
        {errorOf(StateError("Cannot assemble a recording with no sealed segments.")), false,
         "StateError", "StateError",
         "Bad state: Cannot assemble a recording with no sealed segments."},
        {errorOf(FormatError("Unexpected character")), false, "FormatException", "FormatException",
         "FormatException: Unexpected character"},
    };
    for (const auto &c : cases) {
        // The table shows errors with an HTTP status as not transient with the HTTP message, while
        // a statusless HTTP or socket error is transient with the saved-locally text.
        const std::string what = UploadQueueService::describeFailure(c.error);
        EXPECT_EQ(UploadQueueService::isTransientNetworkError(c.error), c.transient) << c.category;
        EXPECT_EQ(UploadQueueService::uploadErrorCategory(c.error), c.category) << c.category;
        EXPECT_EQ(UploadQueueService::safeUploadErrorMessage(c.error), c.clientMessage) << c.category;
        // Only a prefix is compared, so a description may carry further detail after it.
        EXPECT_EQ(what.substr(0, std::string(c.description).size()), c.description) << c.category;
    }
    // An HTTP error without status: its message, else its text form.
    EXPECT_EQ(UploadQueueService::describeFailure(
                  errorOf(HttpRequestError(HttpErrorKind::unknown, std::nullopt, std::nullopt))),
              kSavedLocally);
}

// Chapter status strings map to recording states.
TEST(UploadRules, ChapterStatusTable) {
    // Matching is exact and case-sensitive: lowercase completed and the empty string fall to
    // processing, as does any unlisted status such as TRANSCRIBING.
    const std::pair<const char *, RecordingStatus> cases[] = {
        {"COMPLETED", RecordingStatus::complete},     {"AWAITING_VOICE_SETUP", RecordingStatus::complete},
        {"FAILED", RecordingStatus::failedFatal},     {"OVER_LIMIT", RecordingStatus::failedFatal},
        {"TRANSCRIBING", RecordingStatus::processing}, {"", RecordingStatus::processing},
        {"completed", RecordingStatus::processing},
    };
    for (const auto &[text, status] : cases) EXPECT_EQ(recordingStatusForChapterStatus(text), status) << text;
}

TEST(UploadRules, UploadFileNameUsesLocalTime) {
    const QByteArray previous = qgetenv("TZ");
    qputenv("TZ", "Pacific/Auckland"); // UTC+13 in March: the local date is the next day
    // tzset makes the C library read TZ again, so the change takes effect.
    tzset();
    RecordingManifest manifest{.id = "9f1c"};
    manifest.startedAt = sys_days{2026y / 3 / 1} + 11h + 2min + 3s + 400ms;
    // 11:02:03.400 UTC plus 13 hours is 00:02:03 local on the following day; the name keeps whole
    // seconds and drops the milliseconds.
    EXPECT_EQ(UploadQueueService::fallbackUploadFileName(manifest), "quillmark-recorder-20260302-000203.m4a");
    manifest.startedAt.reset();
    // Without startedAt, the name falls back to the recording id.
    EXPECT_EQ(UploadQueueService::fallbackUploadFileName(manifest), "quillmark-recorder-9f1c.m4a");
    // Restores TZ as it was, unsetting it if it was absent, then rereads it.
    if (previous.isNull()) qunsetenv("TZ"); else qputenv("TZ", previous);
    tzset();
}

// ---- assembly ----

class Assembly : public testing::Test {
protected:
    // No server or queue here: only the assembly service over CopyingBackend, with the recordings
    // folder in the scratch location.
    RecordingManifest recording(const std::string &id, std::vector<qsizetype> sizes) {
        return dev::queuedRecording(database, scratch.path(), id, "c", kEarlier, std::move(sizes));
    }
    std::vector<RecordingSegment> segments(const std::string &id) {
        return dev::run(database.segmentsForRecording(id));
    }
    dev::ScratchAppSupport scratch;
    RecordingDatabase database;
    dev::CopyingBackend backend;
    NativeRecorderBridge bridge{backend};
    RecordingAssemblyService assembly{bridge};
};

TEST_F(Assembly, AssemblesBesideTheFirstSegmentOrReusesTheStoredFile) {
    // With no segments, the call fails with this StateError text.
    EXPECT_EQ(dev::failureOf(assembly.prepareFinalAudio(RecordingManifest{}, {})),
              "Bad state: Cannot assemble a recording with no sealed segments.");

    RecordingManifest manifest = recording("r1", {1000, 2000});
    const QString folder = QFileInfo(QString::fromStdString(segments("r1")[0].filePath)).path();
    // A stored path whose file has gone: assembled again.
    manifest.assembledFilePath = (folder + QStringLiteral("/gone.m4a")).toStdString();
    const PreparedFinalAudio built = dev::run(assembly.prepareFinalAudio(manifest, segments("r1")));
    // Built as assembled.m4a beside the first segment, 1000 + 2000 = 3000 bytes, as MIME type
    // audio/mp4.
    EXPECT_EQ(built.filePath, (folder + QStringLiteral("/assembled.m4a")).toStdString());
    EXPECT_EQ(built.byteLength, 3000);
    EXPECT_EQ(built.sha256, sha256OfFile(QString::fromStdString(built.filePath)));
    EXPECT_EQ(built.mimeType, "audio/mp4");
    EXPECT_EQ(backend.assembleCalls, 1);

    // Stored length and hash are trusted as they are: no assembly, no reading of the file.
    manifest.assembledFilePath = built.filePath;
    // A length of 7 and a hash of 64 'e' characters do not match the real file, so getting them
    // back shows the file was neither measured nor hashed.
    manifest.assembledByteLength = 7;
    manifest.assembledSha256 = std::string(64, 'e');
    const PreparedFinalAudio reused = dev::run(assembly.prepareFinalAudio(manifest, segments("r1")));
    EXPECT_EQ(reused, (PreparedFinalAudio{built.filePath, 7, std::string(64, 'e'), "audio/mp4"}));
    // Without them, the file is measured and hashed.
    manifest.assembledByteLength.reset();
    manifest.assembledSha256.reset();
    // Measuring and hashing give the first build's values, and the count stays at 1, so the
    // existing file was reused.
    EXPECT_EQ(dev::run(assembly.prepareFinalAudio(manifest, segments("r1"))), built);
    EXPECT_EQ(backend.assembleCalls, 1);
}

// Clean-up removes the segments and the assembled file, and removes the folder only if nothing
// else remains in it.
TEST_F(Assembly, DeletingArtifactsRemovesTheFolderOnlyWhenNothingElseIsInIt) {
    for (const bool extra : {false, true}) {
        const std::string id = extra ? "with-extra" : "plain";
        RecordingManifest manifest = recording(id, {100, 100});
        const auto parts = segments(id);
        const QString folder = QFileInfo(QString::fromStdString(parts[0].filePath)).path();
        manifest.assembledFilePath = dev::run(assembly.prepareFinalAudio(manifest, parts)).filePath;
        // A file outside the known artifacts, which must keep the folder in place.
        if (extra) dev::writeFile(folder + QStringLiteral("/capture.partial"), "x");
        dev::run(RecordingAssemblyService::deleteLocalArtifacts(manifest, parts));
        // The folder survives exactly when the extra file was written; the segments and the
        // assembled file are gone either way.
        EXPECT_EQ(QFileInfo::exists(folder), extra) << id;
        for (const auto &part : parts) EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(part.filePath)));
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(*manifest.assembledFilePath)));
    }
}

// Compares against fixed digests for an empty file and for the three bytes abc; the second goes
// through the background variant.
TEST(FileHash, MatchesKnownDigestsAndReportsMissingFiles) {
    dev::ScratchAppSupport scratch;
    const QString empty = scratch.file(QStringLiteral("empty")), abc = scratch.file(QStringLiteral("abc"));
    dev::writeFile(empty, {});
    dev::writeFile(abc, "abc");
    EXPECT_EQ(sha256OfFile(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(dev::run(sha256OfFileInBackground(abc)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A missing file fails, and the error text names FileSystemException.
    EXPECT_NE(dev::failureOf(sha256OfFileInBackground(scratch.file(QStringLiteral("missing")))).find("FileSystemException"),
              std::string::npos);
}

} // namespace
