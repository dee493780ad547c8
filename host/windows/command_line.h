#pragma once

// What the process is started with: its command line as UTF-8, the console it was started from
// and the COM apartment of its UI thread.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/windows/text_conversion.h"

namespace quillmark::host::windows {

// CommandLineToArgvW: the program name first, then the arguments. nullopt when Windows refuses.
std::optional<std::vector<std::wstring>> splitCommandLine(const std::wstring &commandLine);

// One argument written so that splitCommandLine gives it back unchanged (not for the program
// name, which Windows splits by simpler rules).
std::wstring quoteArgument(std::wstring_view argument);

// The program name quoted, then each argument through quoteArgument, separated by spaces.
std::wstring buildCommandLine(std::wstring_view program,
                              const std::vector<std::wstring> &arguments);

struct LaunchArguments {
    // Every argument after the program name, as UTF-8; one that is not valid UTF-16 is empty.
    std::vector<std::string> arguments;
    // The first argument that begins exactly with kLinkPrefix; later ones are not looked at.
    std::optional<std::string> link;
    // An argument begins with kLinkPrefix but is not valid UTF-16, so it cannot be handed on.
    bool malformedLink = false;
};

// Reads a command line such as GetCommandLineW() gives.
LaunchArguments readLaunchArguments(const std::wstring &commandLine);

// Lets output reach the console of the process that started this one (a GUI program gets none
// by itself). A stream the parent already redirected to a file or pipe is left alone. The
// console handler (SessionEnd) is installed before. Returns whether a console is attached.
bool attachParentConsole();

// COM as a single-threaded apartment for the calling (UI) thread, for as long as this lives.
class ComApartment {
public:
    ComApartment();
    ComApartment(const ComApartment &) = delete;
    ComApartment &operator=(const ComApartment &) = delete;
    ~ComApartment();

    // S_OK or S_FALSE when the thread is in a single-threaded apartment now.
    HRESULT result() const { return result_; }
    bool ok() const { return SUCCEEDED(result_); }

private:
    HRESULT result_;
};

} // namespace quillmark::host::windows
