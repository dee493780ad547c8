#pragma once

// Where the main window opens: centred on the primary screen the first time, where the user
// left it (place and size) after that, and always inside a screen that exists now: a monitor
// unplugged since, or a smaller resolution, must not leave it out of reach.

#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

namespace quillmark::host {

inline constexpr QSize kDefaultWindowSize{1280, 720};
// The smallest window in which the dashboard shows every control uncovered.
inline constexpr QSize kMinimumWindowSize{960, 700};

// `screens`: the screens' available areas (without panels), the primary one first. `saved`:
// the window's content rectangle (without the frame) when it was last closed, if any. Returns
// the content rectangle to open with, with room for a title bar above it.
QRect placeWindow(const std::optional<QRect> &saved, const QList<QRect> &screens,
                  QSize preferred = kDefaultWindowSize, QSize minimum = kMinimumWindowSize);

// The file in the application-support folder that keeps the last placement.
QString windowPlacementFile();
// Nullopt when the file is missing or does not hold four numbers.
std::optional<QRect> readWindowPlacement(const QString &path);
// Failures are logged: a placement that cannot be kept is not worth more than that.
void writeWindowPlacement(const QString &path, const QRect &frame);

} // namespace quillmark::host
