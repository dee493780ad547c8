#pragma once

// The app's side of the native updater: the method channel "quillmark/updater" and the event
// channel "quillmark/updater/events".
//
// Both directions carry status maps. Every member is optional, and each map is the updater's
// whole current state (a member it leaves out is taken as absent, not as unchanged):
//   "availableVersion", "downloadedVersion", "deferredUpdateVersion", "message", "error": text
//   "lastCheckAt": ISO-8601 text
//   "channel": "stable" or "beta", any letter case
//
// Calls (library → native updater):
//   "configure" {"channel", "feedUrl"}     → status map
//   "checkForUpdates" {"installAllowed"}   → status map, answered once the check has finished
//   "installDeferredUpdate" null           → status map
//   "setInstallAllowed" {"allowed"}        → anything (ignored)
// A host without an updater answers none of them; a status call then yields the empty map.

#include <QCoro/QCoroTask>
#include <QObject>

#include <memory>
#include <optional>
#include <string>

#include "core/timestamp.h"
#include "engine/event_channel.h"
#include "engine/method_channel.h"
#include "engine/value.h"

namespace quillmark {

// The members of one status map that count: texts that are more than white space (kept as
// sent, untrimmed) and a check time that parses. Anything else is absent.
struct UpdaterStatus {
    std::optional<std::string> availableVersion;
    std::optional<std::string> downloadedVersion;
    std::optional<std::string> deferredUpdateVersion;
    std::optional<Timestamp> lastCheckAt;
    std::optional<std::string> message;
    std::optional<std::string> error;
    std::optional<std::string> channel;

    static UpdaterStatus read(const ValueMap &map);
};

// The updater's event stream, read as status maps. Error events and events that are not maps
// are dropped without ending the stream; entries whose key is not text are left out.
class UpdaterStatusSubscription : public QObject {
    Q_OBJECT
public:
    explicit UpdaterStatusSubscription(std::unique_ptr<EventSubscription> events);
    ~UpdaterStatusSubscription() override;

    // Ends the stream on both sides; nothing is emitted afterwards.
    void cancel();
    bool isActive() const;

Q_SIGNALS:
    void status(const quillmark::ValueMap &map);

private:
    std::unique_ptr<EventSubscription> events_;
};

class DesktopUpdateBridge {
public:
    static constexpr const char *kMethodChannel = "quillmark/updater";
    static constexpr const char *kEventChannel = "quillmark/updater/events";

    explicit DesktopUpdateBridge(BinaryMessenger &messenger);

    // `channel` is a wire name; `feedUrl` the updater's feed address (empty when the build has
    // none). No updater on the host gives the empty map; every other failure reaches the caller.
    QCoro::Task<ValueMap> configure(std::string channel, std::string feedUrl) const;
    QCoro::Task<ValueMap> checkForUpdates(bool installAllowed) const;
    QCoro::Task<ValueMap> installDeferredUpdate() const;
    // Whether the updater may install right now without interrupting a recording or an upload.
    QCoro::Task<> setInstallAllowed(bool allowed) const;

    // Subscribes to the event stream; events arrive from the event loop after this returns.
    std::unique_ptr<UpdaterStatusSubscription> events();

private:
    QCoro::Task<ValueMap> invokeStatus(std::string method, Value arguments) const;

    MethodChannel methods_;
    EventChannel events_;
};

// A status value as a map of text keys: non-text keys are dropped; a value that is not a map
// gives nullopt.
std::optional<ValueMap> statusMapOf(const Value &value);

} // namespace quillmark
