// Renders each scene of a scenes file (a QML item with `sceneNames` and `setup(name)`) into
// <out>/<name>.png. Run under a real display (xvfb-run) so that every effect is drawn.

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTextStream>
#include <QTimer>

#include "screens/view_logic.h"

namespace {
void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
} // namespace

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    QTextStream err(stderr);
    if (argc != 3) {
        err << "usage: ui_screenshot_tool SCENES.qml OUTPUT_DIR\n";
        return 2;
    }
    // Keeps the application library (and with it the QML module) linked in.
    (void)quillmark::view::formatDuration(0);

    QQuickView view;
    view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Each scene sets its own size (the window's minimum, its default, ...).
    view.setResizeMode(QQuickView::SizeViewToRootObject);
    view.setColor(Qt::black);
    view.setSource(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    if (view.status() != QQuickView::Ready) {
        for (const auto &e : view.errors())
            err << e.toString() << "\n";
        return 1;
    }
    view.show();
    const QDir out(QString::fromLocal8Bit(argv[2]));
    QDir().mkpath(out.path());
    QObject *scenes = view.rootObject();
    const QStringList names = scenes->property("sceneNames").toStringList();
    for (const QString &name : names) {
        QMetaObject::invokeMethod(scenes, "setup", Q_ARG(QVariant, name));
        // Lets deferred toasts, popups and 200 ms transitions finish.
        settle(900);
        const QString path = out.filePath(name + QStringLiteral(".png"));
        if (!view.grabWindow().save(path)) {
            err << "could not write " << path << "\n";
            return 1;
        }
        QTextStream(stdout) << path << "\n";
    }
    return 0;
}
