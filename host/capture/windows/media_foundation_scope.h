#pragma once

// COM (multithreaded apartment) and Media Foundation for one thread, entered and left on that
// thread. A thread that already lives in a single-threaded apartment (the UI thread) keeps it:
// COM then stays as it was, and only Media Foundation is started and shut down.

#include "host/capture/capture_status.h"

namespace quillmark::capture::windows_audio {

class MediaFoundationScope {
public:
    // On failure nothing stays entered.
    StatusCode enter();
    // Undoes what enter() did; nothing when it did nothing.
    void leave();

private:
    bool comInitialized_ = false;
    bool mediaFoundationStarted_ = false;
};

} // namespace quillmark::capture::windows_audio
