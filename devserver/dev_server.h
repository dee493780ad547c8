#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace quillmark::devserver {

struct Options {
    int port = 0;                  // 0: any free port
    std::filesystem::path dataDir; // empty: a fresh temporary folder, removed on destruction
    std::filesystem::path tlsCert;
    std::filesystem::path tlsKey;
    std::string clientId = "quillmark-recorder";
    bool logRequests = true; // one line per request on stderr, without secrets
};

// Stand-in for the sign-in service, the backend API and the presigned-upload storage, all on one
// loopback address. State lives in memory; uploaded objects live in the data folder.
class DevServer {
public:
    explicit DevServer(Options options);
    ~DevServer();
    DevServer(const DevServer &) = delete;
    DevServer &operator=(const DevServer &) = delete;

    // Binds 127.0.0.1; throws std::runtime_error when that or the TLS set-up fails.
    void start();
    // Serves until stop(); call after start().
    void run();
    // Safe from any thread, also before run() has begun.
    void stop();

    const std::string &baseUrl() const;
    int port() const;
    const std::filesystem::path &dataDir() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace quillmark::devserver
