// Secret Service (GNOME Keyring, KWallet, KeePassXC) through libsecret. Every item of ours
// carries the attribute application=quillmark-recorder, which is how delete-all finds them.

#include <libsecret/secret.h>

#include <mutex>

#include "plugins/secure_storage/secret_store.h"

namespace quillmark::plugins {

// The header only declares the virtual destructor, so this store's file supplies its definition.
SecretStore::~SecretStore() = default;

namespace {

// Built once on first use and handed by pointer to every lookup, store and clear call. The entry
// with a null name ends the attribute list. Single-key calls match on both attributes, while
// removeAll matches on "application" alone.
const SecretSchema *schema() {
    static const SecretSchema value = {
        "io.quillmark.Recorder",
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

constexpr const char *kApplication = "quillmark-recorder";

// Copies the message before g_error_free, because freeing invalidates it. A null error means
// success and returns without doing anything.
void throwIf(GError *error, const char *what) {
    if (error == nullptr) return;
    std::string text = std::string(what) + ": " + error->message;
    g_error_free(error);
    throw SecretStoreError(text);
}

class LibsecretStore final : public SecretStore {
public:
    std::optional<std::string> read(const std::string &key) override {
        // Each method creates its Call first, so the Call's destructor withdraws the cancellable
        // even when throwIf throws.
        Call call(*this);
        GError *error = nullptr;
        gchar *value = secret_password_lookup_sync(schema(), call.cancellable, &error, "application", kApplication,
                                                   "key", key.c_str(), nullptr);
        throwIf(error, "Secret Service lookup failed");
        // A lookup that finds no matching item returns null without setting an error, and that
        // becomes "not stored".
        if (value == nullptr) return std::nullopt;
        std::string result(value);
        secret_password_free(value);
        return result;
    }

    void write(const std::string &key, const std::string &value) override {
        Call call(*this);
        GError *error = nullptr;
        // The label only names the item for people browsing the keyring. Reads and deletes find
        // the item by its attributes.
        const std::string label = "Quillmark Recorder (" + key + ")";
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                   call.cancellable, &error, "application", kApplication, "key", key.c_str(), nullptr);
        throwIf(error, "Secret Service store failed");
    }

    void remove(const std::string &key) override {
        Call call(*this);
        GError *error = nullptr;
        secret_password_clear_sync(schema(), call.cancellable, &error, "application", kApplication, "key",
                                   key.c_str(), nullptr);
        throwIf(error, "Secret Service delete failed");
    }

    void removeAll() override {
        Call call(*this);
        GError *error = nullptr;
        // Leaving out "key" makes every item carrying our application attribute match, whatever
        // its key.
        secret_password_clear_sync(schema(), call.cancellable, &error, "application", kApplication, nullptr);
        throwIf(error, "Secret Service delete-all failed");
    }

    // A cancelled call returns with a GError, which throwIf turns into SecretStoreError. With no
    // call running, this does nothing.
    void cancelCurrent() override {
        std::lock_guard lock(mutex_);
        if (current_ != nullptr) g_cancellable_cancel(current_);
    }

private:
    // Publishes the running call's cancellable for cancelCurrent().
    struct Call {
        // Each call gets a fresh cancellable, published under the mutex. The destructor clears
        // current_ under the same lock before unref, so cancelCurrent never reaches a freed
        // cancellable.
        explicit Call(LibsecretStore &owner) : owner(owner), cancellable(g_cancellable_new()) {
            std::lock_guard lock(owner.mutex_);
            owner.current_ = cancellable;
        }
        ~Call() {
            std::lock_guard lock(owner.mutex_);
            owner.current_ = nullptr;
            g_object_unref(cancellable);
        }
        LibsecretStore &owner;
        GCancellable *cancellable;
    };

    // Guards current_, which the worker thread sets and clears while cancelCurrent reads it from
    // any thread.
    std::mutex mutex_;
    GCancellable *current_ = nullptr;
};

} // namespace

std::unique_ptr<SecretStore> createPlatformSecretStore() { return std::make_unique<LibsecretStore>(); }

} // namespace quillmark::plugins
