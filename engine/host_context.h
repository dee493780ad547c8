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
    // Non-zero when another instance of the program ran already at this one's start (a plain
    // second launch): that one owns the recordings it is capturing or uploading, so this one
    // leaves them alone at start-up.
    int otherInstanceRuns;
};

// Returns the process exit code when the library ran to its end, 0 when it started normally.
typedef int (*QuillmarkAppMain)(const QuillmarkHostContext *context);
}

#define QUILLMARK_HOST_ABI_VERSION 3
#define QUILLMARK_APP_ENTRY_POINT "quillmark_app_main"

// A dynamic property (bool) the host sets on the window just before it closes it because the
// session ends (SIGTERM, SIGINT, SIGHUP): the library then seals a take in progress
// without asking the user, who is not there to answer.
#define QUILLMARK_SESSION_ENDING_PROPERTY "quillmarkSessionEnding"
