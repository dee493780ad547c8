// The sign-in service: browser authorization with PKCE and the token endpoint.

#include "dev_server_impl.h"

#include "crypto.h"
#include "url_coding.h"

#include <algorithm>
#include <cctype>

namespace quillmark::devserver {

namespace {

// The only redirect target authorize accepts and the base of every Location it sends. Token later
// compares the redirect_uri form field against the copy stored with the code, which is always this
// value.
constexpr std::string_view kRedirectUri = "quillmark-recorder://auth/callback";

// RFC 7636: 43 to 128 characters of the unreserved set, for both challenge and verifier.
bool isPkceValue(std::string_view value) {
    // The length is checked before the characters are scanned. An empty string from singleParam
    // fails at size 0, so a missing parameter and a malformed one are refused alike.
    return value.size() >= 43 && value.size() <= 128 &&
           std::all_of(value.begin(), value.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' ||
                      c == '_' || c == '~';
           });
}

// A query parameter given exactly once, else empty.
std::string singleParam(const httplib::Request &req, const char *name) {
    // Absent and repeated parameters both give an empty string, and callers cannot tell them
    // apart. Every check below then fails because none of the accepted values is empty; for
    // example "response_type=code&response_type=code" yields "" and is refused.
    return req.get_param_value_count(name) == 1 ? req.get_param_value(name) : std::string{};
}

// Authorize refusals are a plain-text 400 page rather than a redirect, so a bad request sends
// nothing to any redirect target. ex.note keeps the reason for the record of the exchange.
void refusePage(Exchange &ex, std::string_view reason) {
    ex.note = std::string(reason);
    ex.res.status = 400;
    ex.res.set_header("X-Content-Type-Options", "nosniff");
    ex.res.set_content("Sign-in request refused: " + std::string(reason) + "\n",
                       "text/plain; charset=utf-8");
}

// Token-endpoint errors come back as a JSON body with error and error_description fields. The
// caller picks the status, and every call in this file passes 400.
void tokenError(Exchange &ex, int status, std::string_view code, std::string_view reason) {
    ex.note = std::string(reason);
    ex.res.set_header("Cache-Control", "no-store");
    ex.reply(status, json{{"error", code}, {"error_description", reason}});
}

void pruneExpired(State &state, SteadyClock::time_point now) {
    // Spent codes stay a while so that a replay is recognised as one.
    std::erase_if(state.codes, [&](const auto &entry) {
        // For example, a code that expired at T stays until T plus one hour. Refresh tokens are
        // never pruned here.
        return entry.second.expiresAt + std::chrono::hours(1) < now;
    });
    std::erase_if(state.accessTokens, [&](const auto &entry) {
        return entry.second.expiresAt + std::chrono::hours(1) < now;
    });
}

// Both tokens are stored only under their sha256Hex, so the plain values exist only in the reply.
// They share grantId, which ties them to the redeemed code so that revokeGrant can withdraw them
// together. The caller must hold the mutex.
json issueTokens(State &state, const std::string &clientId, const std::string &grantId) {
    const auto now = SteadyClock::now();
    pruneExpired(state, now);
    const std::string access = randomToken();
    const std::string refresh = randomToken();
    state.accessTokens[sha256Hex(access)] = AccessToken{now + state.accessTokenTtl, grantId};
    state.refreshTokens[sha256Hex(refresh)] = RefreshToken{clientId, grantId};

    json reply = json::object();
    // The omit counters affect the next replies. While a counter is above zero, each reply leaves
    // that field out and decrements it; a value of 2 means the next two replies lack access_token.
    // The token is still stored, so it stays valid although the client never sees it.
    if (state.omitAccessToken > 0) {
        --state.omitAccessToken;
    } else {
        reply["access_token"] = access;
    }
    reply["token_type"] = "Bearer";
    // expires_in is the raw count of accessTokenTtl, in whatever unit its duration type uses.
    reply["expires_in"] = state.accessTokenTtl.count();
    if (state.omitRefreshToken > 0) {
        --state.omitRefreshToken;
    } else {
        reply["refresh_token"] = refresh;
    }
    return reply;
}

// Removes every access and refresh token carrying this grant id. The code entry itself stays,
// still marked as used.
void revokeGrant(State &state, const std::string &grantId) {
    std::erase_if(state.accessTokens,
                  [&](const auto &entry) { return entry.second.grantId == grantId; });
    std::erase_if(state.refreshTokens,
                  [&](const auto &entry) { return entry.second.grantId == grantId; });
}

} // namespace

// Parameters are checked in a fixed order and the first failure produces the refusal page. A
// redirect happens only after all checks pass.
void DevServer::Impl::authorize(Exchange &ex) {
    const auto &req = ex.req;
    const std::string redirectUri = singleParam(req, "redirect_uri");
    // Checked first and exactly: nothing is ever sent to an address this server did not expect.
    if (redirectUri != kRedirectUri) return refusePage(ex, "unknown redirect_uri");
    if (singleParam(req, "client_id") != options.clientId)
        return refusePage(ex, "unknown client_id");
    if (singleParam(req, "response_type") != "code")
        return refusePage(ex, "response_type must be code");
    const std::string challenge = singleParam(req, "code_challenge");
    if (!isPkceValue(challenge)) return refusePage(ex, "code_challenge missing or malformed");
    if (singleParam(req, "code_challenge_method") != "S256") {
        return refusePage(ex, "code_challenge_method must be S256");
    }
    // state is echoed back without interpretation, so only its length is bounded, to between 1 and
    // 1024 characters.
    const std::string stateValue = singleParam(req, "state");
    if (stateValue.empty() || stateValue.size() > 1024)
        return refusePage(ex, "state missing or too long");

    // Both outcomes redirect to kRedirectUri with state appended, so the client can match the
    // answer to its request either way.
    std::string location = std::string(kRedirectUri) + "?";
    {
        const std::lock_guard lock(mutex);
        // While refuseAuthorizations is above zero, each otherwise valid request gets
        // error=access_denied instead of a code, and the counter is decremented.
        if (state.refuseAuthorizations > 0) {
            --state.refuseAuthorizations;
            location += "error=access_denied";
            ex.note = "authorization refused on request";
        } else {
            const std::string code = randomToken();
            // Only the hash of the code is kept. The entry starts unused with an empty grantId,
            // which token fills in on redemption.
            state.codes[sha256Hex(code)] = PendingCode{options.clientId,
                                                       redirectUri,
                                                       challenge,
                                                       SteadyClock::now() + state.codeTtl,
                                                       false,
                                                       {}};
            location += "code=" + encodeQueryComponent(code);
        }
    }
    location += "&state=" + encodeQueryComponent(stateValue);
    ex.res.set_header("Cache-Control", "no-store");
    ex.res.set_redirect(location, 302);
}

