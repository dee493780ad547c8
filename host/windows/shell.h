#pragma once

// What the app channel asks of the desktop: open a URL, start the application anew.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::host::windows {

// Opens `url` (UTF-8) with the handler Windows has for it: web pages in the browser, a folder's
// file URI in the file manager. The text goes to the shell as it is, as the one thing to open,
// never as parameters. True when the shell accepted it; false for text that is not UTF-8.
bool openUrl(std::string_view url);

// The full path of the running executable, however long; nullopt when Windows cannot tell.
std::optional<std::wstring> modulePath();

// Starts `program` with `arguments` (each one kept whole, quoted as needed) as a process of its
// own, without waiting for it.
bool startDetached(const std::wstring &program, const std::vector<std::wstring> &arguments);

enum class RestartResult { Started, NoExecutable, StartFailed };

// Starts a new process of this executable; a link not yet delivered goes with it as its one
// argument. Stop the link receiver first: the new process waits briefly for a window that takes
// the link, then keeps it as its own.
RestartResult restartApplication(const std::optional<std::string> &pendingLink);

} // namespace quillmark::host::windows
