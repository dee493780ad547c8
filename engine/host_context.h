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
};

// Returns the process exit code when the library ran to its end, 0 when it started normally.
typedef int (*QuillmarkAppMain)(const QuillmarkHostContext *context);
}

#define QUILLMARK_HOST_ABI_VERSION 1
#define QUILLMARK_APP_ENTRY_POINT "quillmark_app_main"
