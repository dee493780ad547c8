#include "host/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host_log.h"
#include "host/linux/forwarding_message.h"

namespace quillmark::host {

namespace {

// How long a second launch waits for the running window to answer. The running window's
// thread may be busy starting a capture for up to 12 s.
constexpr int kAnswerTimeoutMs = 15000;
constexpr int kConnectTimeoutMs = 1000;

bool isPrivateDirectory(const QString &path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Only a process of the same user may hand over or receive a link.
bool peerIsSameUser(qintptr descriptor) {
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == ::geteuid();
}

QString lockPath(const QString &directory) {
    return directory + QLatin1Char('/') + QLatin1String(kSingleInstanceName) +
           QStringLiteral(".lock");
}

} // namespace

QString instanceSocketPath(const QString &directory) {
    return directory + QLatin1Char('/') + QLatin1String(kSingleInstanceName) +
           QStringLiteral(".socket");
}

QString instanceDirectory() {
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateDirectory(runtime)) return runtime;
    QString fallback =
        QDir::tempPath() + QStringLiteral("/quillmark-recorder-") + QString::number(::geteuid());
    if (::mkdir(QFile::encodeName(fallback).constData(), 0700) != 0 && errno != EEXIST) return {};
    // lstat: a symbolic link or a folder someone else made there is not ours to use.
    if (!isPrivateDirectory(fallback)) {
        qCWarning(lcHost) << "Not using" << fallback
                          << "for the single-instance lock: it is not a private folder";
        return {};
    }
    return fallback;
}

InstanceLock::InstanceLock(const QString &directory) {
    if (directory.isEmpty()) return;
    const int fd = ::open(QFile::encodeName(lockPath(directory)).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    handle_ = fd;
    if (fd < 0) {
        qCWarning(lcHost) << "Single-instance lock unavailable:" << std::strerror(errno);
        return;
    }
    // Every instance holds a shared lock for its lifetime; an exclusive one can be had only
    // when no other instance holds any, which is how a start learns that it is the first.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd, LOCK_SH);
        return;
    }
    otherInstanceRuns_ = errno == EWOULDBLOCK;
    // Blocks only for the moment another start holds the exclusive lock.
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
}

InstanceLock::~InstanceLock() {
    if (handle_ >= 0) ::close(int(handle_));
}

ForwardResult forwardLink(const QString &socketPath, const std::string &link, int attempts,
                          std::chrono::milliseconds interval) {
    const QByteArray message = forwardingMessage(link);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(interval);
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (!socket.waitForConnected(kConnectTimeoutMs)) continue; // no window listening yet
        if (!peerIsSameUser(socket.socketDescriptor())) {
            qCWarning(lcHost)
                << "The instance socket belongs to another user; not handing over the link";
            return ForwardResult::Refused;
        }
        socket.write(message);
        if (!socket.waitForBytesWritten(kAnswerTimeoutMs)) return ForwardResult::Refused;
        while (socket.bytesAvailable() < 1) {
            if (!socket.waitForReadyRead(kAnswerTimeoutMs)) return ForwardResult::Refused;
        }
        char answer = 0;
        socket.read(&answer, 1);
        return answer == 1 ? ForwardResult::Accepted : ForwardResult::Refused;
    }
    return ForwardResult::NoWindow;
}

LinkReceiver::LinkReceiver(QString socketPath, std::function<void(std::string)> onLink,
                           QObject *parent)
    : QObject(parent), socketPath_(std::move(socketPath)), onLink_(std::move(onLink)) {}

// Linux listens on a socket; nothing native to keep.
struct LinkReceiver::NativeReceiver {};

LinkReceiver::~LinkReceiver() {
    stop();
}

bool LinkReceiver::isListening() const {
    return server_ && server_->isListening();
}

void LinkReceiver::start() {
    stopped_ = false;
    if (isListening() || watch_ != nullptr) return;
    server_ = std::make_unique<QLocalServer>();
    // No socket options: with them Qt renames its socket over an existing one, and two
    // instances would both believe they receive the links. Plain bind() fails instead, and
    // the folder, open to this user only, keeps others away from the socket.
    connect(server_.get(), &QLocalServer::newConnection, this, &LinkReceiver::acceptConnections);
    if (server_->listen(socketPath_)) return;
    if (server_->serverError() == QAbstractSocket::AddressInUseError) {
        watchListener();
        return;
    }
    qCWarning(lcHost) << "Cannot receive links from other launches:" << server_->errorString();
    server_.reset();
}

void LinkReceiver::stop() {
    stopped_ = true;
    // Closing removes the socket file; instances watching it take over.
    server_.reset();
    delete watch_;
    watch_ = nullptr;
}

void LinkReceiver::watchListener() {
    auto *watch = new QLocalSocket(this);
    watch->connectToServer(socketPath_);
    if (watch->waitForConnected(kConnectTimeoutMs) && peerIsSameUser(watch->socketDescriptor())) {
        // Another instance receives the links. This connection stays quiet; its end means that
        // instance is gone and the socket is free.
        server_.reset();
        watch_ = watch;
        connect(
            watch, &QLocalSocket::disconnected, this,
            [this, watch] {
                if (watch_ != watch) return;
                watch_ = nullptr;
                watch->deleteLater();
                if (!stopped_) start();
            },
            Qt::QueuedConnection);
        return;
    }
    delete watch;
    // Nobody answers: the file was left by an instance that ended without closing it.
    QLocalServer::removeServer(socketPath_);
    if (!server_->listen(socketPath_)) {
        qCWarning(lcHost) << "Cannot receive links from other launches:" << server_->errorString();
        server_.reset();
    }
}

void LinkReceiver::acceptConnections() {
    while (QLocalSocket *socket = server_->nextPendingConnection()) {
        if (!peerIsSameUser(socket->socketDescriptor())) {
            qCWarning(lcHost) << "Refused a link hand-over from another user";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        readFrom(socket);
    }
}

void LinkReceiver::readFrom(QLocalSocket *socket) {
    // The header says how much to wait for; the whole message is looked at once it is there.
    ForwardedLink message = readForwardingMessage(socket->peek(kForwardHeaderBytes));
    if (message.state == ForwardedLink::State::incomplete && socket->bytesAvailable() >= message.bytesNeeded)
        message = readForwardingMessage(socket->peek(message.bytesNeeded));
    if (message.state == ForwardedLink::State::incomplete) return; // more to come

    const bool accepted = message.state == ForwardedLink::State::accepted;
    if (accepted) onLink_(std::move(message.link));
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    const char answer = accepted ? 1 : 0;
    socket->write(&answer, 1);
    socket->disconnectFromServer();
}

} // namespace quillmark::host
