/*
 * Serves the app method channel and its event stream while holding at most one pending sign-in
 * link. The link starts as the launch's own link and is replaced by setPendingAuthCallback. It
 * leaves either through consumePendingAuthCallback or as an event pushed to the current listener,
 * and is cleared on either path. Opening URLs and restarting go through the injected platform
 * functions, so tests can supply their own.
 */
#include "host/app_channel.h"

#include <memory>

#include "host/host_log.h"

namespace quillmark::host {

AppChannel::AppChannel(BinaryMessenger &messenger, AppChannelPlatform platform,
                       std::optional<std::string> initialLink)
    : platform_(std::move(platform)), pending_(std::move(initialLink)),
      methods_(kAppChannel, messenger), events_(kAppEventsChannel, messenger) {
    // methods_ and events_ are declared after the state these handlers use, so that state is
    // initialised before the handlers are registered.
    methods_.setMethodCallHandler(
        [this](const MethodCall &call, std::unique_ptr<MethodResult> result) {
            handle(call, std::move(result));
        });
    events_.setStreamHandler(StreamHandler{
        [this](const Value &, EventSink sink) {
            // A new listener replaces any earlier sink and at once receives a link that arrived
            // while nobody was listening.
            sink_ = std::move(sink);
            deliverPendingAuthCallback();
        },
        [this](const Value &) { sink_.reset(); },
    });
}

AppChannel::~AppChannel() {
    // Clearing the handlers first stops the channels from calling into this object while its
    // members are being destroyed.
    methods_.setMethodCallHandler({});
    events_.setStreamHandler({});
}

void AppChannel::setPendingAuthCallback(std::string link) {
    pending_ = std::move(link);
    deliverPendingAuthCallback();
}

void AppChannel::deliverPendingAuthCallback() {
    // An inactive sink (the stream ended) would swallow the link; keep it for later instead.
    if (!pending_ || !sink_ || !sink_->isActive()) return;
    sink_->success(Value::map({{"type", "auth_callback"}, {"url", *pending_}}));
    // Clearing right after the send keeps a link from being delivered a second time, by the method
    // or by a later listener.
    pending_.reset();
}

void AppChannel::handle(const MethodCall &call, std::unique_ptr<MethodResult> result) {
    if (call.method == "openExternalUrl") {
        openExternalUrl(call.arguments, std::move(result));
    } else if (call.method == "restartApp") {
        restartApp(*result);
    } else if (call.method == "consumePendingAuthCallback") {
        if (pending_) {
            result->success(Value(*pending_));
            pending_.reset();
        } else {
            result->success();
        }
    } else {
        result->notImplemented();
    }
}

void AppChannel::openExternalUrl(const Value &arguments, std::unique_ptr<MethodResult> result) {
    const Value *url = arguments.isMap() ? arguments.asMap().find(Value("url")) : nullptr;
    if (url == nullptr) {
        result->error("bad_args", "Expected a url argument.");
        return;
    }
    if (!url->isString() || url->asString().empty()) {
        result->error("bad_args", "Expected a non-empty url argument.");
        return;
    }
    // The text goes to the handler as it is: the library opens web pages and folders alike.
    std::shared_ptr<MethodResult> pending(std::move(result));
    platform_.openUrl(QString::fromStdString(url->asString()), [pending](bool opened) {
        if (pending->wasAnswered()) return;
        if (opened) {
            pending->success();
        } else {
            pending->error("open_failed", "Unable to open external URL.");
        }
    });
}

// Every path answers before returning, so the result is taken by reference rather than by
// ownership.
void AppChannel::restartApp(MethodResult &result) {
    const QString executable = platform_.executablePath();
    if (executable.isEmpty()) {
        result.error("restart_failed", "Unable to locate executable.");
        return;
    }
    if (!platform_.startDetached(executable)) {
        result.error("restart_failed", "Unable to relaunch the app.");
        return;
    }
    // The reply goes out first; the window closes from the event loop afterwards.
    result.success();
    platform_.closeWindow();
}

} // namespace quillmark::host
