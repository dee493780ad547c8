// Helper for the database tests: writes one recording into the database of the folder given
// as its first argument (id from the second), says "written" on stdout and then waits for
// stdin to close, so that the test can kill it while the connection is still open.

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "services/recording_database.h"

using namespace quillmark;

namespace {

QCoro::Task<> writeOne(RecordingDatabase &db, std::string id, std::exception_ptr &failure) {
    try {
        RecordingManifest m;
        m.id = std::move(id);
        m.campaignId = "campaign-durable";
        m.platform = "windows";
        m.appVersion = "1.0.0";
        m.status = RecordingStatus::recording;
        m.createdAt = m.updatedAt = Timestamp{std::chrono::seconds{1767605400}};
        co_await db.upsertRecording(m);
    } catch (...) {
        failure = std::current_exception();
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: db_durability_child FOLDER RECORDING_ID\n");
        return 2;
    }
    qputenv("QUILLMARK_APP_SUPPORT_DIR", argv[1]);
    QCoreApplication app(argc, argv);
    RecordingDatabase db;
    std::exception_ptr failure;
    QCoro::waitFor(writeOne(db, argv[2], failure));
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        return 1;
    }
    std::printf("written\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}
