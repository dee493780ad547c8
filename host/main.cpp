// Host process: owns the process, loads the application library from its data folder and
// starts it through the library's single entry point.

#include <QCoreApplication>
#include <QLibrary>
#include <QTextStream>

#include "engine/host_context.h"

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quillmark Recorder"));

    QLibrary library(QCoreApplication::applicationDirPath() + QStringLiteral("/data/app"));
    const auto entry = reinterpret_cast<QuillmarkAppMain>(library.resolve(QUILLMARK_APP_ENTRY_POINT));
    if (entry == nullptr) {
        QTextStream(stderr) << "Quillmark Recorder cannot start: " << library.errorString() << "\n";
        return 1;
    }
    const QuillmarkHostContext context{QUILLMARK_HOST_ABI_VERSION, nullptr, argc, argv};
    return entry(&context);
}
