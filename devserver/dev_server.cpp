/*
 * Runs the local HTTP or HTTPS development server: start() builds and binds the library server,
 * run() blocks in its accept loop, and stop() ends it from another thread. Each GET, POST, PUT,
 * PATCH and DELETE request goes through Impl::serve. serve sends /_control/ paths to the control
 * API, applies a fault rule when one is found, and otherwise dispatches through route() to the
 * handlers. Exchange wraps one request: it reads the body at most once, can cut the connection
 * part-way through it, and keeps the redacted body, fault and note that record() adds to the
 * request log. The shared mutex guards the state and the stop flags, and the condition variable
 * wakes long polls and stop() when they change.
 */
#include "dev_server_impl.h"

#include "connection.h"
#include "crypto.h"
#include "url_coding.h"

#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace quillmark::devserver {

namespace {

std::filesystem::path makeTemporaryFolder() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so the returned string
    // is the created path.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillmark-devserver-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot create a data folder");
    }
    return pattern;
}

bool hasHeader(const httplib::Request &req, const char *name) {
    return req.has_header(name);
}

// The library adds the connection's endpoints as pseudo-headers; they are not the client's.
bool isPseudoHeader(const std::string &name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

// Secret parameters keep their name, but their value is replaced by kRedacted, so the log shows
// which fields were sent.
json redactedFields(const FormFields &fields) {
    json list = json::array();
    for (const auto &[name, value] : fields) {
        list.push_back(
            json::array({name, isSecretParameter(name) ? std::string(kRedacted) : value}));
    }
    return list;
}

} // namespace

// ---- Exchange

bool Exchange::hasBody() const {
    // Without a length or chunking an HTTP/1.1 request has no body; reading one would wait for EOF.
    return reader != nullptr &&
           (hasHeader(req, "Content-Length") || hasHeader(req, "Transfer-Encoding"));
}

// Reads the body only once: a second call, or any call after a drop, returns false without
// reading. Returns true only when the whole body reached the sink.
bool Exchange::readBody(const std::function<bool(const char *, std::size_t)> &sink) {
    if (bodyConsumed || dropped) return false;
    bodyConsumed = true;
    if (!hasBody()) {
        // With no body there is nothing to count, so a configured byte limit cuts the connection
        // at once. No reset is used, because the client is not sending.
        if (dropAfterBodyBytes) drop();
        return !dropped;
    }
    // A limit of zero resets the connection before any byte is read.
    if (dropAfterBodyBytes && *dropAfterBodyBytes == 0) {
        drop(true);
        return false;
    }
    return (*reader)([&](const char *data, std::size_t length) {
        std::size_t take = length;
        bool cut = false;
        // Example: with a limit of 10, 6 bytes taken and an 8-byte chunk arriving, 4 bytes go to
        // the sink, the count reaches 10 and the connection is reset. A chunk that ends exactly at
        // the limit is delivered whole before the cut.
        if (dropAfterBodyBytes && bodyBytes + length >= *dropAfterBodyBytes) {
            take = static_cast<std::size_t>(*dropAfterBodyBytes - bodyBytes);
            cut = true;
        }
        bodyBytes += take;
        // A false from the sink stops the library's reader and makes readBody return false.
        if (take > 0 && !sink(data, take)) return false;
        if (cut) {
            drop(true);
            return false;
        }
        return true;
    });
}

void Exchange::drain() {
    readBody([](const char *, std::size_t) { return true; });
}

std::optional<std::string> Exchange::readSmallBody(std::size_t cap) {
    std::string body;
    bool tooLarge = false;
    const bool complete = readBody([&](const char *data, std::size_t length) {
        // Once over the cap, later chunks are still read but thrown away.
        if (body.size() + length > cap) tooLarge = true;
        if (!tooLarge) body.append(data, length);
        return true; // keep reading: the client sees the answer only once its body is taken
    });
    if (tooLarge) {
        error(413, "payload_too_large", "request body too large");
        return std::nullopt;
    }
    // After a drop the connection is gone, so no error reply is written.
    if (!complete) {
        if (!dropped) error(400, "invalid_request", "request body incomplete");
        return std::nullopt;
    }
    // Only form and JSON bodies are kept for the log, with secret fields redacted. Other types and
    // unparsable bodies leave recordedBody null, and the raw text is returned either way.
    const std::string type = header("Content-Type");
    if (startsWith(type, "application/x-www-form-urlencoded")) {
        FormFields fields;
        if (parseForm(body, fields)) recordedBody = redactedFields(fields);
    } else if (startsWith(type, "application/json")) {
        json parsed = json::parse(body, nullptr, false);
        if (!parsed.is_discarded()) {
            if (parsed.is_object()) {
                for (auto &[name, value] : parsed.items()) {
                    // Only top-level keys are checked and redacted.
                    if (isSecretParameter(name)) value = kRedacted;
                }
            }
            recordedBody = std::move(parsed);
        }
    }
    return body;
}

