#pragma once
// Puts the application's root view into the window the host made for it.

class QQuickWindow;

namespace quillmark {

class QuillmarkRecorderAppState;

// Creates a QML engine owned by `window` and the root view with `root` as its `appState`,
// sized to the window's content. When the view cannot be made, the QML errors are logged and
// the window stays empty; returns whether the view was made.
bool attachRootView(QQuickWindow &window, QuillmarkRecorderAppState &root);

} // namespace quillmark
