// The application library's single entry point, called by the host once it has loaded us.

#include <QTextStream>

#include "core/app_paths.h"
#include "core/build_info.h"
#include "engine/host_context.h"

extern "C" __attribute__((visibility("default"))) int quillmark_app_main(const QuillmarkHostContext *context) {
    QTextStream err(stderr);
    if (context == nullptr || context->abiVersion != QUILLMARK_HOST_ABI_VERSION) {
        err << "Quillmark Recorder: the host and the application library do not match.\n";
        return 1;
    }
    QTextStream out(stdout);
    out << "Quillmark Recorder " << quillmark::build::kVersion << " — data in "
        << quillmark::appSupportDirectory() << "\n";
    return 0;
}
