// Browser sign-in with PKCE, incoming links, campaigns, sign-out and the small platform actions.

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>

#include <algorithm>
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

QCoro::Task<> RecorderController::beginBrowserSignIn() {
    isBusy_ = true;
    errorMessage_.reset();
    statusMessage_ = controller_text::kFinishSignIn;
    // A newer attempt replaces one in flight, so only the newest browser tab can complete.
    const std::string verifier = pkce::createVerifier();
    const std::string state = pkce::createVerifier();
    pendingPkceVerifier_ = verifier;
    pendingAuthState_ = state;
    const std::string url = pkce::buildBrowserAuthUrl(authBaseUrl_, pkce::challenge(verifier), state);
    qCDebug(lcAuth) << "Quillmark Recorder opening Axion browser auth.";
    notifyListeners();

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
    if (uri.scheme() != QLatin1String(kScheme) || uri.host() != QLatin1String("auth") ||
        uri.path(QUrl::FullyEncoded) != QLatin1String("/callback")) {
        qCDebug(lcAuth) << "Quillmark Recorder ignored callback due to unexpected shape";
        co_return;
    }
    const auto params = queryParameters(uri);
    const auto code = param(params, "code");
    const auto state = param(params, "state");
    const auto error = param(params, "error");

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

    auto run = whileBusy([this, code = *code] { return exchangeCallback(code); });
    const std::exception_ptr failure = (co_await std::move(run)).failure;
    if (failure) {
        qCDebug(lcAuth).noquote() << "Quillmark Recorder auth callback failed:"
                                  << QString::fromStdString(describeException(failure));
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
            errorMessage_ = describeException(failure);
        }
    }
    isBusy_ = false;
    notifyListeners();
}

QCoro::Task<> RecorderController::exchangeCallback(std::string code) {
    const std::string verifier = *pendingPkceVerifier_;
    auto exchange = apiClient_.exchangeAxionAuthorizationCode(std::move(code), verifier);
    const AuthSession session = co_await std::move(exchange);
    qCDebug(lcAuth).noquote() << "Quillmark Recorder storing Axion auth callback session for"
                              << QString::fromStdString(session.email);
    pendingPkceVerifier_.reset();
    pendingAuthState_.reset();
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
        // One refresh at most; every other request of the app leaves the session alone.
        if (!isAuthRejection(failure) || !session.refreshToken) std::rethrow_exception(failure);
        std::exception_ptr refreshFailure;
        AuthSession fresh;
        try {
            auto refresh = apiClient_.refreshAxionSession(session);
            fresh = co_await std::move(refresh);
        } catch (...) {
            refreshFailure = std::current_exception();
        }
        // The sign-in service refusing the refresh token (400 invalid_grant, 401) is the same
        // verdict as the API's rejection: the session is over, not a failure to show raw.
        if (signedOutSince(epoch)) co_return; // the stored session must stay cleared
        if (refreshFailure) std::rethrow_exception(isRefusal(refreshFailure) ? failure : refreshFailure);
        auto write = sessionStore_.write(fresh);
        co_await std::move(write);
        session_ = fresh;
        auto fetch = apiClient_.fetchCampaigns(fresh);
        campaigns = co_await std::move(fetch);
        if (signedOutSince(epoch)) co_return;
    }
    campaigns_ = std::move(campaigns);
    applyCampaignSelection();
}

QCoro::Task<bool> RecorderController::renewSessionAfter(std::exception_ptr failure, AuthSession used) {
    if (!isAuthRejection(failure)) co_return false;
    const auto renewed = [this, &used] { return session_ && session_->token != used.token; };
    while (renewing_) {
        Latch done = *renewing_;
        co_await done.wait();
    }
    if (renewed()) co_return true;
    if (!session_) co_return false;
    if (!used.refreshToken || used.axionAuthBaseUrl.empty()) {
        auto signOut = signOutLocally();
        co_await std::move(signOut);
        errorMessage_ = controller_text::kSessionExpired;
        notifyListeners();
        co_return false;
    }
    renewing_.emplace();
    Latch done = *renewing_;
    const std::uint64_t epoch = sessionEpoch_;
    std::exception_ptr refreshFailure;
    try {
        auto refresh = apiClient_.refreshAxionSession(used);
        const AuthSession fresh = co_await std::move(refresh);
        // Signed out meanwhile: the renewed session would sign the user in again at next start.
        if (!signedOutSince(epoch)) {
            auto write = sessionStore_.write(fresh);
            co_await std::move(write);
            if (!signedOutSince(epoch)) session_ = fresh;
        }
    } catch (...) {
        refreshFailure = std::current_exception();
    }
    renewing_.reset();
    done.open();
    if (signedOutSince(epoch)) co_return false;
    if (!refreshFailure) co_return true;
    // Refused (the refresh token expired or was revoked): only signing in again helps.
    if (isRefusal(refreshFailure)) {
        auto signOut = signOutLocally();
        co_await std::move(signOut);
        errorMessage_ = controller_text::kSessionExpired;
        notifyListeners();
    } else {
        qCWarning(lcAuth) << "Could not renew the session:" << describeError(refreshFailure).c_str();
    }
    co_return false;
}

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
    selectedCampaign_ = campaigns_.empty() ? std::nullopt : std::optional(campaigns_.front());
}

QCoro::Task<> RecorderController::signOutLocally() {
    // Memory first: even when the store cannot be cleared, nobody stays signed in in this run.
    ++sessionEpoch_;
    session_.reset();
    campaigns_.clear();
    selectedCampaign_.reset();
    telemetry_.clearUser();
    auto clear = sessionStore_.clear();
    co_await std::move(clear);
}

QCoro::Task<> RecorderController::signOut() {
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
