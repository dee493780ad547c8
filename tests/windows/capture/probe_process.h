#pragma once

// Runs capture_windows_probe.exe (capture_probe.cpp), which lies beside the test executable.

#include <windows.h>

#include <string>
#include <vector>

class ProbeProcess {
public:
    // With `captureOutput`, the probe's standard output is kept for output().
    explicit ProbeProcess(const std::vector<std::wstring> &arguments, bool captureOutput = false);
    ProbeProcess(const ProbeProcess &) = delete;
    ProbeProcess &operator=(const ProbeProcess &) = delete;
    // Ends the probe if it still runs.
    ~ProbeProcess();

    bool started() const { return process_ != nullptr; }
    DWORD id() const { return id_; }
    HANDLE handle() const { return process_; }
    // Everything the probe wrote, once it has closed its output (at its end).
    std::string output();
    // Ends the probe and waits for its end.
    void end();
    // Lets go of the process handle, so that nothing keeps the ended process's id alive.
    void release();

private:
    HANDLE process_ = nullptr;
    HANDLE output_ = nullptr;
    DWORD id_ = 0;
};

// A named manual-reset event for a probe to set; the name is unique to this test process.
class ReadyEvent {
public:
    ReadyEvent();
    ReadyEvent(const ReadyEvent &) = delete;
    ReadyEvent &operator=(const ReadyEvent &) = delete;
    ~ReadyEvent();
    const std::wstring &name() const { return name_; }
    // True once set, false after `timeoutMs` or when `probe` ended first.
    bool wait(const ProbeProcess &probe, DWORD timeoutMs = 10000) const;

private:
    std::wstring name_;
    HANDLE event_;
};
