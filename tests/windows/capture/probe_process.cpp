/*
 * Starts the probe executable from the test executable's own directory and holds its process
 * handle, optionally reading its standard output through a pipe. The destructor ends a probe that
 * still runs, then closes the handles. ReadyEvent creates a named manual-reset event for a probe
 * to set. Its wait returns true only when that event is signalled, not when the probe exits first.
 */
#include "probe_process.h"

#include <atomic>

namespace {

std::wstring probePath() {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
    // Keeps the trailing separator; with none found, npos + 1 wraps to 0 and only the file name
    // remains.
    path.resize(path.find_last_of(L"\\/") + 1);
    return path + L"capture_windows_probe.exe";
}

// Quotes every argument; the tests' arguments hold no quotes or trailing backslashes.
std::wstring commandLine(const std::wstring &program, const std::vector<std::wstring> &arguments) {
    std::wstring line = L"\"" + program + L"\"";
    for (const std::wstring &argument : arguments)
        line += L" \"" + argument + L"\"";
    return line;
}

} // namespace

ProbeProcess::ProbeProcess(const std::vector<std::wstring> &arguments, bool captureOutput) {
    const std::wstring program = probePath();
    std::wstring line = commandLine(program, arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE writeEnd = nullptr;
    if (captureOutput) {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        // The pipe is made inheritable as a whole; the read end is then excluded, so the child
        // inherits only the write end. On failure the constructor returns with the probe not
        // started.
        if (!CreatePipe(&output_, &writeEnd, &inheritable, 0)) return;
        SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        // STARTF_USESTDHANDLES takes all three handles from `startup`, so standard error and input
        // are passed on explicitly.
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    PROCESS_INFORMATION info{};
    // The command line goes in as a writable buffer, and handles are inherited only when output is
    // captured.
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, captureOutput, 0, nullptr,
                       nullptr, &startup, &info)) {
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        id_ = info.dwProcessId;
    }
    // Closing the parent's write end lets ReadFile see the pipe's end once the probe exits;
    // without this, `output` would block forever.
    if (writeEnd != nullptr) CloseHandle(writeEnd);
}

ProbeProcess::~ProbeProcess() {
    end();
    release();
    if (output_ != nullptr) CloseHandle(output_);
}

std::string ProbeProcess::output() {
    std::string text;
    char buffer[512];
    DWORD got = 0;
    while (output_ != nullptr && ReadFile(output_, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    return text;
}

void ProbeProcess::end() {
    // Leaves an already ended probe alone; otherwise terminates it with exit code 99 and waits up
    // to 10 s.
    if (process_ == nullptr || WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return;
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 10000);
}

void ProbeProcess::release() {
    // `id_` is kept, so tests can still ask about the ended process by its id.
    if (process_ != nullptr) CloseHandle(process_);
    process_ = nullptr;
}

ReadyEvent::ReadyEvent() {
    // The process id and a per-process counter make each name unique across concurrent test
    // processes and within one.
    static std::atomic<int> counter{0};
    name_ = L"quillmark-capture-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter);
    event_ = CreateEventW(nullptr, TRUE, FALSE, name_.c_str());
}

ReadyEvent::~ReadyEvent() {
    if (event_ != nullptr) CloseHandle(event_);
}

bool ReadyEvent::wait(const ProbeProcess &probe, DWORD timeoutMs) const {
    if (event_ == nullptr || !probe.started()) return false;
    const HANDLE handles[] = {event_, probe.handle()};
    // Only index 0, the event, counts; the probe's exit or the time-out yields false.
    return WaitForMultipleObjects(2, handles, FALSE, timeoutMs) == WAIT_OBJECT_0;
}
