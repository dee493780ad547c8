// quillmark_capture.exe under wine: how it takes its arguments (UTF-16, strictly) and what it
// answers when a recording cannot be made. The microphone is the private sound server's; the
// file cannot be written where the system has no AAC encoder (wine), which is then the answer.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/capture/windows/system_checks.h"

namespace {

struct ProbeRun {
    DWORD exitCode = ~DWORD{0};
    std::string out;
    std::string err;
};

std::filesystem::path besideThisProgram(const wchar_t *name) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path() / name;
}

HANDLE inheritableFile(const std::filesystem::path &path) {
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &security, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string contents(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the probe with `arguments` written into its command line as they are, its output going
// to files (no pipe to keep draining).
ProbeRun runProbe(const std::wstring &arguments) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    const std::filesystem::path outPath = folder / L"quillmark-probe-out.txt";
    const std::filesystem::path errPath = folder / L"quillmark-probe-err.txt";
    const HANDLE out = inheritableFile(outPath);
    const HANDLE err = inheritableFile(errPath);
    ProbeRun run;
    std::wstring commandLine =
        L"\"" + besideThisProgram(L"quillmark_capture.exe").wstring() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &process)) {
        if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
            GetExitCodeProcess(process.hProcess, &run.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(out);
    CloseHandle(err);
    run.out = contents(outPath);
    run.err = contents(errPath);
    return run;
}

} // namespace

TEST(CaptureProbe, RefusesArgumentsThatAreNotValidText) {
    // A lone surrogate has no UTF-8 form: refused rather than turned into another file name.
    const ProbeRun run =
        runProbe(std::wstring(L"--record ") + wchar_t(0xD800) + L"x.m4a --seconds 1");
    EXPECT_EQ(run.exitCode, 2u);
    EXPECT_EQ(run.err.rfind("quillmark_capture: argument 2 is not valid Unicode text", 0), 0u)
        << run.err;
    EXPECT_TRUE(run.out.empty());
}

TEST(CaptureProbe, BadArgumentsExitWithTwoAndAMessage) {
    for (const wchar_t *arguments : {L"", L"--record x.m4a", L"--seconds 3", L"--preflight"}) {
        const ProbeRun run = runProbe(arguments);
        EXPECT_EQ(run.exitCode, 2u) << run.err;
        EXPECT_EQ(run.err.rfind("quillmark_capture: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("Usage:"), std::string::npos);
    }
    const ProbeRun help = runProbe(L"--help");
    EXPECT_EQ(help.exitCode, 0u);
    EXPECT_EQ(help.out.rfind("Usage:", 0), 0u);
}

// Where the system has an AAC encoder, a second of the microphone becomes a file; where it has
// none (wine), the capture does not start and the probe says with which status.
TEST(CaptureProbe, RecordsOrSaysWhyItCannot) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / L"quillmark-probe-take.m4a";
    std::filesystem::remove(path);
    const ProbeRun run = runProbe(L"--record \"" + path.wstring() + L"\" --seconds 1");
    if (quillmark::capture::windows_audio::aacEncoderAvailability().available) {
        EXPECT_EQ(run.exitCode, 0u) << run.err;
        EXPECT_NE(run.out.find("frames\t"), std::string::npos) << run.out;
        EXPECT_TRUE(std::filesystem::exists(path));
    } else {
        EXPECT_EQ(run.exitCode, 1u) << run.err;
        EXPECT_NE(run.err.find("quillmark_capture: the capture did not start: 0x8"),
                  std::string::npos)
            << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}
