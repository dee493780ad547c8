// The application library's single entry point, called by the host once it has loaded us.
// Until the window arrives it starts headless: it opens the local store and reports what it
// holds, then ends the event loop.

#include <QCoreApplication>
#include <QTextStream>

#include "core/app_paths.h"
#include "core/build_info.h"
#include "core/detached.h"
#include "engine/host_context.h"
#include "services/recording_database.h"

namespace {

QCoro::Task<> startHeadless() {
    quillmark::RecordingDatabase database;
    auto load = database.getRecentRecordings();
    const auto recordings = co_await std::move(load);
    QTextStream(stdout) << "Quillmark Recorder " << quillmark::build::kVersion << ": " << recordings.size()
                        << " recording(s) in " << quillmark::appSupportDirectory() << "\n";
    QCoreApplication::exit(0);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int quillmark_app_main(const QuillmarkHostContext *context) {
    if (context == nullptr || context->abiVersion != QUILLMARK_HOST_ABI_VERSION || context->messenger == nullptr) {
        QTextStream(stderr) << "Quillmark Recorder: the host and the application library do not match.\n";
        return 1;
    }
    // Started from the event loop, so that its end can end the loop.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            quillmark::startDetached(startHeadless(), "start-up", [](std::exception_ptr error) {
                QTextStream(stderr) << "Quillmark Recorder could not start: "
                                    << QString::fromStdString(quillmark::describeException(error)) << "\n";
                QCoreApplication::exit(1);
            });
        },
        Qt::QueuedConnection);
    return 0;
}
