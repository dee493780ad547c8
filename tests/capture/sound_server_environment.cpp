// One sound server for a whole test binary: started before the first test, stopped after the
// last. Kept apart from sound_server.cpp so programs without GoogleTest can use the server.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "sound_server.h"

namespace quillmark::test {

namespace {

SoundServer *sharedServer = nullptr;

class SoundServerEnvironment : public testing::Environment {
public:
    void SetUp() override {
        server_ = std::make_unique<SoundServer>();
        server_->start();
        sharedServer = server_.get();
    }
    void TearDown() override {
        sharedServer = nullptr;
        server_.reset();
    }

private:
    std::unique_ptr<SoundServer> server_;
};

const auto *const environment = testing::AddGlobalTestEnvironment(new SoundServerEnvironment);

} // namespace

SoundServer &soundServer() {
    if (sharedServer == nullptr) throw std::runtime_error("the sound server is not running");
    return *sharedServer;
}

} // namespace quillmark::test
