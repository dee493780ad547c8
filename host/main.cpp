// Host process: hands a link to the instance that already runs, or opens the main window,
// which loads the application library and serves its channels.

#include <QGuiApplication>
#include <QIcon>

#include <string>
#include <vector>

#include "host/file_mask.h"
#include "host/host_log.h"
#include "host/main_window.h"
#include "host/single_instance.h"

int main(int argc, char **argv) {
    // First of all: every file and folder made from here on is the user's alone.
    quillmark::host::makeNewFilesPrivate();
    // Copied before QGuiApplication takes out the options it knows: the library gets them all.
    const std::vector<std::string> arguments(argv, argv + argc);
    QGuiApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quillmark Recorder"));
    QGuiApplication::setDesktopFileName(QStringLiteral("io.quillmark.Recorder"));
    QGuiApplication::setWindowIcon(
        QIcon(QStringLiteral(":/quillmark/host/quillmark-recorder.png")));

    using namespace quillmark::host;
    const std::optional<std::string> link = findLink(
        std::vector<std::string>(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end()));
    const QString directory = instanceDirectory();
    const InstanceLock lock(directory);
    if (link && lock.otherInstanceRuns()) {
        if (forwardLink(instanceSocketPath(directory), *link) == ForwardResult::Accepted) {
            qCInfo(lcHost) << "Handed the link to the running instance";
            return 0;
        }
        qCInfo(lcHost) << "No running window took the link; starting normally";
    }
    // Without a link a second launch is an independent instance.

    MainWindow window(arguments, link, directory, lock.otherInstanceRuns());
    if (const int code = window.create(); code != 0) return code;
    window.closeOnTerminationSignals();
    return QGuiApplication::exec();
}
