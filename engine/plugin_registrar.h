#pragma once

// Where native plug-ins register: they get the messenger to open their channels on, and the
// registrar keeps them alive for the rest of the process.

#include <memory>
#include <vector>

#include "engine/binary_messenger.h"
#include "engine/engine_export.h"

namespace quillmark {

class QUILLMARK_ENGINE_EXPORT Plugin {
public:
    virtual ~Plugin();
};

class QUILLMARK_ENGINE_EXPORT PluginRegistrar {
public:
    explicit PluginRegistrar(BinaryMessenger &messenger);
    PluginRegistrar(const PluginRegistrar &) = delete;
    PluginRegistrar &operator=(const PluginRegistrar &) = delete;
    // Destroys the plug-ins, the most recently added first.
    ~PluginRegistrar();

    BinaryMessenger &messenger() const noexcept { return *messenger_; }
    void addPlugin(std::unique_ptr<Plugin> plugin);

private:
    BinaryMessenger *messenger_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
};

} // namespace quillmark
