// Qt Quick tests of the real screens, offscreen, with the application library's QML module.

#include <QQmlEngine>
#include <QtQuickTest>

#include "screens/view_logic.h"

class Setup : public QObject {
    Q_OBJECT
public:
    Setup() {
        // Keeps the application library (and with it the QML module) linked in.
        (void)quillmark::view::formatDuration(0);
    }
public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine *engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(quillmark_ui, Setup)

#include "quick_test_main.moc"
