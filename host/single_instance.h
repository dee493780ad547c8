#pragma once

// One running window per user receives the links of the "quillmark-recorder" scheme.
//
// A per-user lock file tells whether another instance runs. The running window listens on a
// per-user local socket; a second launch that carries a link connects, sends the tagged
// forwarding message and reads a one-byte answer:
//
//   uint32 tag 0x514D524C, uint32 size (the link's byte length + 1), the link as UTF-8 and a
//   terminating zero byte (all little-endian)  ->  1 accepted, 0 refused
//
// Both ends check that the peer runs as the same user: the link may carry a sign-in code.

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/link_text.h"

class QLocalServer;
class QLocalSocket;

namespace quillmark::host {

// The folder for the lock and the socket: $XDG_RUNTIME_DIR when it is a directory owned by
// this user and closed to others, otherwise "quillmark-recorder-<uid>" in the temporary folder
// (created owner-only). Empty when neither is safe to use.
QString instanceDirectory();

// Where the running window listens, inside instanceDirectory().
QString instanceSocketPath(const QString &directory);

// Held for the life of the process, like a named mutex.
class InstanceLock {
public:
    // otherInstanceRuns() is false when the lock could not be set up at all.
    explicit InstanceLock(const QString &directory);
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;
    ~InstanceLock();

    bool otherInstanceRuns() const { return otherInstanceRuns_; }

private:
    // Linux: the lock file's descriptor. Windows: the named mutex.
    std::intptr_t handle_ = -1;
    bool otherInstanceRuns_ = false;
};

enum class ForwardResult { Accepted, Refused, NoWindow };

// Hands `link` to the window listening on `socketPath`: up to `attempts` connections, `interval`
// apart, while nobody listens yet. Blocks; runs before this process has a window.
ForwardResult forwardLink(const QString &socketPath, const std::string &link,
                          int attempts = kForwardAttempts,
                          std::chrono::milliseconds interval = kForwardInterval);

// The running window's end. Only one instance can listen at a time; an instance that finds the
// socket taken keeps a quiet connection to it and takes over once that instance is gone.
class LinkReceiver : public QObject {
    Q_OBJECT
public:
    // `onLink` gets each accepted link (it begins with kLinkPrefix and is UTF-8).
    LinkReceiver(QString socketPath, std::function<void(std::string)> onLink,
                 QObject *parent = nullptr);
    ~LinkReceiver() override;

    void start();
    // Frees the socket, e.g. for a new process of the application about to start.
    void stop();
    bool isListening() const;

private:
    void acceptConnections();
    void readFrom(QLocalSocket *socket);
    void watchListener();

    QString socketPath_;
    std::function<void(std::string)> onLink_;
    std::unique_ptr<QLocalServer> server_;
    QLocalSocket *watch_ = nullptr;
    bool stopped_ = true;
    // Windows: the receiving window (instead of the socket).
    struct NativeReceiver;
    std::unique_ptr<NativeReceiver> native_;
};

} // namespace quillmark::host
