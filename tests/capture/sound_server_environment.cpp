// One sound server for a whole test binary: started before the first test, stopped after the
// last. Kept apart from sound_server.cpp so programs without GoogleTest can use the server.

#include <gtest/gtest.h>

#include <cstdio>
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

// A server that dies takes every later test with it; the test it died in says so, with why.
class ServerWatch : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &test) override {
        if (sharedServer == nullptr || reported_) return;
        const QString report = sharedServer->deathReport();
        if (report.isEmpty()) return;
        reported_ = true;
        std::fprintf(stderr, "The sound server ended during or before %s.%s: %s\n",
                     test.test_suite_name(), test.name(), qPrintable(report));
    }
    bool reported_ = false;
};

const bool watching = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ServerWatch);
    return true;
}();

} // namespace

SoundServer &soundServer() {
    if (sharedServer == nullptr) throw std::runtime_error("the sound server is not running");
    return *sharedServer;
}

} // namespace quillmark::test
