#pragma once

#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <memory>

#include "engine/channel_errors.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "plugins/secure_storage/secret_store.h"

namespace quillmark::plugins {

inline constexpr const char *kSecureStorageChannel = "quillmark/secure_storage";

// Native side of the secure key-value storage: methods "read" {key} → text or null,
// "write" {key, value}, "delete" {key} and "deleteAll". Store calls run one at a time on a
// worker thread so the window never waits for the keyring; a call that takes longer than the
// time limit (a keyring stuck on an unlock prompt, say) is cancelled and answered with the
// error code "timeout". Other failures answer "secure_storage_error" with the store's text.
class SecureStoragePlugin final : public Plugin {
public:
    SecureStoragePlugin(BinaryMessenger &messenger, std::unique_ptr<SecretStore> store,
                        std::chrono::milliseconds timeLimit = std::chrono::seconds(5));
    ~SecureStoragePlugin() override;

    static void registerWith(PluginRegistrar &registrar);

private:
    void handle(const MethodCall &call, std::unique_ptr<MethodResult> result);

    MethodChannel channel_;
    std::shared_ptr<SecretStore> store_;
    std::chrono::milliseconds timeLimit_;
    std::unique_ptr<QObject> context_;
    QThreadPool worker_;
    std::shared_ptr<std::atomic<bool>> closing_;
};

} // namespace quillmark::plugins
