#include "host/window_placement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

#include "host/host_log.h"

namespace quillmark::host {

namespace {

// How much of a window must lie on a screen for the user to see it there and grab it.
constexpr QSize kGrabbable{100, 32};
// Room kept above the window for the title bar the window manager adds: rectangles here are the
// window's content, as Qt places it (its frame is often unknown until the window is framed).
constexpr int kTitleBar = 32;

QRect belowTitleBar(const QRect &screen) {
    return screen.adjusted(0, kTitleBar, 0, 0);
}

QSize fitted(QSize size, const QRect &area, QSize minimum) {
    return size.boundedTo(area.size()).expandedTo(minimum);
}

// Moves `window` into `area` where it sticks out; a window larger than the area keeps its
// top-left corner (and with it the title bar) in the area.
QRect movedInto(QRect window, const QRect &area) {
    const int x = std::clamp(window.x(), area.left(),
                             std::max(area.left(), area.left() + area.width() - window.width()));
    const int y = std::clamp(window.y(), area.top(),
                             std::max(area.top(), area.top() + area.height() - window.height()));
    window.moveTopLeft({x, y});
    return window;
}

} // namespace

QRect placeWindow(const std::optional<QRect> &saved, const QList<QRect> &screens, QSize preferred,
                  QSize minimum) {
    if (screens.isEmpty()) return {QPoint(0, 0), preferred.expandedTo(minimum)};
    const bool hasSaved = saved && saved->isValid();
    if (hasSaved) {
        // The screen that shows most of it, when one shows enough to grab.
        const QRect *best = nullptr;
        qint64 bestArea = 0;
        for (const QRect &screen : screens) {
            const QRect seen = saved->intersected(screen);
            const qint64 area = qint64(seen.width()) * seen.height();
            if (seen.width() >= kGrabbable.width() && seen.height() >= kGrabbable.height() &&
                area > bestArea) {
                best = &screen;
                bestArea = area;
            }
        }
        if (best) {
            const QRect area = belowTitleBar(*best);
            return movedInto({saved->topLeft(), fitted(saved->size(), area, minimum)}, area);
        }
    }
    // First start, or the screen it was on is gone: centred on the primary screen.
    const QRect area = belowTitleBar(screens.front());
    QRect placed({0, 0}, fitted(hasSaved ? saved->size() : preferred, area, minimum));
    placed.moveCenter(area.center());
    return movedInto(placed, area);
}

QString windowPlacementFile() {
    // The application-support folder, found as the application library finds it.
    QString folder = qEnvironmentVariable("QUILLMARK_APP_SUPPORT_DIR");
    if (folder.isEmpty()) {
        const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        if (base.isEmpty()) return {};
        folder = base + QStringLiteral("/quillmark-recorder");
    }
    return QDir(QDir::cleanPath(folder)).filePath(QStringLiteral("window_placement"));
}

std::optional<QRect> readWindowPlacement(const QString &path) {
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    // "x y width height"; a few bytes at most.
    const QList<QByteArray> parts = file.read(128).simplified().split(' ');
    if (parts.size() != 4) return std::nullopt;
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts[i].toInt(&ok);
        if (!ok) return std::nullopt;
    }
    const QRect frame(values[0], values[1], values[2], values[3]);
    return frame.isValid() ? std::optional(frame) : std::nullopt;
}

void writeWindowPlacement(const QString &path, const QRect &frame) {
    if (path.isEmpty() || !QDir().exists(QFileInfo(path).path())) return;
    QSaveFile file(path);
    const QByteArray text = QByteArray::number(frame.x()) + ' ' + QByteArray::number(frame.y()) +
                            ' ' + QByteArray::number(frame.width()) + ' ' +
                            QByteArray::number(frame.height()) + '\n';
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        qCWarning(lcHost).noquote()
            << "Cannot keep the window's place in" << path << ":" << file.errorString();
}

} // namespace quillmark::host
