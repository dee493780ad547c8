// Browser sign-in with PKCE, incoming links, campaigns, sign-out and the small platform actions.

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>

#include <QFileInfo>
#include <QLockFile>

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <chrono>
#include <map>

#include "controllers/recorder_controller.h"
#include "controllers/recorder_controller_internal.h"
#include "core/app_config.h"
#include "core/detached.h"
#include "core/http_errors.h"
#include "core/logging.h"
#include "services/app_bridge.h"
#include "services/secure_session_store.h"
#include "services/telemetry_service.h"

namespace quillmark {

using namespace controller_detail;

namespace pkce {

std::string createVerifier() {
    QByteArray bytes(32, '\0');
    for (auto &byte : bytes) byte = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

std::string challenge(const std::string &verifier) {
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(verifier), QCryptographicHash::Sha256);
    return digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

std::string encodeQueryComponent(const std::string &text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string buildBrowserAuthUrl(const std::string &authBaseUrl, const std::string &codeChallenge,
                                const std::string &state) {
    const QUrl base(QString::fromStdString(authBaseUrl + "/oauth/authorize"));
    const std::string withoutQuery =
        base.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString(QUrl::FullyEncoded).toStdString();
    const std::pair<const char *, std::string> params[] = {
        {"response_type", "code"},
        {"client_id", kOAuthClientId},
        {"redirect_uri", kOAuthRedirectUri},
        {"scope", "openid profile email"},
        {"state", state},
        {"code_challenge", codeChallenge},
        {"code_challenge_method", "S256"},
        {"brand_hint", "quillmark"},
    };
    std::string url = withoutQuery;
    char separator = '?';
    for (const auto &[name, value] : params) {
        url += separator;
        url += encodeQueryComponent(name) + "=" + encodeQueryComponent(value);
        separator = '&';
    }
    return url;
}

} // namespace pkce

namespace {

constexpr const char *kScheme = "quillmark-recorder";

// Query parameters as a browser form decodes them ("+" is a space); a repeated name keeps the
// last value.
std::map<std::string, std::string> queryParameters(const QUrl &uri) {
    std::map<std::string, std::string> params;
    const QByteArray query = uri.query(QUrl::FullyEncoded).toUtf8();
    for (QByteArray pair : query.split('&')) {
        if (pair.isEmpty()) continue;
        pair.replace('+', ' ');
        const qsizetype eq = pair.indexOf('=');
        const QByteArray name = eq < 0 ? pair : pair.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        params[QByteArray::fromPercentEncoding(name).toStdString()] = QByteArray::fromPercentEncoding(value).toStdString();
    }
    return params;
}

std::optional<std::string> param(const std::map<std::string, std::string> &params, const char *name) {
    const auto found = params.find(name);
    if (found == params.end()) return std::nullopt;
    return found->second;
}

} // namespace

// Marks the controller busy, clears any old error and notifies first, so the prompt to finish
// signing in is shown before the browser opens.
QCoro::Task<> RecorderController::beginBrowserSignIn() {
    isBusy_ = true;
    errorMessage_.reset();
    statusMessage_ = controller_text::kFinishSignIn;
    // A newer attempt replaces one in flight, so only the newest browser tab can complete.
    const std::string verifier = pkce::createVerifier();
    // The state is a second random value made the same way as the verifier; the callback must
    // bring back exactly this text to be used.
    const std::string state = pkce::createVerifier();
    pendingPkceVerifier_ = verifier;
    pendingAuthState_ = state;
    // Only the SHA-256 challenge goes into the URL; the verifier stays in pendingPkceVerifier_
    // until exchangeCallback sends it with the code.
    const std::string url = pkce::buildBrowserAuthUrl(authBaseUrl_, pkce::challenge(verifier), state);
    qCDebug(lcAuth) << "Quillmark Recorder opening Axion browser auth.";
    notifyListeners();

    // A failure to open the browser becomes the error message, and busy is cleared either way; the
    // pending verifier and state are left set.
    std::exception_ptr failure;
    try {
        auto open = appBridge_.openExternalUrl(url);
        co_await std::move(open);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) errorMessage_ = describeException(failure);
    isBusy_ = false;
    notifyListeners();
}

QCoro::Task<> RecorderController::handleIncomingLink(QUrl uri) {
    // Links of any other scheme are ignored. Host "launch" preselects a campaign, and every other
    // host goes to handleAuthCallback, which checks its own shape.
    if (uri.scheme() != QLatin1String(kScheme)) co_return;
    if (uri.host() == QLatin1String("launch")) {
        handleLaunchLink(uri);
        co_return;
    }
    auto callback = handleAuthCallback(std::move(uri));
    co_await std::move(callback);
}

QCoro::Task<> RecorderController::handleAuthCallback(QUrl uri) {
    qCDebug(lcAuth) << "Quillmark Recorder received Axion auth callback.";
    // Only the exact scheme, host "auth" and path "/callback" are accepted; anything else returns
    // without touching the pending sign-in.
    if (uri.scheme() != QLatin1String(kScheme) || uri.host() != QLatin1String("auth") ||
        uri.path(QUrl::FullyEncoded) != QLatin1String("/callback")) {
        qCDebug(lcAuth) << "Quillmark Recorder ignored callback due to unexpected shape";
        co_return;
    }
    const auto params = queryParameters(uri);
    const auto code = param(params, "code");
    const auto state = param(params, "state");
    const auto error = param(params, "error");

    // An error the service reported with a non-empty value ends the attempt with a status message
    // rather than an error, and the pending verifier and state stay set.
    if (error && !error->empty()) {
        qCDebug(lcAuth) << "Quillmark Recorder Axion auth callback returned error.";
        statusMessage_ = controller_text::kSignInIncomplete;
        notifyListeners();
        co_return;
    }
    // Without the state we issued, the link may come from someone else's sign-in: never use it.
    if (!code || !pendingPkceVerifier_ || !pendingAuthState_ || state != pendingAuthState_) {
        qCDebug(lcAuth) << "Quillmark Recorder auth callback missing required data";
        errorMessage_ = controller_text::kCallbackMissingData;
        notifyListeners();
        co_return;
    }

    // The exchange runs through whileBusy, and the failure field of its result holds any
    // exception; busy is cleared further down on every path.
    auto run = whileBusy([this, code = *code] { return exchangeCallback(code); });
    const std::exception_ptr failure = (co_await std::move(run)).failure;
    if (failure) {
        qCDebug(lcAuth).noquote() << "Quillmark Recorder auth callback failed:"
                                  << QString::fromStdString(describeException(failure));
        // A 401 or 403 also clears the stored session. A failure to clear it is only logged, so
        // the user still sees the rejection text.
        if (isAuthRejection(failure)) {
            std::exception_ptr clearFailure;
            try {
                auto clear = signOutLocally();
                co_await std::move(clear);
            } catch (...) {
                clearFailure = std::current_exception();
            }
            if (clearFailure) {
                qCWarning(lcAuth).noquote() << "stored session not removed:"
                                            << QString::fromStdString(describeException(clearFailure));
            }
            errorMessage_ = controller_text::kSignInRejected;
        } else {
            errorMessage_ = describeError(failure);
        }
    }
    isBusy_ = false;
    notifyListeners();
}

QCoro::Task<> RecorderController::exchangeCallback(std::string code) {
    // The pending verifier and state are cleared only after the code exchange succeeds; a failed
    // exchange leaves them as they were.
    const std::string verifier = *pendingPkceVerifier_;
    auto exchange = apiClient_.exchangeAxionAuthorizationCode(std::move(code), verifier);
    const AuthSession session = co_await std::move(exchange);
    qCDebug(lcAuth).noquote() << "Quillmark Recorder storing Axion auth callback session for"
                              << QString::fromStdString(session.email);
    pendingPkceVerifier_.reset();
    pendingAuthState_.reset();
    signOutReason_.reset();
    // The session is stored before the campaigns load, so a later failure in the load still leaves
    // it persisted. Each failure here propagates to handleAuthCallback.
    auto write = sessionStore_.write(session);
    co_await std::move(write);
    telemetry_.setUser(session.userId, session.email);
    auto load = loadAuthenticatedState(session);
    co_await std::move(load);
    auto uploads = resumeQueuedUploads();
    co_await std::move(uploads);
    statusMessage_ = "Signed in via Axion as " + session.email + ".";
}

void RecorderController::handleLaunchLink(const QUrl &uri) {
    // A missing or empty id is ignored. A campaign that is already listed is selected at once;
    // otherwise its id waits for applyCampaignSelection after the next load.
    const auto campaignId = param(queryParameters(uri), "campaignId");
    if (!campaignId || campaignId->empty()) return;
    const auto found = std::find_if(campaigns_.begin(), campaigns_.end(),
                                    [&](const CampaignSummary &c) { return c.id == *campaignId; });
    if (found != campaigns_.end()) {
        selectedCampaign_ = *found;
        statusMessage_ = controller_text::kCampaignPreselected;
    } else {
        pendingLaunchCampaignId_ = *campaignId;
        statusMessage_ = controller_text::kCampaignRestoredLater;
    }
    notifyListeners();
}

QCoro::Task<> RecorderController::loadAuthenticatedState(AuthSession session) {
    // session_ is set before the fetch so that renewSession has a session to compare against. The
    // epoch taken here is what signedOutSince is asked about after each await.
    session_ = session;
    const std::uint64_t epoch = sessionEpoch_;
    std::exception_ptr failure;
    std::vector<CampaignSummary> campaigns;
    try {
        auto fetch = apiClient_.fetchCampaigns(session);
        campaigns = co_await std::move(fetch);
    } catch (...) {
        failure = std::current_exception();
    }
    if (signedOutSince(epoch)) co_return;
    if (failure) {
        // One renewal at most, the same one every other request of the app goes through.
        if (!isAuthRejection(failure) || !session.refreshToken) std::rethrow_exception(failure);
        auto renew = renewSession(session);
        const Renewal renewal = co_await std::move(renew);
        // A refused renewal has signed out and says why; the stored session stays cleared.
        if (signedOutSince(epoch) || !session_) co_return;
        if (!renewal.renewed) std::rethrow_exception(renewal.failure ? renewal.failure : failure);
        // The second fetch uses *session_, which a successful renewal has replaced with the new
        // tokens.
        auto fetch = apiClient_.fetchCampaigns(*session_);
        campaigns = co_await std::move(fetch);
        if (signedOutSince(epoch)) co_return;
    }
    // The campaign list is replaced only after a fetch succeeds, and then the selection is matched
    // against it.
    campaigns_ = std::move(campaigns);
    applyCampaignSelection();
}

QCoro::Task<bool> RecorderController::renewSessionAfter(std::exception_ptr failure, AuthSession used) {
    // Failures other than 401 or 403 return false without any renewal request.
    if (!isAuthRejection(failure)) co_return false;
    auto renew = renewSession(std::move(used));
    co_return (co_await std::move(renew)).renewed;
}

namespace {

// Every running instance shares the stored session, and the sign-in service spends a refresh
// token when it answers it: two instances renewing side by side would have the second one
// refused. One renews at a time across processes; a waiter then finds the new session stored.
constexpr auto kRenewalLockWait = std::chrono::seconds(20);

// Polls every 50 ms for up to 20 s. An empty pointer means renewal goes on unlocked, after a
// permission error or a timeout. The lock is released when the returned QLockFile is destroyed.
QCoro::Task<std::unique_ptr<QLockFile>> lockRenewal(QString path) {
    auto lock = std::make_unique<QLockFile>(path);
    // A lock whose process is gone is stale at once; a live holder is waited for, not broken.
    lock->setStaleLockTime(0);
    const auto until = std::chrono::steady_clock::now() + kRenewalLockWait;
    while (!lock->tryLock(0)) {
        if (lock->error() == QLockFile::PermissionError ||
            std::chrono::steady_clock::now() > until) {
            qCWarning(lcAuth) << "renewing the session without the shared lock:" << lock->error();
            co_return std::unique_ptr<QLockFile>();
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    }
    co_return lock;
}

// The stored session, when it is this user's and can be read.
QCoro::Task<std::optional<AuthSession>> storedSessionOf(SecureSessionStore &store,
                                                        std::string userId) {
    // A read failure is logged and counts as no stored session. A stored session of a different
    // userId is dropped as well.
    std::optional<AuthSession> stored;
    try {
        auto read = store.read();
        stored = co_await std::move(read);
    } catch (const std::exception &e) {
        qCWarning(lcAuth) << "stored session not read:" << e.what();
    }
    if (stored && stored->userId != userId) stored.reset();
    co_return stored;
}

} // namespace

QCoro::Task<RecorderController::Renewal> RecorderController::renewSession(AuthSession used) {
    // "Renewed" means session_ now holds a token different from the one that was refused.
    const auto renewed = [this, &used] { return session_ && session_->token != used.token; };
    // One renewal runs per controller at a time. Later callers wait on the running one's latch,
    // then usually find session_ already renewed and return without a request.
    while (renewing_) {
        Latch done = *renewing_;
        co_await done.wait();
    }
    if (renewed()) co_return Renewal{true, nullptr};
    if (!session_) co_return Renewal{};
    // renewing_ is set before the first await, and it is reset with its latch opened on every path
    // below, exceptions included.
    renewing_.emplace();
    Latch done = *renewing_;
    const std::uint64_t epoch = sessionEpoch_;
    Renewal outcome;
    bool refused = false;
    try {
        auto run = renewSessionShared(used, epoch, &refused);
        outcome = co_await std::move(run);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    renewing_.reset();
    done.open();
    if (signedOutSince(epoch)) co_return Renewal{};
    // refused is set by renewSessionShared when no usable refresh token exists or the service
    // refused the newest one.
    if (refused) {
        // Refused with the newest refresh token there is: only signing in again helps.
        auto signOut = signOutLocally();
        co_await std::move(signOut);
        showSignOutReason(controller_text::kSessionExpired);
        co_return Renewal{};
    }
    if (outcome.failure) {
        qCWarning(lcAuth) << "Could not renew the session:"
                          << describeError(outcome.failure).c_str();
    }
    co_return outcome;
}

QCoro::Task<RecorderController::Renewal>
RecorderController::renewSessionShared(AuthSession used, std::uint64_t epoch, bool *refused) {
    // The lock file sits beside the store's fallback file, so every instance that uses that store
    // contends for the same lock.
    auto locking = lockRenewal(QFileInfo(sessionStore_.fallbackFile()).absolutePath() +
                               QStringLiteral("/session_renewal.lock"));
    const std::unique_ptr<QLockFile> lock = co_await std::move(locking);
    if (signedOutSince(epoch)) co_return Renewal{};

    // Another instance may have renewed it already, spending the refresh token we hold.
    auto reading = storedSessionOf(sessionStore_, used.userId);
    std::optional<AuthSession> stored = co_await std::move(reading);
    if (signedOutSince(epoch)) co_return Renewal{};
    // A stored token that differs from the one used means another instance has already renewed;
    // that session is adopted without a request.
    if (stored && stored->token != used.token) {
        session_ = *stored;
        co_return Renewal{true, nullptr};
    }
    // The stored session is preferred over used because its refresh token is the newest one known.
    const AuthSession current = stored.value_or(used);
    if (!current.refreshToken || current.refreshToken->empty() ||
        current.axionAuthBaseUrl.empty()) {
        *refused = true;
        co_return Renewal{};
    }

    std::exception_ptr failure;
    try {
        auto refresh = apiClient_.refreshAxionSession(current);
        const AuthSession fresh = co_await std::move(refresh);
        // Signed out meanwhile: the renewed session would sign the user in again at next start.
        if (signedOutSince(epoch)) co_return Renewal{};
        auto write = sessionStore_.write(fresh);
        co_await std::move(write);
        if (signedOutSince(epoch)) co_return Renewal{};
        session_ = fresh;
        co_return Renewal{true, nullptr};
    } catch (...) {
        failure = std::current_exception();
    }
    // A busy service or a network failure returns the failure without setting refused, so the
    // session is kept for a later try.
    if (!isTokenRefusal(failure)) co_return Renewal{false, failure};
    // A refusal of a token that is no longer the newest says nothing about the session: an
    // instance without the shared lock may have renewed it meanwhile.
    auto again = storedSessionOf(sessionStore_, used.userId);
    stored = co_await std::move(again);
    if (signedOutSince(epoch)) co_return Renewal{};
    // If the stored refresh token changed after the first read, someone else renewed meanwhile,
    // and that session is adopted.
    if (stored && stored->refreshToken != current.refreshToken) {
        session_ = *stored;
        co_return Renewal{true, nullptr};
    }
    *refused = true;
    co_return Renewal{false, failure};
}

// The order of preference is: the pending launch id, then the current selection matched by id
// (picking up refreshed fields), then the remembered choice, then the first campaign, else none. A
// pending id not in the list stays pending.
void RecorderController::applyCampaignSelection() {
    auto withId = [this](const std::string &id) {
        return std::find_if(campaigns_.begin(), campaigns_.end(), [&](const CampaignSummary &c) { return c.id == id; });
    };
    if (pendingLaunchCampaignId_) {
        if (const auto found = withId(*pendingLaunchCampaignId_); found != campaigns_.end()) {
            selectedCampaign_ = *found;
            pendingLaunchCampaignId_.reset();
            return;
        }
    }
    if (selectedCampaign_) {
        if (const auto found = withId(selectedCampaign_->id); found != campaigns_.end()) {
            selectedCampaign_ = *found;
            return;
        }
    }
    // The one chosen last time, if it still exists.
    if (choices_.campaign) {
        if (const auto found = withId(choices_.campaign->id); found != campaigns_.end()) {
            selectedCampaign_ = *found;
            return;
        }
    }
    // An empty list leaves no selection.
    selectedCampaign_ = campaigns_.empty() ? std::nullopt : std::optional(campaigns_.front());
}

QCoro::Task<> RecorderController::signOutLocally() {
    // Memory first: even when the store cannot be cleared, nobody stays signed in in this run.
    ++sessionEpoch_;
    session_.reset();
    campaigns_.clear();
    selectedCampaign_.reset();
    telemetry_.clearUser();
    // A failure to clear the store propagates to the caller, after memory has already been
    // cleared.
    auto clear = sessionStore_.clear();
    co_await std::move(clear);
}

QCoro::Task<> RecorderController::signOut() {
    // The app audio source is reset only on an explicit sign-out, not in signOutLocally.
    selectedAppAudioSource_.reset();
    std::exception_ptr failure;
    try {
        auto clear = signOutLocally();
        co_await std::move(clear);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) errorMessage_ = describeError(failure);
    notifyListeners();
}

void RecorderController::selectCampaign(std::optional<CampaignSummary> campaign) {
    selectedCampaign_ = std::move(campaign);
    // Selecting none leaves the remembered campaign alone, and only a different campaign is
    // written to the remembered choices.
    if (selectedCampaign_ && choices_.campaign != selectedCampaign_) {
        choices_.campaign = selectedCampaign_;
        rememberChoices();
    }
    notifyListeners();
}

QCoro::Task<> RecorderController::restartApp() {
    auto restart = reportingFailure(appBridge_.restartApp());
    co_await std::move(restart);
}

QCoro::Task<> RecorderController::openScreenRecordingSettings() {
    auto open = reportingFailure(appBridge_.openExternalUrl(controller_text::kScreenRecordingSettingsUrl));
    co_await std::move(open);
}

} // namespace quillmark