std::optional<json> Exchange::readJsonObject() {
    // Uses readSmallBody's default cap. Any error there has already been answered.
    const auto body = readSmallBody();
    if (!body) return std::nullopt;
    json parsed = json::parse(*body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        error(400, "invalid_request", "the body must be a JSON object");
        return std::nullopt;
    }
    return parsed;
}

void Exchange::drop(bool midBody) {
    // A second call returns at once, so the several drop paths in serve() cut the connection only
    // once.
    if (dropped) return;
    dropped = true;
    dropConnection(req, midBody);
}

void Exchange::reply(int status, const json &body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void Exchange::error(int status, std::string_view code, std::string_view message) {
    // The message is also kept as the log note for this request.
    note = std::string(message);
    reply(status, json{{"error", code}, {"error_description", message}});
}

// ---- Impl

DevServer::Impl::Impl(Options opts) : options(std::move(opts)), signingKey(secureRandomBytes(32)) {
    // An empty dataDir gets a temporary folder that this object owns and removes on destruction. A
    // given folder is created if needed, made canonical and left in place.
    if (options.dataDir.empty()) {
        dataDir = makeTemporaryFolder();
        ownsDataDir = true;
    } else {
        std::filesystem::create_directories(options.dataDir);
        dataDir = std::filesystem::canonical(options.dataDir);
    }
}

DevServer::Impl::~Impl() {
    if (ownsDataDir) {
        std::error_code ignored;
        std::filesystem::remove_all(dataDir, ignored);
    }
}

void DevServer::Impl::log(const std::string &line) {
    if (!options.logRequests) return;
    // One static mutex shared by all instances keeps lines from different threads whole.
    static std::mutex logMutex;
    const std::lock_guard lock(logMutex);
    std::fprintf(stderr, "quillmark_devserver: %s\n", line.c_str());
    std::fflush(stderr);
}

bool DevServer::Impl::waitUnlessStopping(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    // Returns true when the delay passed, and false when stopping was set before or during the
    // wait.
    return !changed.wait_for(lock, delay, [&] { return stopping; });
}

void DevServer::Impl::removeStoredObjects() {
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dataDir, error)) {
        const std::string name = entry.path().filename().string();
        // Only names this server makes: "<key>" and ".<key>.<random>.part".
        const bool object = isValidObjectKey(name);
        // Matches a dot, the 32 characters checked as a key, and a ".part" ending. The length test
        // makes sure those 32 characters exist before they are taken.
        const bool partial = name.size() > 34 && name[0] == '.' &&
                             isValidObjectKey(name.substr(1, 32)) && name.ends_with(".part");
        // Removal errors are left in error and the loop goes on. Files with other names are not
        // touched.
        if (object || partial) std::filesystem::remove(entry.path(), error);
    }
}

void DevServer::Impl::serve(const httplib::Request &req, httplib::Response &res,
                            const httplib::ContentReader *reader) {
    const auto started = SteadyClock::now();
    Exchange ex{req, res, reader};
    const bool isControl = startsWith(req.path, "/_control/");

    std::optional<FaultRule> fault;
    if (!isControl) {
        const std::lock_guard lock(mutex);
        // The fault lookup runs under the lock because the fault list is shared state. Control
        // requests never get a fault.
        fault = state.faults.take(req.method, req.path);
    }
    try {
        if (isControl) {
            control(ex);
        } else if (fault) {
            ex.fault = fault->describe();
            // A delay is waited out first, and then the remaining parts apply in order: close
            // before answering, a canned status, or a cut after some body bytes while the normal
            // handler runs. A stop during the delay drops the connection instead.
            if (fault->delay.count() > 0 && !waitUnlessStopping(fault->delay)) {
                ex.drop();
            } else if (fault->closeBeforeAnswer) {
                // The body is read before closing, so the client has finished sending when the
                // close comes.
                ex.drain();
                ex.drop();
            } else if (fault->status) {
                ex.drain();
                // The body is drained before the canned status is set. An empty fault body leaves
                // the content unset.
                res.status = *fault->status;
                if (!fault->body.empty()) res.set_content(fault->body, fault->contentType);
            } else {
                ex.dropAfterBodyBytes = fault->closeAfterBodyBytes;
                route(ex);
            }
        } else {
            route(ex);
        }
    } catch (const std::exception &e) {
        log(std::string("error while answering ") + req.method + " " + req.path + ": " + e.what());
        // When a handler has already dropped the connection, there is nobody to answer.
        if (!ex.dropped) ex.error(500, "server_error", "internal error");
    }
    // On a keep-alive connection, unread body bytes would be parsed as the next request, so any
    // body a handler left is drained.
    if (!ex.bodyConsumed && !ex.dropped) ex.drain();
    // When the body never reached the byte limit, the connection is still ended after the answer.
    if (ex.dropAfterBodyBytes && !ex.dropped) ex.drop();
    // Control API traffic is not recorded, so polling the log does not add to it.
    if (!isControl) record(ex, started, res.status);
}

