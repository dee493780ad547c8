#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillmark::plugins {

class SecretStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The platform's per-user protected key-value storage. Calls block, so the plug-in runs them
// on its worker thread; `cancelCurrent` may be called from any thread to abandon the call in
// progress (it then fails). Failures throw SecretStoreError.
class SecretStore {
public:
    virtual ~SecretStore();
    virtual std::optional<std::string> read(const std::string &key) = 0;
    virtual void write(const std::string &key, const std::string &value) = 0;
    virtual void remove(const std::string &key) = 0;
    // Removes every entry this application stored.
    virtual void removeAll() = 0;
    virtual void cancelCurrent() = 0;
};

std::unique_ptr<SecretStore> createPlatformSecretStore();

} // namespace quillmark::plugins
