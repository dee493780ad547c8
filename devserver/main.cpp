// quillmark_devserver: the sign-in service, backend API and upload storage on one loopback URL.

#include "dev_server.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr std::string_view kUsage =
    "usage: quillmark_devserver [--port N] [--data-dir DIR] [--tls-cert FILE --tls-key FILE]\n"
    "                           [--client-id ID] [--quiet]\n"
    "Prints its base URL as the first line on stdout and serves until SIGTERM or SIGINT.\n";

// Exit status 2 marks a usage error, apart from 0 for --help and 1 for a failure at run time.
[[noreturn]] void usageError(const std::string &message) {
    std::cerr << "quillmark_devserver: " << message << "\n" << kUsage;
    std::exit(2);
}

quillmark::devserver::Options parseArguments(int argc, char **argv) {
    quillmark::devserver::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Consumes the next argument by moving i past it. A flag that comes last with no value
        // ends the process through usageError.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usageError(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--port") {
            const std::string text = value();
            char *end = nullptr;
            // The whole text must be a base-10 number from 0 to 65535, so "80x", "" and "70000"
            // are refused. A value of 0 leaves the port choice to the server.
            const long port = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || port < 0 || port > 65535)
                usageError("bad port " + text);
            options.port = static_cast<int>(port);
        } else if (arg == "--data-dir") {
            options.dataDir = value();
        } else if (arg == "--tls-cert") {
            options.tlsCert = value();
        } else if (arg == "--tls-key") {
            options.tlsKey = value();
        } else if (arg == "--client-id") {
            options.clientId = value();
        } else if (arg == "--quiet") {
            options.logRequests = false;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else {
            usageError("unknown argument " + std::string(arg));
        }
    }
    // Giving only one of the two paths is an error; giving neither means no TLS.
    if (options.tlsCert.empty() != options.tlsKey.empty())
        usageError("--tls-cert and --tls-key go together");
    return options;
}

} // namespace

int main(int argc, char **argv) {
    const auto options = parseArguments(argc, argv);

    // Blocked before any thread starts, so only sigwait below ever sees them. A shell starts
    // background jobs with SIGINT ignored, and an ignored signal is discarded even while blocked:
    // restore the default first.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // The serving thread created later inherits this mask, so neither signal interrupts it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        quillmark::devserver::DevServer server(options);
        server.start();
        // A caller can take the port from this URL, which matters most when --port was 0.
        std::cout << server.baseUrl() << std::endl; // flushed: callers wait for this line
        std::cerr << "quillmark_devserver: objects in " << server.dataDir().string() << "\n";

        // run blocks, so it gets its own thread while the main thread waits for a stop signal.
        std::thread serving([&server] { server.run(); });
        int signal = 0;
        // Returns on the first SIGTERM or SIGINT; which of the two arrived is not used.
        sigwait(&stopSignals, &signal);
        // stop comes before join, because run returns only after stop.
        server.stop();
        serving.join();
    } catch (const std::exception &e) {
        std::cerr << "quillmark_devserver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
