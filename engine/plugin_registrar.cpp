/*
 * Keeps each non-null plug-in handed to addPlugin alive in a vector until the registrar dies; the
 * messenger is held by pointer, not owned.
 */
#include "engine/plugin_registrar.h"

#include <utility>

namespace quillmark {

Plugin::~Plugin() = default;

PluginRegistrar::PluginRegistrar(BinaryMessenger &messenger) : messenger_(&messenger) {}

PluginRegistrar::~PluginRegistrar() {
    while (!plugins_.empty()) plugins_.pop_back();
}

void PluginRegistrar::addPlugin(std::unique_ptr<Plugin> plugin) {
    if (plugin) plugins_.push_back(std::move(plugin));
}

} // namespace quillmark
