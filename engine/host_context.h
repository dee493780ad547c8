#pragma once

// What the host hands to the application library's single entry point.

namespace quillmark {
class BinaryMessenger;
}

extern "C" {

struct QuillmarkHostContext {
    // Raised whenever the layout of this struct changes; the library refuses other versions.
    int abiVersion;
    quillmark::BinaryMessenger *messenger;
    int argc;
    char **argv;
    // The main window (a QQuickWindow) the library puts its root view into; null when the
    // library runs headless. Kept untyped so that the channel layer stays free of Qt Gui.
    void *window;
};

// Returns the process exit code when the library ran to its end, 0 when it started normally.
typedef int (*QuillmarkAppMain)(const QuillmarkHostContext *context);
}

#define QUILLMARK_HOST_ABI_VERSION 2
#define QUILLMARK_APP_ENTRY_POINT "quillmark_app_main"
