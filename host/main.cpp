// Host process: hands a link to the instance that already runs, or opens the main window,
// which loads the application library and serves its channels.

#include <QGuiApplication>
#include <QIcon>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/host_log.h"
#include "host/host_platform.h"
#include "host/main_window.h"
#include "host/single_instance.h"

namespace {

void reportStartFailure(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (type != QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
        return;
    }
    std::fprintf(stderr,
                 "Quillmark Recorder cannot open its window: %s\nIt needs a graphical session "
                 "(a desktop, or a virtual display such as xvfb-run).\n",
                 qPrintable(message));
    std::_Exit(1);
}

} // namespace

int main(int argc, char **argv) {
    using namespace quillmark::host;
    const std::shared_ptr<void> process = prepareProcess();
    // Read before QGuiApplication takes out the options it knows: the library gets them all.
    const LaunchArguments launch = readLaunchArguments(argc, argv);
    if (const std::optional<std::string> problem = missingGraphicalSession()) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        return 1;
    }
    // A display that is named but cannot be reached makes the toolkit give up while it starts;
    // say so in plain words rather than with an abort.
    qInstallMessageHandler(reportStartFailure);
    QGuiApplication application(argc, argv);
    qInstallMessageHandler(nullptr);
    QCoreApplication::setApplicationName(QStringLiteral("Quillmark Recorder"));
    QGuiApplication::setDesktopFileName(QStringLiteral("io.quillmark.Recorder"));
    QGuiApplication::setWindowIcon(
        QIcon(QStringLiteral(":/quillmark/host/quillmark-recorder.png")));

    const std::optional<std::string> &link = launch.link;
    const QString directory = instanceDirectory();
    const InstanceLock lock(directory);
    if (lock.otherInstanceRuns()) {
        // A link meant for the running window that cannot be handed over is refused here, so it
        // never starts a second full instance beside the first.
        if (!link && launch.malformedLink) {
            std::fprintf(stderr, "Quillmark Recorder: the link is not valid text; it was not opened.\n");
            return 2;
        }
        if (link) {
            switch (forwardLink(instanceSocketPath(directory), *link)) {
            case ForwardResult::Accepted:
                qCInfo(lcHost) << "Handed the link to the running instance";
                return 0;
            case ForwardResult::Refused:
                std::fprintf(stderr, "Quillmark Recorder: the running window refused the link (it may be too "
                                     "long); it was not opened.\n");
                return 2;
            case ForwardResult::NoWindow:
                qCInfo(lcHost) << "No running window took the link; starting normally";
                break;
            }
        }
    }
    // Without a link a second launch is an independent instance.

    std::vector<std::string> arguments{launch.program};
    arguments.insert(arguments.end(), launch.arguments.begin(), launch.arguments.end());
    MainWindow window(std::move(arguments), link, directory, lock.otherInstanceRuns());
    if (const int code = window.create(); code != 0) return code;
    window.closeOnTerminationSignals();
    return QGuiApplication::exec();
}
