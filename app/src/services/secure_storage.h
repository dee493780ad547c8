#pragma once

#include <QCoro/QCoroTask>

#include <optional>
#include <string>

#include "engine/method_channel.h"

namespace quillmark {

// The app's handle on the secure key-value storage plug-in. Every failure of the plug-in
// (including its absence) reaches the caller as an error.
class SecureStorage {
public:
    explicit SecureStorage(BinaryMessenger &messenger);

    QCoro::Task<std::optional<std::string>> read(std::string key) const;
    QCoro::Task<> write(std::string key, std::string value) const;
    QCoro::Task<> remove(std::string key) const;
    // Removes every entry the app stored, not only known keys.
    QCoro::Task<> removeAll() const;

private:
    MethodChannel channel_;
};

} // namespace quillmark
