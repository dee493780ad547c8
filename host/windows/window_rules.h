#pragma once

// The main window's title bar follows the Windows app theme (light or dark).

#include <windows.h>

#include <optional>

namespace quillmark::host::windows {

// Not in every SDK's headers; the value Windows 10 20H1 and later understand.
inline constexpr DWORD kDwmUseImmersiveDarkMode = 20;

// HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize, value AppsUseLightTheme.
inline constexpr const wchar_t *kPersonalizeKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr const wchar_t *kAppsUseLightTheme = L"AppsUseLightTheme";

// The DWORD value, or nullopt when it is missing or of another type.
std::optional<DWORD> readAppsUseLightTheme();

// Whether the title bar is dark: 0 means dark, any other value light. Without a value (an
// older Windows, or never set) the title bar stays as it is: nullopt.
std::optional<bool> darkTitleBarFor(std::optional<DWORD> appsUseLightTheme);

// Sets the immersive dark mode attribute of `window`; the HRESULT of DwmSetWindowAttribute.
HRESULT applyDarkTitleBar(HWND window, bool dark);

// Reads the theme and applies it; on startup and on WM_DWMCOLORIZATIONCOLORCHANGED. A failure
// leaves the title bar as it is.
void updateTitleBarTheme(HWND window);

} // namespace quillmark::host::windows
