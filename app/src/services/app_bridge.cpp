/*
 * Wraps the host's app method channel and event channel. openExternalUrl, restartApp and
 * consumePendingIncomingLink each invoke one host method; a MissingPluginException becomes
 * UnsupportedError or an empty result, and other errors pass through. incomingLinks opens a
 * listener on the event channel and wraps it in an IncomingLinkSubscription, which turns map
 * events carrying a url into link signals and reports other maps through error.
 */
#include "services/app_bridge.h"

#include "engine/channel_errors.h"
#include "engine/errors.h"

namespace quillmark {

IncomingLinkSubscription::IncomingLinkSubscription(std::unique_ptr<EventSubscription> events)
    : events_(std::move(events)) {
    // Events that are not maps are ignored; a map without a non-empty string "url" emits error
    // with a StateError that carries the whole payload as text.
    connect(events_.get(), &EventSubscription::event, this, [this](const Value &event) {
        if (!event.isMap()) return;
        const Value *url = event.asMap().find(Value("url"));
        if (url && url->isString() && !url->asString().empty()) {
            Q_EMIT link(QUrl(QString::fromStdString(url->asString())));
            return;
        }
        Q_EMIT error(std::make_exception_ptr(
            StateError("Unsupported app bridge event payload: " + event.toString())));
    });
}

IncomingLinkSubscription::~IncomingLinkSubscription() = default;

void IncomingLinkSubscription::cancel() { events_->cancel(); }

AppBridge::AppBridge(BinaryMessenger &messenger)
    : methods_(kMethodChannel, messenger), events_(kEventChannel, messenger) {}

AppBridge::~AppBridge() = default;

QCoro::Task<> AppBridge::openExternalUrl(std::string url) const {
    // Only MissingPluginException is turned into UnsupportedError; any other error from the call
    // reaches the caller unchanged.
    bool missing = false;
    try {
        auto task = methods_.invokeMethod("openExternalUrl", Value::map({{"url", std::move(url)}}));
        co_await std::move(task);
    } catch (const MissingPluginException &) {
        missing = true;
    }
    if (missing) throw UnsupportedError("The current platform cannot open external links yet.");
}

QCoro::Task<> AppBridge::restartApp() const {
    bool missing = false;
    try {
        auto task = methods_.invokeMethod("restartApp");
        co_await std::move(task);
    } catch (const MissingPluginException &) {
        missing = true;
    }
    if (missing) throw UnsupportedError("Restart is not supported on this platform.");
}

QCoro::Task<std::optional<QUrl>> AppBridge::consumePendingIncomingLink() const {
    Value reply;
    try {
        auto task = methods_.invokeMethod("consumePendingAuthCallback");
        // A null reply, an empty text or a host without the app channel all mean no pending link.
        reply = co_await std::move(task);
    } catch (const MissingPluginException &) {
        co_return std::nullopt;
    }
    if (reply.isNull()) co_return std::nullopt;
    const std::string &text = reply.asString(); // any other kind is the host's fault: TypeError
    if (text.empty()) co_return std::nullopt;
    co_return QUrl(QString::fromStdString(text));
}

std::unique_ptr<IncomingLinkSubscription> AppBridge::incomingLinks() {
    // The listener starts here; the returned object owns it, and cancel stops it.
    return std::make_unique<IncomingLinkSubscription>(events_.listen());
}

} // namespace quillmark
