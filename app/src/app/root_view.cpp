#include "app/root_view.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>

#include "app/composition_root.h"
#include "app/quit_guard.h"

namespace quillmark {

namespace {

constexpr std::chrono::milliseconds kHistoryFallbackDelay{2000};

void logErrors(const QQmlComponent &component) {
    for (const QQmlError &error : component.errors())
        qWarning().noquote() << "Root view:" << error.toString();
}

// Start-up shows the dashboard with the newest recordings only; the rest of the history is
// read once that first picture is on screen, or after a while when the window does not draw
// (minimised), so nothing else waits for it forever.
void loadHistoryAfterFirstFrame(QQuickWindow &window, QuillmarkRecorderAppState &root) {
    QObject::connect(&root, &QuillmarkRecorderAppState::finished, &window, [&window, &root] {
        RecorderController *controller = root.controller();
        if (controller == nullptr || controller->recentRecordingsComplete()) return;
        const auto load = [controller] {
            QMetaObject::invokeMethod(controller, &RecorderController::requestRemainingRecordings,
                                      Qt::QueuedConnection);
        };
        QObject::connect(&window, &QQuickWindow::frameSwapped, controller, load,
                         Qt::SingleShotConnection);
        QTimer::singleShot(kHistoryFallbackDelay, controller, load);
        window.update();
    });
}

} // namespace

bool attachRootView(QQuickWindow &window, QuillmarkRecorderAppState &root) {
    auto *engine = new QQmlEngine(&window);
    // Qt 6.4 does not search the resource prefix of our module by itself.
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));

    QQmlComponent component(engine,
                            QUrl(QStringLiteral("qrc:/qt/qml/Quillmark/Recorder/RootView.qml")));
    if (component.isError()) {
        logErrors(component);
        return false;
    }
    // Closing the window during a take asks first (or, when the session ends, seals it).
    auto *quitGuard = new QuitGuard(window, root);
    QObject *object = component.createWithInitialProperties(
        {{QStringLiteral("appState"), QVariant::fromValue<QObject *>(&root)},
         {QStringLiteral("quitGuard"), QVariant::fromValue<QObject *>(quitGuard)}},
        engine->rootContext());
    if (!component.errors().isEmpty()) logErrors(component);
    auto *item = qobject_cast<QQuickItem *>(object);
    if (item == nullptr) {
        if (object != nullptr) qWarning() << "Root view: the root object is not an item";
        delete object;
        return false;
    }
    // Owned by the window's content: it goes before the engine and the state it shows.
    QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
    QQuickItem *content = window.contentItem();
    item->setParent(content);
    item->setParentItem(content);
    item->setSize(content->size());
    QObject::connect(content, &QQuickItem::widthChanged, item,
                     [item, content] { item->setWidth(content->width()); });
    QObject::connect(content, &QQuickItem::heightChanged, item,
                     [item, content] { item->setHeight(content->height()); });
    loadHistoryAfterFirstFrame(window, root);
    return true;
}

} // namespace quillmark
