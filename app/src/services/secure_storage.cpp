/*
 * Sends each storage operation as a method call over the "quillmark/secure_storage" channel and
 * awaits the reply.
 */
#include "services/secure_storage.h"

#include "engine/errors.h"

namespace quillmark {

SecureStorage::SecureStorage(BinaryMessenger &messenger)
    : channel_("quillmark/secure_storage", messenger) {}

QCoro::Task<std::optional<std::string>> SecureStorage::read(std::string key) const {
    auto call = channel_.invokeMethod("read", Value::map({{"key", key}}));
    const Value value = co_await std::move(call);
    // A null reply means the key has no entry; any other reply is read as a string.
    if (value.isNull()) co_return std::nullopt;
    co_return value.asString();
}

QCoro::Task<> SecureStorage::write(std::string key, std::string value) const {
    auto call = channel_.invokeMethod("write", Value::map({{"key", key}, {"value", value}}));
    co_await std::move(call);
}

QCoro::Task<> SecureStorage::remove(std::string key) const {
    auto call = channel_.invokeMethod("delete", Value::map({{"key", key}}));
    co_await std::move(call);
}

QCoro::Task<> SecureStorage::removeAll() const {
    // This call is sent with no arguments, so the plug-in decides what counts as every entry.
    auto call = channel_.invokeMethod("deleteAll");
    co_await std::move(call);
}

} // namespace quillmark
