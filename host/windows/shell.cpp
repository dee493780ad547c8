#include "host/windows/shell.h"

#include <shellapi.h>

#include <algorithm>

#include "host/windows/command_line.h"

namespace quillmark::host::windows {

namespace {

// The longest path Windows handles, in UTF-16 units, with room for the terminator.
constexpr DWORD kLongestPath = 32768;

} // namespace

bool openUrl(std::string_view url) {
    const std::optional<std::wstring> text = toUtf16(url);
    if (!text || text->empty()) return false;
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"open", text->c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // Values up to 32 are error codes.
    return reinterpret_cast<INT_PTR>(result) > 32;
}

std::optional<std::wstring> modulePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), size);
        if (length == 0) return std::nullopt;
        // A path that fills the buffer completely was cut short.
        if (length < size) {
            buffer.resize(length);
            return buffer;
        }
        if (size >= kLongestPath) return std::nullopt;
        buffer.resize(std::min<DWORD>(size * 2, kLongestPath));
    }
}

bool startDetached(const std::wstring &program, const std::vector<std::wstring> &arguments) {
    std::wstring commandLine = buildCommandLine(program, arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The program is named on its own as well, so the command line's first word is never
    // searched for along the PATH.
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

RestartResult restartApplication(const std::optional<std::string> &pendingLink) {
    const std::optional<std::wstring> program = modulePath();
    if (!program) return RestartResult::NoExecutable;
    std::vector<std::wstring> arguments;
    if (pendingLink) {
        if (std::optional<std::wstring> link = toUtf16(*pendingLink)) arguments.push_back(*link);
    }
    return startDetached(*program, arguments) ? RestartResult::Started : RestartResult::StartFailed;
}

} // namespace quillmark::host::windows
