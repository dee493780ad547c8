/*
 * Helpers for tests that run the probe executable. probePath finds it beside the test, and
 * uniqueName gives names no other call or test process shares. TemporaryFile is an output path the
 * probe writes and the test reads back. NamedEvent is an event the probe sets. Probe starts the
 * process with added environment variables, waits for its exit code and ends it if it is still
 * running.
 */
#include "probe_process.h"

#include <atomic>

#include "host/windows/command_line.h"
#include "host/windows/shell.h"

using namespace quillmark::host::windows;

std::wstring probePath() {
    std::wstring path = modulePath().value_or(L"");
    // With no separator, find_last_of gives npos, npos + 1 wraps to 0, and only the bare file name
    // is returned.
    path.resize(path.find_last_of(L"\\/") + 1);
    return path + L"host_windows_probe.exe";
}

std::wstring uniqueName(const wchar_t *what) {
    // The process id keeps test processes that run at once apart, and the atomic counter keeps
    // calls within one process apart, even across threads.
    static std::atomic<int> counter{0};
    return std::wstring(what) + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++counter);
}

TemporaryFile::TemporaryFile() {
    std::wstring folder(MAX_PATH + 1, L'\0');
    // GetTempPathW returns the length without the terminator, so the resize trims the buffer to
    // the path.
    folder.resize(GetTempPathW(DWORD(folder.size()), folder.data()));
    path_ = folder + uniqueName(L"quillmark-host-test") + L".out";
}

TemporaryFile::~TemporaryFile() {
    DeleteFileW(path_.c_str());
}

std::string TemporaryFile::read() const {
    HANDLE file = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // A missing file yields "<missing>".
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

NamedEvent::NamedEvent(std::wstring name)
    : name_(std::move(name)), handle_(CreateEventW(nullptr, TRUE, FALSE, name_.c_str())) {}

NamedEvent::~NamedEvent() {
    if (handle_ != nullptr) CloseHandle(handle_);
}

Probe::Probe(const std::vector<std::pair<std::wstring, std::wstring>> &environment,
             const std::vector<std::wstring> &arguments, const std::wstring &program) {
    // Each test runs in a process of its own, so the probe simply inherits what is set here.
    for (const auto &[name, value] : environment) SetEnvironmentVariableW(name.c_str(), value.c_str());
    std::wstring commandLine = buildCommandLine(program, arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &startup, &info)) {
        // Only the process handle is kept.
        CloseHandle(info.hThread);
        process_ = info.hProcess;
    }
    // The variables are deleted afterwards, not restored to any earlier values.
    for (const auto &[name, value] : environment) SetEnvironmentVariableW(name.c_str(), nullptr);
}

Probe::~Probe() {
    if (process_ == nullptr) return;
    // A zero timeout only polls; a probe still running is ended with code 99 and given up to five
    // seconds to go.
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_, 99);
        WaitForSingleObject(process_, 5000);
    }
    CloseHandle(process_);
}

int Probe::wait(DWORD timeoutMs) {
    // Also -1 when the probe never started.
    if (process_ == nullptr || WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return int(code);
}
