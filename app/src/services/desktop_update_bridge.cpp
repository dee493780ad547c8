/*
 * Carries the app's calls to the native updater and its events back as status maps. Each status
 * call goes through invokeStatus, which sends the method, turns a missing plugin or a null reply
 * into the empty map, and keeps only the text-keyed entries of a map reply via statusMapOf;
 * UpdaterStatus::read then picks out the members that count. UpdaterStatusSubscription owns the
 * event stream and re-emits each map event as `status`, logging and dropping anything else, so the
 * stream keeps running.
 */
#include "services/desktop_update_bridge.h"

#include "core/detached.h"
#include "core/logging.h"
#include "engine/channel_errors.h"
#include "models/desktop_update_state.h"

namespace quillmark {

namespace {

// Gives a member only when it is present, is a string and is not blank: "  " gives nullopt, while
// " 1.2 " is returned as it stands.
std::optional<std::string> textMember(const ValueMap &map, const char *key) {
    const Value *value = map.find(key);
    if (value == nullptr || !value->isString()) return std::nullopt;
    std::optional<std::string> text = value->asString();
    if (isBlank(text)) return std::nullopt;
    return text;
}

// A parse failure from parseIso8601 is caught and read as absent, so one malformed time does not
// make the rest of the status unreadable.
std::optional<Timestamp> timeMember(const ValueMap &map, const char *key) {
    const auto text = textMember(map, key);
    if (!text) return std::nullopt;
    try {
        return parseIso8601(*text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

// Each member is read on its own, so a missing or wrongly typed member leaves only that field
// absent.
UpdaterStatus UpdaterStatus::read(const ValueMap &map) {
    UpdaterStatus status;
    status.availableVersion = textMember(map, "availableVersion");
    status.downloadedVersion = textMember(map, "downloadedVersion");
    status.deferredUpdateVersion = textMember(map, "deferredUpdateVersion");
    status.lastCheckAt = timeMember(map, "lastCheckAt");
    status.message = textMember(map, "message");
    status.error = textMember(map, "error");
    status.channel = textMember(map, "channel");
    return status;
}

// Example: {"channel": "beta", 3: "x"} gives a one-entry map. A map without any text key gives an
// empty map, not nullopt, which callers treat the same as no status.
std::optional<ValueMap> statusMapOf(const Value &value) {
    if (!value.isMap()) return std::nullopt;
    ValueMap map;
    for (const auto &[key, member] : value.asMap()) {
        if (key.isString()) map.set(key, member);
    }
    return map;
}

// ---------------------------------------------------------------------------------------------

UpdaterStatusSubscription::UpdaterStatusSubscription(std::unique_ptr<EventSubscription> events)
    : events_(std::move(events)) {
    // The connection has this object as its context, so it ends when the subscription is
    // destroyed.
    connect(events_.get(), &EventSubscription::event, this, [this](const Value &event) {
        if (auto map = statusMapOf(event)) {
            Q_EMIT status(*map);
        } else {
            qCDebug(lcUpdate) << "updater event that is not a map dropped";
        }
    });
    // A host without an updater refuses the listen; that is the normal case, not a fault.
    connect(events_.get(), &EventSubscription::error, this, [](const std::exception_ptr &error) {
        qCDebug(lcUpdate).noquote()
            << "updater error event dropped:" << QString::fromStdString(describeException(error));
    });
}

UpdaterStatusSubscription::~UpdaterStatusSubscription() = default;

// Both forward to the owned stream.
void UpdaterStatusSubscription::cancel() {
    events_->cancel();
}

bool UpdaterStatusSubscription::isActive() const {
    return events_->isActive();
}

// ---------------------------------------------------------------------------------------------

DesktopUpdateBridge::DesktopUpdateBridge(BinaryMessenger &messenger)
    : methods_(kMethodChannel, messenger), events_(kEventChannel, messenger) {}

QCoro::Task<ValueMap> DesktopUpdateBridge::configure(std::string channel,
                                                     std::string feedUrl) const {
    return invokeStatus("configure", Value::map({{"channel", std::move(channel)},
                                                 {"feedUrl", std::move(feedUrl)}}));
}

QCoro::Task<ValueMap> DesktopUpdateBridge::checkForUpdates(bool installAllowed) const {
    return invokeStatus("checkForUpdates", Value::map({{"installAllowed", installAllowed}}));
}

QCoro::Task<ValueMap> DesktopUpdateBridge::installDeferredUpdate() const {
    return invokeStatus("installDeferredUpdate", Value());
}

// Unlike the status calls, the reply is discarded and only a missing plugin is swallowed; every
// other error reaches the awaiting caller.
QCoro::Task<> DesktopUpdateBridge::setInstallAllowed(bool allowed) const {
    auto call = methods_.invokeMethod("setInstallAllowed", Value::map({{"allowed", allowed}}));
    try {
        co_await std::move(call);
    } catch (const MissingPluginException &) {
        // No updater to tell.
    }
}

std::unique_ptr<UpdaterStatusSubscription> DesktopUpdateBridge::events() {
    return std::make_unique<UpdaterStatusSubscription>(events_.listen());
}

QCoro::Task<ValueMap> DesktopUpdateBridge::invokeStatus(std::string method, Value arguments) const {
    // Started before the first suspension: nothing of this object is used after it.
    auto call = methods_.invokeMethod(method, std::move(arguments));
    Value reply;
    // The missing plugin is only noted inside the handler and acted on after the try, so it yields
    // the same empty map as a null reply.
    bool missing = false;
    try {
        reply = co_await std::move(call);
    } catch (const MissingPluginException &) {
        missing = true;
    }
    if (missing || reply.isNull()) co_return ValueMap{};
    auto map = statusMapOf(reply);
    // A reply that is not a map is also turned into the empty map, but with a warning, since an
    // updater did answer.
    if (!map) {
        qCWarning(lcUpdate).noquote() << "updater answered" << QString::fromStdString(method)
                                      << "with something other than a map; ignored";
        co_return ValueMap{};
    }
    co_return std::move(*map);
}

} // namespace quillmark
