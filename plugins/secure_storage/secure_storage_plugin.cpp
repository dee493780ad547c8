/*
 * Turns each channel method into an operation on the SecretStore, runs it on a one-thread pool,
 * and posts the outcome back to the UI thread through context_. A shared PendingCall holds the
 * MethodResult. The worker's posted reply and a single-shot timer race for it: whichever runs
 * first answers and resets it, and the other then finds it empty. The store and the closing flag
 * are shared by pointer with every task, so queued work still reaches them. Destruction unhooks
 * the handler, raises closing_, cancels the running call and waits for the pool.
 */
#include "plugins/secure_storage/secure_storage_plugin.h"

#include <QMetaObject>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace quillmark::plugins {

namespace {

// One call's answer, touched only on the UI thread: whichever comes first, the worker's
// outcome or the time limit, answers it.
struct PendingCall {
    // Non-null until answered. Resetting it after the answer marks the call as done.
    std::unique_ptr<MethodResult> result;
};

// A successful write, delete or deleteAll carries a null Value. On failure, value stays empty and
// error holds the text.
struct Outcome {
    std::optional<Value> value;
    std::string error;
};

// Returns a reference into call.arguments. It throws "bad_arguments" when the arguments are not a
// map or the name is missing or not text.
const std::string &stringArgument(const MethodCall &call, const char *name) {
    if (call.arguments.isMap()) {
        if (const Value *value = call.arguments.asMap().find(Value(name)); value != nullptr && value->isString()) {
            return value->asString();
        }
    }
    throw PlatformException("bad_arguments", std::string("Missing text argument \"") + name + "\"", Value());
}

} // namespace

SecureStoragePlugin::SecureStoragePlugin(BinaryMessenger &messenger, std::unique_ptr<SecretStore> store,
                                         std::chrono::milliseconds timeLimit)
    : channel_(kSecureStorageChannel, messenger),
      store_(std::move(store)),
      timeLimit_(timeLimit),
      context_(std::make_unique<QObject>()),
      closing_(std::make_shared<std::atomic<bool>>(false)) {
    // A single thread makes store calls run one at a time.
    worker_.setMaxThreadCount(1);
    channel_.setMethodCallHandler(
        [this](const MethodCall &call, std::unique_ptr<MethodResult> result) { handle(call, std::move(result)); });
}

SecureStoragePlugin::~SecureStoragePlugin() {
    // The handler is cleared first, so no new call arrives during shutdown. The closing flag goes
    // up before the cancel, so tasks still queued skip the store. waitForDone then blocks until
    // the pool is idle.
    channel_.setMethodCallHandler({});
    closing_->store(true);
    store_->cancelCurrent();
    worker_.waitForDone();
}

void SecureStoragePlugin::registerWith(PluginRegistrar &registrar) {
    registrar.addPlugin(std::make_unique<SecureStoragePlugin>(registrar.messenger(), createPlatformSecretStore()));
}

void SecureStoragePlugin::handle(const MethodCall &call, std::unique_ptr<MethodResult> result) {
    std::function<std::optional<Value>(SecretStore &)> operation;
    try {
        if (call.method == "read") {
            // The init-capture copies the text, because `call` is gone by the time the worker
            // runs. A missing argument throws here, before anything is queued.
            operation = [key = stringArgument(call, "key")](SecretStore &store) -> std::optional<Value> {
                const auto value = store.read(key);
                // An absent key answers a null Value, not an error.
                return value ? Value(*value) : Value();
            };
        } else if (call.method == "write") {
            operation = [key = stringArgument(call, "key"), value = stringArgument(call, "value")](SecretStore &store) {
                store.write(key, value);
                return std::optional<Value>(Value());
            };
        } else if (call.method == "delete") {
            operation = [key = stringArgument(call, "key")](SecretStore &store) {
                store.remove(key);
                return std::optional<Value>(Value());
            };
        } else if (call.method == "deleteAll") {
            operation = [](SecretStore &store) {
                store.removeAll();
                return std::optional<Value>(Value());
            };
        } else {
            result->notImplemented();
            return;
        }
    } catch (const PlatformException &e) {
        result->error(e.code(), e.message(), e.details());
        return;
    }

    auto pending = std::make_shared<PendingCall>();
    pending->result = std::move(result);
    // The worker's task keeps the call alive; the time limit only looks at it.
    QTimer::singleShot(timeLimit_, context_.get(), [weak = std::weak_ptr(pending), store = store_, limit = timeLimit_] {
        const auto pending = weak.lock();
        if (!pending || !pending->result) return;
        // Cancelling makes the blocked store call fail. Its later outcome finds result empty at
        // the check below and is dropped.
        store->cancelCurrent();
        pending->result->error("timeout", "The secure storage did not answer within " +
                                              std::to_string(limit.count()) + " ms");
        pending->result.reset();
    });

    QObject *context = context_.get();
    worker_.start([pending, operation = std::move(operation), store = store_, closing = closing_, context] {
        Outcome outcome;
        if (closing->load()) {
            outcome.error = "The secure storage is shutting down";
        } else {
            try {
                outcome.value = operation(*store);
            } catch (const std::exception &e) {
                outcome.error = e.what();
            }
        }
        // The queued invocation runs the lambda on context_'s thread, which keeps PendingCall on
        // the UI thread.
        QMetaObject::invokeMethod(
            context,
            [pending, outcome = std::move(outcome)] {
                if (!pending->result) return; // the time limit answered already
                if (outcome.value) {
                    pending->result->success(*outcome.value);
                } else {
                    pending->result->error("secure_storage_error", outcome.error);
                }
                pending->result.reset();
            },
            Qt::QueuedConnection);
    });
}

} // namespace quillmark::plugins