void DevServer::Impl::route(Exchange &ex) {
    const std::string &method = ex.req.method;
    const std::string &path = ex.req.path;
    const auto only = [&](const char *allowed) {
        // HEAD is accepted wherever GET is. Any other mismatch gets 405 with an Allow header
        // naming the one accepted method.
        if (method == allowed || (method == "HEAD" && std::string_view(allowed) == "GET")) {
            return true;
        }
        ex.res.set_header("Allow", allowed);
        ex.error(405, "method_not_allowed", "method not allowed");
        return false;
    };

    if (path == "/oauth/authorize") {
        if (only("GET")) authorize(ex);
    } else if (path == "/oauth/token") {
        if (only("POST")) token(ex);
    } else if (path == "/api/auth/session") {
        if (only("GET")) session(ex);
    } else if (path == "/campaigns") {
        if (only("GET")) listCampaigns(ex);
    } else if (path == "/chapters") {
        if (only("POST")) createChapter(ex);
    } else if (path == "/chapters/upload-url") {
        if (only("POST")) createUploadUrl(ex);
    } else if (path == "/chapters/upload-telemetry") {
        if (only("POST")) uploadTelemetry(ex);
    } else if (startsWith(path, "/chapters/") && path.size() > 10 &&
               path.find('/', 10) == std::string::npos) {
        // Matches exactly one segment after "/chapters/": "/chapters/abc" gives "abc", while
        // "/chapters/abc/x" falls through.
        if (only("GET")) getChapter(ex, path.substr(10));
    } else if (const auto key = objectKeyFromPath(path)) {
        // Paths that objectKeyFromPath accepts are object uploads. Any other path gets 404.
        if (only("PUT")) putObject(ex, *key);
    } else {
        ex.error(404, "not_found", "no such route");
    }
}

void DevServer::Impl::record(const Exchange &ex, SteadyClock::time_point started, int status) {
    const auto &req = ex.req;
    json headers = json::object();
    for (const auto &[name, value] : req.headers) {
        if (isPseudoHeader(name)) continue;
        const std::string shown = isSecretHeader(name) ? std::string(kRedacted) : value;
        // Repeated headers are joined with ", ", so two Accept lines are recorded as "a, b".
        if (headers.contains(name)) {
            headers[name] = headers[name].get<std::string>() + ", " + shown;
        } else {
            headers[name] = shown;
        }
    }
    json query = json::array();
    if (const auto mark = req.target.find('?'); mark != std::string::npos) {
        FormFields fields;
        // Query parameters are redacted like form fields. A query that fails to parse is recorded
        // as one redacted placeholder pair instead of its raw text.
        if (parseForm(std::string_view(req.target).substr(mark + 1), fields)) {
            query = redactedFields(fields);
        } else {
            query = json::array({json::array({"(malformed)", kRedacted})});
        }
    }
    json entry{{"seq", 0},
               {"method", req.method},
               {"path", req.path},
               {"query", std::move(query)},
               {"headers", std::move(headers)},
               {"bodyBytes", ex.bodyBytes},
               {"status", ex.dropped ? 0 : status}};
    if (ex.dropped) entry["dropped"] = true;
    if (!ex.fault.empty()) entry["fault"] = ex.fault;
    if (!ex.note.empty()) entry["note"] = ex.note;
    if (!ex.recordedBody.is_null()) entry["body"] = ex.recordedBody;

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
    {
        const std::lock_guard lock(mutex);
        // The sequence number is taken under the same lock as the append, so the log stays in seq
        // order.
        entry["seq"] = state.nextRequestSequence++;
        // Bounded, so a long manual session does not grow without end.
        if (state.requests.size() >= 10000) state.requests.erase(state.requests.begin());
        state.requests.push_back(entry);
    }
    // Wakes control long polls that wait for new entries.
    changed.notify_all();
    log(req.method + " " + req.path + " -> " + (ex.dropped ? "dropped" : std::to_string(status)) +
        " (" + std::to_string(elapsed.count()) + " ms)" +
        (ex.fault.empty() ? "" : " [fault: " + ex.fault + "]") +
        (ex.note.empty() ? "" : " [" + ex.note + "]"));
}

