// Test control: fault injection, recorded traffic and the switches tests and developers flip.

#include "dev_server_impl.h"

#include "connection.h"

#include <algorithm>
#include <stdexcept>

namespace quillmark::devserver {

namespace {

// Host names a page on another site cannot make a browser send (guards against DNS rebinding).
bool isLoopbackHost(const std::string &host) {
    // Strips a port from the Host value: "[::1]:8080" becomes "::1" and "localhost:8080" becomes
    // "localhost". A value with no colon is used as is.
    std::string name = host;
    if (!name.empty() && name.front() == '[') {
        const auto close = name.find(']');
        // An opening bracket without a closing one is rejected.
        if (close == std::string::npos) return false;
        name = name.substr(1, close - 1);
    } else if (const auto colon = name.rfind(':'); colon != std::string::npos) {
        name = name.substr(0, colon);
    }
    return name == "localhost" || isLoopbackAddress(name);
}

// Leaves target unchanged when the key is absent. A value of the wrong JSON type throws
// json::exception, which control() answers with 400.
template <typename T> void readOptional(const json &body, const char *name, T &target) {
    if (const auto it = body.find(name); it != body.end()) target = it->get<T>();
}

void readCount(const json &body, const char *name, int &target) {
    readOptional(body, name, target);
    if (target < 0) throw std::invalid_argument(std::string(name) + " must not be negative");
}

// Treats an absent key and an explicit null alike and returns nullopt for both.
std::optional<std::string> optionalString(const json &body, const char *name) {
    const auto it = body.find(name);
    if (it == body.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace

// Serves the /_control endpoints that read and change the shared test state. The body is read
// first, then each branch runs with the shared mutex held, so it sees the same state the request
// handlers use.
void DevServer::Impl::control(Exchange &ex) {
    const auto &req = ex.req;
    // Only this machine, and only without a browser's cross-site context.
    if (!isLoopbackAddress(req.remote_addr) || req.has_header("Origin") ||
        !isLoopbackHost(req.get_header_value("Host"))) {
        return ex.error(403, "forbidden", "the control API answers local tools only");
    }
    // Cuts the "/_control" prefix, so "/_control/faults/clear" becomes "/faults/clear".
    const std::string path = req.path.substr(std::string_view("/_control").size());
    const bool get = req.method == "GET";
    const bool post = req.method == "POST";
    if (!get && !post) return ex.error(405, "method_not_allowed", "use GET or POST");

    std::optional<json> body;
    if (post) {
        // Room for a fault's reply larger than any the client accepts (loopback peers only).
        const auto text = ex.readSmallBody(std::size_t{16} << 20);
        if (!text) return;
        // An empty body counts as an empty object. Parsing with exceptions off gives a discarded
        // value on bad JSON instead of throwing.
        body = text->empty() ? json::object() : json::parse(*text, nullptr, false);
        if (body->is_discarded()) return ex.error(400, "invalid_request", "the body is not JSON");
    }
    // Used only in POST branches, where body is always set.
    const auto expectObject = [&] {
        if (!body->is_object()) throw std::invalid_argument("the body must be a JSON object");
    };

    try {
        // The lock is taken only after the body has been read.
        std::unique_lock lock(mutex);
        if (get && path == "/requests") {
            std::uint64_t since = 0;
            // std::stoull throws invalid_argument or out_of_range on a bad number, and both are
            // answered with 400 below.
            if (req.has_param("since")) since = std::stoull(req.get_param_value("since"));
            // Long poll: a test can wait for a request to finish without polling.
            if (req.has_param("waitMs")) {
                // Capped at 60000 ms, so waitMs=120000 waits at most a minute.
                const auto limit = std::chrono::milliseconds(
                    std::min<std::uint64_t>(std::stoull(req.get_param_value("waitMs")), 60000));
                // Entries carry sequence numbers below nextRequestSequence, so an entry newer than
                // since exists once that counter exceeds since + 1. With since 4, the wait ends
                // when request 5 is recorded. wait_for releases the mutex while waiting, and
                // stopping ends the wait early.
                changed.wait_for(lock, limit,
                                 [&] { return stopping || state.nextRequestSequence > since + 1; });
            }
            json list = json::array();
            for (const auto &entry : state.requests) {
                // Filters by seq rather than by position, because record() removes the oldest
                // entries once the list is full.
                if (entry["seq"].get<std::uint64_t>() > since) list.push_back(entry);
            }
            ex.reply(200, json{{"requests", std::move(list)}});
        } else if (get && path == "/telemetry") {
            ex.reply(200, json{{"telemetry", state.telemetry}});
        } else if (get && path == "/objects") {
            json list = json::array();
            for (const auto &[key, object] : state.uploads) {
                list.push_back(json{
                    {"key", key},
                    {"campaignId", object.campaignId},
                    {"fileName", object.fileName},
                    {"announcedSize", object.announcedSize},
                    {"stored", object.stored},
                    {"storedSize", object.storedSize},
                    {"sha256", object.sha256Hex},
                    {"chapterId", object.chapterId ? json(*object.chapterId) : json(nullptr)}});
            }
            ex.reply(200, json{{"objects", std::move(list)}});
        } else if (get && path == "/chapters") {
            json list = json::array();
            for (const auto &[id, chapter] : state.chapters) {
                // A chapter whose status is empty is listed with null.
                const auto status = chapterStatus(chapter);
                list.push_back(json{{"id", id},
                                    {"campaignId", chapter.campaignId},
                                    {"polls", chapter.polls},
                                    {"status", status ? json(*status) : json(nullptr)}});
            }
            ex.reply(200, json{{"chapters", std::move(list)}});
        } else if (get && path == "/faults") {
            ex.reply(200, json{{"faults", state.faults.toJson()}});
        } else if (post && path == "/reset") {
            // Sequence numbers go on, so a `since` taken before the reset stays meaningful.
            const auto sequence = state.nextRequestSequence;
            // Replaces every field of the state with its default, including faults, user, tokens
            // and chapters. Stored files in the data folder are removed too.
            state = State{};
            state.nextRequestSequence = sequence;
            removeStoredObjects();
            ex.reply(200, json{{"reset", true}});
        } else if (post && path == "/faults") {
            // Replies with the id the fault list returns for the new rule.
            const auto id = state.faults.add(faultRuleFromJson(*body));
            ex.reply(200, json{{"id", id}});
        } else if (post && path == "/faults/clear") {
            state.faults.clear();
            ex.reply(200, json{{"faults", json::array()}});
        } else if (post && path == "/user") {
            expectObject();
            // A missing nesting defaults to "data". Any value other than the two accepted is
            // refused before any user setting changes.
            const std::string nesting = body->value("nesting", "data");
            if (nesting != "data" && nesting != "top") {
                throw std::invalid_argument("nesting is \"data\" or \"top\"");
            }
            // An omitted or null id or email clears the stored value.
            state.userId = optionalString(*body, "id");
            state.userEmail = optionalString(*body, "email");
            state.userUnderData = nesting == "data";
            // Echoes the request body as sent.
            ex.reply(200, *body);
        } else if (post && path == "/campaigns") {
            if (!body->is_array()) throw std::invalid_argument("the body must be a JSON array");
            // Stores the array as given, without checking its elements.
            state.campaigns = *body;
            ex.reply(200, json{{"campaigns", state.campaigns}});
        } else if (post && path == "/expire-tokens") {
            const auto past = SteadyClock::now() - std::chrono::seconds(1);
            // Sets each access token's expiry to one second ago, so its next use finds it expired.
            // The reply counts the tokens changed.
            for (auto &[digest, token] : state.accessTokens)
                token.expiresAt = past;
            ex.reply(200, json{{"expired", state.accessTokens.size()}});
        } else if (post && path == "/oauth") {
            expectObject();
            // Absent fields keep their current value.
            readCount(*body, "refuseAuthorizations", state.refuseAuthorizations);
            readCount(*body, "omitAccessToken", state.omitAccessToken);
            readCount(*body, "omitRefreshToken", state.omitRefreshToken);
            if (body->contains("accessTokenTtlSeconds")) {
                state.accessTokenTtl =
                    std::chrono::seconds(body->at("accessTokenTtlSeconds").get<std::int64_t>());
            }
            if (body->contains("codeTtlSeconds")) {
                state.codeTtl =
                    std::chrono::seconds(body->at("codeTtlSeconds").get<std::int64_t>());
            }
            ex.reply(200, json{{"refuseAuthorizations", state.refuseAuthorizations},
                               {"omitAccessToken", state.omitAccessToken},
                               {"omitRefreshToken", state.omitRefreshToken},
                               {"accessTokenTtlSeconds", state.accessTokenTtl.count()},
                               {"codeTtlSeconds", state.codeTtl.count()}});
        } else if (post && path == "/chapters") {
            expectObject();
            readOptional(*body, "pollsToComplete", state.pollsToComplete);
            if (const auto it = body->find("secondsToComplete"); it != body->end()) {
                // A null clears the time limit.
                if (it->is_null()) {
                    state.timeToComplete.reset();
                } else {
                    // Seconds may be fractional: 1.5 becomes 1500 ms, and any part below a
                    // millisecond is cut off.
                    state.timeToComplete = std::chrono::milliseconds(
                        static_cast<std::int64_t>(it->get<double>() * 1000));
                }
            }
            // Checked with contains, so an explicit null clears the status while an absent key
            // leaves it as it is.
            if (body->contains("creationStatus"))
                state.creationStatus = optionalString(*body, "creationStatus");
            ex.reply(200,
                     json{{"pollsToComplete", state.pollsToComplete},
                          {"secondsToComplete",
                           state.timeToComplete
                               ? json(static_cast<double>(state.timeToComplete->count()) / 1000.0)
                               : json(nullptr)},
                          {"creationStatus",
                           state.creationStatus ? json(*state.creationStatus) : json(nullptr)}});
        } else if (post && startsWith(path, "/chapters/")) {
            expectObject();
            // "/chapters/" is ten characters long, so "/chapters/abc" looks up "abc".
            const auto it = state.chapters.find(path.substr(10));
            if (it == state.chapters.end()) return ex.error(404, "not_found", "no such chapter");
            if (!body->contains("status"))
                throw std::invalid_argument("give status (a string, or null to leave it out)");
            // A string replaces the forced status and null clears it.
            it->second.forcedStatus = optionalString(*body, "status");
            ex.reply(200, json{{"id", it->first}, {"status", body->at("status")}});
        } else if (post && path == "/presign") {
            expectObject();
            if (body->contains("ttlSeconds")) {
                state.presignTtl = std::chrono::seconds(body->at("ttlSeconds").get<std::int64_t>());
            }
            // When present, headers must convert to the type of presignHeaders, or the request is
            // answered with 400.
            readOptional(*body, "headers", state.presignHeaders);
            ex.reply(200, json{{"ttlSeconds", state.presignTtl.count()},
                               {"headers", state.presignHeaders}});
        } else {
            ex.error(404, "not_found", "no such control endpoint");
        }
    } catch (const std::invalid_argument &e) {
        // Validation errors, bad numbers from std::stoull and JSON type errors each become a 400
        // with the exception text as the description. Any other exception propagates to the
        // caller.
        ex.error(400, "invalid_request", e.what());
    } catch (const std::out_of_range &e) {
        ex.error(400, "invalid_request", e.what());
    } catch (const json::exception &e) {
        ex.error(400, "invalid_request", e.what());
    }
}

} // namespace quillmark::devserver
