/*
 * Sends capture messages to a replaceable sink that one mutex guards, and falls back to stderr
 * while no sink is set.
 */
#include "host/capture/capture_log.h"

#include <cstdio>
#include <mutex>

namespace quillmark::capture {

namespace {

std::mutex sinkLock;
LogSink &sink() {
    static LogSink current;
    return current;
}

} // namespace

void setLogSink(LogSink replacement) {
    const std::lock_guard lock(sinkLock);
    sink() = std::move(replacement);
}

void logMessage(LogLevel level, const std::string &text) {
    const std::lock_guard lock(sinkLock);
    // The sink runs while the lock is held, so a sink that logs again would deadlock on this
    // non-recursive mutex.
    if (sink()) {
        sink()(level, text);
        return;
    }
    std::fprintf(stderr, "quillmark.capture: %s\n", text.c_str());
}

} // namespace quillmark::capture
