#pragma once
// The app's side of the host's app channel: opening links in the browser, restarting, and the
// links of the "quillmark-recorder" scheme that reach the running app.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QUrl>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "engine/event_channel.h"
#include "engine/method_channel.h"

namespace quillmark {

// Incoming links as they arrive on the event channel. Error events and events that are not
// maps are dropped; a map without a non-empty "url" text is reported through `error` as a
// StateError and the link is lost.
class IncomingLinkSubscription : public QObject {
    Q_OBJECT
public:
    explicit IncomingLinkSubscription(std::unique_ptr<EventSubscription> events);
    ~IncomingLinkSubscription() override;

    void cancel();

Q_SIGNALS:
    void link(const QUrl &url);
    void error(std::exception_ptr error);

private:
    std::unique_ptr<EventSubscription> events_;
};

class AppBridge {
public:
    static constexpr const char *kMethodChannel = "quillmark/app";
    static constexpr const char *kEventChannel = "quillmark/app/events";

    explicit AppBridge(BinaryMessenger &messenger);
    virtual ~AppBridge();

    // A host without the app channel: UnsupportedError. Error replies reach the caller unchanged.
    QCoro::Task<> openExternalUrl(std::string url) const;
    QCoro::Task<> restartApp() const;
    // The link that launched the process, once; none when the host has none or no app channel.
    QCoro::Task<std::optional<QUrl>> consumePendingIncomingLink() const;

    // Events start arriving from the event loop after this returns.
    std::unique_ptr<IncomingLinkSubscription> incomingLinks();

private:
    MethodChannel methods_;
    EventChannel events_;
};

} // namespace quillmark
