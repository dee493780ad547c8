#pragma once

// Tells when the network comes back, so that recordings waiting for it are sent at once rather
// than on the next 30-second tick. The toolkit's reachability report is the source; where it
// has no backend (no NetworkManager, for example) nothing is reported and the tick alone serves.

#include <QNetworkInformation>
#include <QObject>

#include <chrono>

namespace quillmark {

class NetworkReturnWatch : public QObject {
    Q_OBJECT
public:
    explicit NetworkReturnWatch(QObject *parent = nullptr);

    // Follows the system's reports from now on; false when the system gives none.
    bool start();
    // The same after `delay`, unless started before: loading the system's network plug-ins
    // takes several milliseconds, which the window's first picture need not wait for.
    void startAfter(std::chrono::milliseconds delay);
    // Whether `start` has run (whether or not the system gives reports).
    bool startTried() const { return startTried_; }

    // One report: `networkReturned` follows when the network was known to be away (no network,
    // the local network or the site only) and is now online.
    void reachabilityChanged(QNetworkInformation::Reachability reachability);

Q_SIGNALS:
    void networkReturned();

private:
    QNetworkInformation::Reachability last_ = QNetworkInformation::Reachability::Unknown;
    bool started_ = false;
    bool startTried_ = false;
};

} // namespace quillmark
