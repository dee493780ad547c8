#pragma once

// Host side of the app channel and its event stream.
//
//   "quillmark/app":
//     "openExternalUrl" {url}        -> null once the desktop's handler took the request;
//                                       "bad_args" / "open_failed"
//     "restartApp"                   -> null once a new process runs and the window is closing;
//                                       "restart_failed"
//     "consumePendingAuthCallback"   -> the pending link (then cleared) or null
//     anything else                  -> not implemented
//   "quillmark/app/events": {"type": "auth_callback", "url": link}
//
// Each link is delivered at most once: by the method, on listen, or as an event while someone
// listens. A newer undelivered link replaces an older one.

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>

#include "engine/event_channel.h"
#include "engine/method_channel.h"

namespace quillmark::host {

inline constexpr const char *kAppChannel = "quillmark/app";
inline constexpr const char *kAppEventsChannel = "quillmark/app/events";

// What the channel needs from the desktop and the window; tests put their own in.
struct AppChannelPlatform {
    // Opens `url` with the desktop's handler and calls `done` once, later, with the outcome.
    std::function<void(const QString &url, std::function<void(bool opened)> done)> openUrl;
    // The running executable, or empty when it cannot be found.
    std::function<QString()> executablePath;
    // Starts `program` without arguments as a process of its own; false when it did not start.
    std::function<bool(const QString &program)> startDetached;
    // Asks the main window to close; called after the reply to "restartApp" went out.
    std::function<void()> closeWindow;
};

class AppChannel {
public:
    AppChannel(BinaryMessenger &messenger, AppChannelPlatform platform,
               std::optional<std::string> initialLink);
    AppChannel(const AppChannel &) = delete;
    AppChannel &operator=(const AppChannel &) = delete;
    ~AppChannel();

    // A link handed over by another launch.
    void setPendingAuthCallback(std::string link);
    const std::optional<std::string> &pendingAuthCallback() const { return pending_; }

private:
    void handle(const MethodCall &call, std::unique_ptr<MethodResult> result);
    void openExternalUrl(const Value &arguments, std::unique_ptr<MethodResult> result);
    void restartApp(MethodResult &result);
    void deliverPendingAuthCallback();

    AppChannelPlatform platform_;
    std::optional<std::string> pending_;
    std::optional<EventSink> sink_;
    MethodChannel methods_;
    EventChannel events_;
};

} // namespace quillmark::host
