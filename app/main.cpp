// The application library's single entry point, called by the host once it has loaded us.
// With a window, the root view goes into it and shows start-up as it runs. Without one
// (tools, tests) it starts headless: the composition root builds every service and runs the
// controller's start-up against the host's real channels, reports the result, and ends the
// event loop.

#include <QCoreApplication>
#include <QQuickWindow>
#include <QTextStream>

#include <memory>

#include "app/composition_root.h"
#include "app/root_view.h"
#include "controllers/recorder_controller.h"
#include "core/app_paths.h"
#include "core/build_info.h"
#include "engine/host_context.h"
#include "services/windows_recorder_fallback.h"

namespace {

void report(const quillmark::QuillmarkRecorderAppState &root) {
    QTextStream out(stdout);
    if (root.bootstrapError()) {
        QTextStream(stderr) << "Quillmark Recorder could not start: " << QString::fromStdString(*root.bootstrapError())
                            << "\n";
        QCoreApplication::exit(1);
        return;
    }
    const auto *controller = root.controller();
    out << "Quillmark Recorder " << quillmark::build::kVersion << " — data in " << quillmark::appSupportDirectory()
        << "\n";
    if (controller->session()) {
        out << "Signed in as " << QString::fromStdString(controller->session()->email);
    } else {
        out << "Signed out";
    }
    out << "; " << controller->recentRecordings().size() << " recording(s); " << controller->appAudioSources().size()
        << " app audio source(s)\n";
    if (controller->errorMessage()) out << "Message: " << QString::fromStdString(*controller->errorMessage()) << "\n";
    QCoreApplication::exit(0);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int quillmark_app_main(const QuillmarkHostContext *context) {
    if (context == nullptr || context->abiVersion != QUILLMARK_HOST_ABI_VERSION || context->messenger == nullptr) {
        QTextStream(stderr) << "Quillmark Recorder: the host and the application library do not match.\n";
        return 1;
    }
    auto *window = static_cast<QQuickWindow *>(context->window);
    // Owned by the window when there is one (it goes with the window, after the view that
    // shows it), otherwise it lives as long as the process.
    QObject *owner = window != nullptr ? static_cast<QObject *>(window) : QCoreApplication::instance();
    auto *root = new quillmark::QuillmarkRecorderAppState(
        *context->messenger,
        [](quillmark::BinaryMessenger &messenger) -> std::unique_ptr<quillmark::RecorderBackend> {
            return std::make_unique<quillmark::WindowsRecorderFallback>(messenger);
        },
        owner);
    root->setAnotherInstanceRuns(context->otherInstanceRuns != 0);
    if (window != nullptr) {
        quillmark::attachRootView(*window, *root);
        QMetaObject::invokeMethod(root, [root] { root->start(); }, Qt::QueuedConnection);
        return 0;
    }
    QObject::connect(root, &quillmark::QuillmarkRecorderAppState::finished, root, [root] { report(*root); });
    // Started from the event loop, so that its end can end the loop.
    QMetaObject::invokeMethod(root, [root] { root->start(); }, Qt::QueuedConnection);
    return 0;
}