void DevServer::Impl::token(Exchange &ex) {
    ex.res.set_header("Cache-Control", "no-store");
    if (!startsWith(ex.header("Content-Type"), "application/x-www-form-urlencoded")) {
        ex.drain();
        return tokenError(ex, 400, "invalid_request", "the body must be form-encoded");
    }
    // The body is capped at 64 KiB. When no body comes back, the method returns without writing
    // any reply of its own.
    const auto body = ex.readSmallBody(std::size_t{64} * 1024);
    if (!body) return;
    FormFields form;
    if (!parseForm(*body, form)) return tokenError(ex, 400, "invalid_request", "malformed form");

    // duplicated accumulates across every call to field. That is why it is tested after each batch
    // of reads: a repeat of any field read so far refuses the request.
    bool duplicated = false;
    const auto field = [&](std::string_view name) {
        bool twice = false;
        std::string value = singleField(form, name, &twice);
        duplicated = duplicated || twice;
        return value;
    };
    const std::string grantType = field("grant_type");
    const std::string clientId = field("client_id");
    if (duplicated) return tokenError(ex, 400, "invalid_request", "a field is repeated");
    if (clientId != options.clientId)
        return tokenError(ex, 400, "invalid_client", "unknown client_id");

    const auto now = SteadyClock::now();
    if (grantType == "authorization_code") {
        const std::string code = field("code");
        const std::string verifier = field("code_verifier");
        const std::string redirectUri = field("redirect_uri");
        if (duplicated) return tokenError(ex, 400, "invalid_request", "a field is repeated");
        if (code.empty() || verifier.empty() || redirectUri.empty()) {
            return tokenError(ex, 400, "invalid_request",
                              "code, code_verifier and redirect_uri are required");
        }
        // The lock is held from lookup through issuing, so two redemptions of the same code are
        // serialised and only the first can see used == false.
        const std::lock_guard lock(mutex);
        const auto it = state.codes.find(sha256Hex(code));
        if (it == state.codes.end()) return tokenError(ex, 400, "invalid_grant", "unknown code");
        PendingCode &pending = it->second;
        if (pending.used) {
            // A replayed code may mean it leaked: whatever it bought is withdrawn too.
            if (!pending.grantId.empty()) revokeGrant(state, pending.grantId);
            return tokenError(ex, 400, "invalid_grant",
                              "code already used; its tokens are revoked");
        }
        // Any attempt spends the code, so a wrong guess cannot be followed by another.
        pending.used = true;
        if (pending.expiresAt < now) return tokenError(ex, 400, "invalid_grant", "code expired");
        if (pending.clientId != clientId)
            return tokenError(ex, 400, "invalid_grant", "code issued to another client");
        if (pending.redirectUri != redirectUri) {
            return tokenError(ex, 400, "invalid_grant",
                              "redirect_uri differs from the authorization request");
        }
        // The verifier's shape is checked before pkceS256 runs. The derived value is compared with
        // constantTimeEquals against the challenge stored at authorize.
        if (!isPkceValue(verifier) || !constantTimeEquals(pkceS256(verifier), pending.challenge)) {
            return tokenError(ex, 400, "invalid_grant",
                              "code_verifier does not match the code_challenge");
        }
        // Each redemption gets a fresh grantId, stored on the code so that a later replay can find
        // and revoke exactly these tokens.
        pending.grantId = randomHex(8);
        ex.note = "code redeemed";
        ex.reply(200, issueTokens(state, clientId, pending.grantId));
    } else if (grantType == "refresh_token") {
        const std::string refresh = field("refresh_token");
        if (duplicated) return tokenError(ex, 400, "invalid_request", "a field is repeated");
        if (refresh.empty())
            return tokenError(ex, 400, "invalid_request", "refresh_token is required");
        const std::lock_guard lock(mutex);
        const auto it = state.refreshTokens.find(sha256Hex(refresh));
        if (it == state.refreshTokens.end()) {
            return tokenError(ex, 400, "invalid_grant", "unknown or already rotated refresh_token");
        }
        if (it->second.clientId != clientId) {
            return tokenError(ex, 400, "invalid_grant", "refresh_token issued to another client");
        }
        // Copied before erase, which invalidates the iterator. The new pair keeps the same
        // grantId, so replaying the original code also revokes the rotated tokens.
        const std::string grantId = it->second.grantId;
        state.refreshTokens.erase(it); // rotation: the old one is spent
        ex.note = "refresh token rotated";
        ex.reply(200, issueTokens(state, clientId, grantId));
    } else {
        return tokenError(ex, 400, "unsupported_grant_type", "unsupported grant_type");
    }
}

} // namespace quillmark::devserver
