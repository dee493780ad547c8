/*
 * Reads the user's app theme value from the registry and sets the window's title bar to dark or
 * light to match it, leaving the bar untouched when the value cannot be read.
 */
#include "host/windows/window_rules.h"

#include <dwmapi.h>

namespace quillmark::host::windows {

std::optional<DWORD> readAppsUseLightTheme() {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kAppsUseLightTheme, RRF_RT_REG_DWORD,
                     nullptr, &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

std::optional<bool> darkTitleBarFor(std::optional<DWORD> appsUseLightTheme) {
    if (!appsUseLightTheme) return std::nullopt;
    return *appsUseLightTheme == 0;
}

HRESULT applyDarkTitleBar(HWND window, bool dark) {
    const BOOL value = dark ? TRUE : FALSE;
    return DwmSetWindowAttribute(window, kDwmUseImmersiveDarkMode, &value, sizeof value);
}

void updateTitleBarTheme(HWND window) {
    // The HRESULT is not checked, so a failed attribute call also leaves the bar as it was.
    if (const std::optional<bool> dark = darkTitleBarFor(readAppsUseLightTheme()))
        applyDarkTitleBar(window, *dark);
}

} // namespace quillmark::host::windows
