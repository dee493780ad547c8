/*
 * Routes a Windows session end or console close to the program so that a take in progress is
 * sealed before the handler returns. Window messages and console events record a request under the
 * mutex. connect replays a request made earlier, and beginOnce lets begin run at most once. The UI
 * thread waits by running the program's events until sealed, while the console thread waits on the
 * event that sealed sets.
 */
#include "host/windows/session_end.h"

#include <utility>

namespace quillmark::host::windows {

namespace {

std::atomic<SessionEnd *> current{nullptr};

} // namespace

SessionEnd::SessionEnd() : SessionEnd(BlockReason{}) {}

SessionEnd::SessionEnd(BlockReason blockReason)
    : blockReason_(blockReason), sealedEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

SessionEnd::~SessionEnd() {
    SessionEnd *self = this;
    // Clears the pointer only if it still names this instance, so a newer instance set meanwhile
    // stays current.
    current.compare_exchange_strong(self, nullptr);
    if (sealedEvent_ != nullptr) CloseHandle(sealedEvent_);
}

void SessionEnd::setCurrent(SessionEnd *instance) {
    current.store(instance);
}

BOOL WINAPI SessionEnd::consoleRoutine(DWORD event) {
    SessionEnd *instance = current.load();
    return instance != nullptr ? instance->onConsoleEvent(event) : FALSE;
}

bool SessionEnd::installConsoleHandler() {
    // Function-local static: the handler is registered on the first call only, and later calls
    // return that result.
    static const bool installed = SetConsoleCtrlHandler(&SessionEnd::consoleRoutine, TRUE) != FALSE;
    return installed;
}

void SessionEnd::connect(Program program) {
    std::lock_guard lock(mutex_);
    program_ = std::move(program);
    connected_ = true;
    // Posted, not called: beginOnce locks the same non-recursive mutex held here.
    if (requested_) program_.post([this] { beginOnce(); });
}

void SessionEnd::beginOnce() {
    Program program;
    {
        std::lock_guard lock(mutex_);
        if (begun_ || !connected_) return;
        begun_ = true;
        program = program_;
    }
    program.begin();
}

void SessionEnd::sealed() {
    sealed_.store(true);
    if (sealedEvent_ != nullptr) SetEvent(sealedEvent_);
}

void SessionEnd::onWindowMessage(UINT message, WPARAM wparam) {
    // WM_ENDSESSION with FALSE: someone cancelled the end; nothing ends.
    if (message != WM_QUERYENDSESSION && !(message == WM_ENDSESSION && wparam != FALSE)) return;
    Program program;
    {
        std::lock_guard lock(mutex_);
        // A nested WM_QUERYENDSESSION delivered by runEvents below finds sealing_ set and returns
        // without a second wait.
        if (!connected_ || sealing_) return;
        requested_ = true;
        sealing_ = true;
        program = program_;
    }
    if (!sealed_.load()) {
        // Without it the shutdown screen shows the program as not responding, with no reason.
        const bool blocked = program.window != nullptr && blockReason_.create != nullptr &&
                             blockReason_.create(program.window, kSealingReason) != FALSE;
        beginOnce();
        program.runEvents([this] { return sealed_.load(); }, kSessionSealBound);
        if (blocked && blockReason_.destroy != nullptr) blockReason_.destroy(program.window);
    }
    std::lock_guard lock(mutex_);
    sealing_ = false;
}

BOOL SessionEnd::onConsoleEvent(DWORD event) {
    const bool closing =
        event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (!closing && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    {
        std::lock_guard lock(mutex_);
        // A close before the program can seal anything: the system's default (end now) loses
        // nothing. A Ctrl+C then is kept for when it can.
        if (closing && !connected_) return FALSE;
        requested_ = true;
        // Posted because this runs on the console thread and begin belongs to the UI thread.
        if (connected_) program_.post([this] { beginOnce(); });
    }
    // Only a close waits; Ctrl+C or Ctrl+Break returns TRUE at once, so the process keeps running
    // while it seals.
    if (closing && sealedEvent_ != nullptr)
        WaitForSingleObject(sealedEvent_, static_cast<DWORD>(kConsoleSealBound.count()));
    return TRUE;
}

} // namespace quillmark::host::windows
