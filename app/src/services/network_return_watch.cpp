/*
 * Emits networkReturned when the system's reachability report goes from a disconnected, local-only
 * or site-only state to Online. start loads a reachability backend once, and startAfter schedules
 * that attempt.
 */
#include "services/network_return_watch.h"

#include <QTimer>

#include "core/logging.h"

namespace quillmark {

NetworkReturnWatch::NetworkReturnWatch(QObject *parent) : QObject(parent) {}

bool NetworkReturnWatch::start() {
    // Repeated calls after a success do nothing; after a failure each direct call tries again.
    if (started_) return true;
    // Marked before the attempt, so a pending startAfter does not retry after a failed or
    // successful start.
    startTried_ = true;
    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        qCInfo(lcCore) << "The system does not report network changes; waiting uploads are retried every 30 s";
        return false;
    }
    QNetworkInformation *information = QNetworkInformation::instance();
    // Seeds the last state, so the first change is compared with the real one.
    last_ = information->reachability();
    connect(information, &QNetworkInformation::reachabilityChanged, this, &NetworkReturnWatch::reachabilityChanged);
    started_ = true;
    return true;
}

void NetworkReturnWatch::startAfter(std::chrono::milliseconds delay) {
    QTimer::singleShot(delay, this, [this] {
        if (!startTried_) start();
    });
}

void NetworkReturnWatch::reachabilityChanged(QNetworkInformation::Reachability reachability) {
    using Reachability = QNetworkInformation::Reachability;
    // Unknown counts as not away: Site to Online emits, Unknown to Online does not.
    const bool wasAway = last_ == Reachability::Disconnected || last_ == Reachability::Local ||
                         last_ == Reachability::Site;
    last_ = reachability;
    if (wasAway && reachability == Reachability::Online) Q_EMIT networkReturned();
}

} // namespace quillmark
