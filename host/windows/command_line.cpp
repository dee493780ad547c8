#include "host/windows/command_line.h"

#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>

#include "host/link_text.h"
#include "host/windows/session_end.h"

namespace quillmark::host::windows {

namespace {

bool beginsWithLinkPrefix(std::wstring_view text) {
    const std::string_view prefix = kLinkPrefix;
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (text[i] != static_cast<wchar_t>(prefix[i])) return false;
    }
    return true;
}

bool hasStandardHandle(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

} // namespace

std::optional<std::vector<std::wstring>> splitCommandLine(const std::wstring &commandLine) {
    int count = 0;
    LPWSTR *list = CommandLineToArgvW(commandLine.c_str(), &count);
    if (list == nullptr) return std::nullopt;
    std::vector<std::wstring> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        arguments.emplace_back(list[i]);
    LocalFree(list);
    return arguments;
}

std::wstring quoteArgument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(argument);
    // Inside quotes, backslashes are literal except in front of a quote (and before the closing
    // one), where each pair stands for one backslash.
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring buildCommandLine(std::wstring_view program,
                              const std::vector<std::wstring> &arguments) {
    // A Windows path cannot contain a quote, so plain quotes keep it one piece.
    std::wstring line = L"\"";
    line.append(program);
    line.push_back(L'"');
    for (const std::wstring &argument : arguments) {
        line.push_back(L' ');
        line.append(quoteArgument(argument));
    }
    return line;
}

LaunchArguments readLaunchArguments(const std::wstring &commandLine) {
    LaunchArguments launch;
    const auto split = splitCommandLine(commandLine);
    if (!split || split->empty()) return launch;
    for (auto argument = split->begin() + 1; argument != split->end(); ++argument) {
        std::optional<std::string> text = toUtf8(*argument);
        if (!text && beginsWithLinkPrefix(*argument)) launch.malformedLink = true;
        launch.arguments.push_back(text.value_or(std::string()));
    }
    launch.link = findLink(launch.arguments);
    return launch;
}

bool attachParentConsole() {
    // From the moment a console is attached, its Ctrl+C and close reach this process: the
    // handler comes first, or they end it unhandled.
    SessionEnd::installConsoleHandler();
    // Handles the parent gave us (a redirection to a file or pipe) must keep their output.
    const bool outputGiven = hasStandardHandle(STD_OUTPUT_HANDLE);
    const bool errorsGiven = hasStandardHandle(STD_ERROR_HANDLE);
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
        // Access denied: this process has a console already.
        if (GetLastError() == ERROR_ACCESS_DENIED) return true;
        // Started from a debugger without a console: give it one to read.
        if (!IsDebuggerPresent() || !AllocConsole()) return false;
    }
    FILE *reopened = nullptr;
    if (!outputGiven && freopen_s(&reopened, "CONOUT$", "w", stdout) == 0) std::cout.clear();
    if (!errorsGiven && freopen_s(&reopened, "CONOUT$", "w", stderr) == 0) std::cerr.clear();
    std::ios::sync_with_stdio();
    return true;
}

ComApartment::ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}

ComApartment::~ComApartment() {
    // Every successful CoInitializeEx, S_FALSE included, needs its CoUninitialize.
    if (SUCCEEDED(result_)) CoUninitialize();
}

} // namespace quillmark::host::windows