// ---- DevServer

DevServer::DevServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

DevServer::~DevServer() {
    // stop() waits until run() has returned, so a server still running on another thread ends
    // before Impl is freed.
    stop();
}

void DevServer::start() {
    Impl &d = *impl_;
    // Either option alone turns on TLS, and TLS then requires both.
    const bool tls = !d.options.tlsCert.empty() || !d.options.tlsKey.empty();
    if (tls) {
        if (d.options.tlsCert.empty() || d.options.tlsKey.empty()) {
            throw std::runtime_error("--tls-cert and --tls-key go together");
        }
        d.http = std::make_unique<httplib::SSLServer>(d.options.tlsCert.c_str(),
                                                      d.options.tlsKey.c_str());
    } else {
        d.http = std::make_unique<httplib::Server>();
    }
    // A server that could not load its certificate or key is refused before binding.
    if (!d.http->is_valid()) throw std::runtime_error("cannot load the TLS certificate or key");

    // A writer to a dropped connection must see EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto &http = *d.http;
    // Each open connection holds a worker while it idles (keep-alive), so the pool is far larger
    // than the requests in flight: a handful of idle clients must never starve the rest.
    http.new_task_queue = [] { return new httplib::ThreadPool(128); };
    // Idle connections stay open long enough for clients that reuse them; stop() cuts them.
    http.set_keep_alive_timeout(60);
    http.set_keep_alive_max_count(1000);
    // Plain SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let two
    // servers share a fixed port.
    http.set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const auto plain = [&d](const httplib::Request &req, httplib::Response &res) {
        d.serve(req, res, nullptr);
    };
    const auto withBody = [&d](const httplib::Request &req, httplib::Response &res,
                               const httplib::ContentReader &reader) {
        d.serve(req, res, &reader);
    };
    // The other verbs get the body reader, so handlers read the body themselves.
    http.Get(".*", plain);
    http.Delete(".*", withBody);
    http.Post(".*", withBody);
    http.Put(".*", withBody);
    http.Patch(".*", withBody);
    // No early refusal for "Expect: 100-continue": curl sends the body anyway after a final
    // status, and the library would then parse it as further requests. The library's automatic
    // 100 Continue lets the handler read (or drain) the body and answer after it.

    const std::string host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which is stored so that baseUrl names the real one.
    if (d.options.port == 0) {
        d.port = http.bind_to_any_port(host);
        if (d.port <= 0) throw std::runtime_error("cannot bind " + host);
    } else {
        if (!http.bind_to_port(host, d.options.port)) {
            throw std::runtime_error("cannot bind " + host + ":" + std::to_string(d.options.port));
        }
        d.port = d.options.port;
    }
    // baseUrl is built only after binding has succeeded.
    d.baseUrl = std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(d.port);
}

void DevServer::run() {
    Impl &d = *impl_;
    {
        const std::lock_guard lock(d.mutex);
        // When stop() came first, run() returns at once. runEntered tells stop() whether it must
        // wait for the loop.
        if (d.stopping || !d.http) return;
        d.runEntered = true;
    }
    // Blocks until the library's loop ends. The mutex is not held during the call, so stop() can
    // proceed.
    d.http->listen_after_bind();
    const std::lock_guard lock(d.mutex);
    // Setting runReturned and notifying ends stop()'s wait loop.
    d.runReturned = true;
    d.changed.notify_all();
}

void DevServer::stop() {
    Impl &d = *impl_;
    std::unique_lock lock(d.mutex);
    d.stopping = true;
    d.changed.notify_all();
    // Without run() there is no loop to stop.
    if (!d.runEntered) return;
    // The library ignores stop() until its accept loop is up and must be told only once (it
    // asserts on a second call), so wait for the loop, stop it, then cut the open connections
    // until run() has returned.
    bool told = false;
    while (!d.runReturned) {
        lock.unlock();
        if (!told && d.http->is_running()) {
            d.http->stop();
            told = true;
        }
        // Repeated every 20 ms round until run() returns, so connections still open or accepted
        // while the loop winds down are cut as well.
        if (told) dropAllConnections(d.port);
        lock.lock();
        d.changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return d.runReturned; });
    }
}

const std::string &DevServer::baseUrl() const {
    return impl_->baseUrl;
}
int DevServer::port() const {
    return impl_->port;
}
const std::filesystem::path &DevServer::dataDir() const {
    return impl_->dataDir;
}

} // namespace quillmark::devserver
