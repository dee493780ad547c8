#pragma once

// Starting the probe executable (host_probe.cpp) from a test and waiting for it.

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

// The probe lies beside the test executable.
std::wstring probePath();

// A temporary file name of the test's own; the file is removed when this goes.
class TemporaryFile {
public:
    TemporaryFile();
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    ~TemporaryFile();
    const std::wstring &path() const { return path_; }
    std::string read() const; // the bytes, or "<missing>" when there is no file
private:
    std::wstring path_;
};

// A named manual-reset event a probe sets.
class NamedEvent {
public:
    explicit NamedEvent(std::wstring name);
    NamedEvent(const NamedEvent &) = delete;
    NamedEvent &operator=(const NamedEvent &) = delete;
    ~NamedEvent();
    const std::wstring &name() const { return name_; }
    HANDLE handle() const { return handle_; }
private:
    std::wstring name_;
    HANDLE handle_;
};

class Probe {
public:
    // `environment` is added to the test's own for the new process.
    Probe(const std::vector<std::pair<std::wstring, std::wstring>> &environment,
          const std::vector<std::wstring> &arguments, const std::wstring &program = probePath());
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;
    ~Probe(); // ends a probe that is still running

    bool started() const { return process_ != nullptr; }
    HANDLE handle() const { return process_; }
    // The exit code, or -1 when it did not end within `timeoutMs`.
    int wait(DWORD timeoutMs = 15000);

private:
    HANDLE process_ = nullptr;
};

// A name unique to this test run: the process id and a counter.
std::wstring uniqueName(const wchar_t *what);
