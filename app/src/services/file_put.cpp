/*
 * Sends a file from disk as the body of an HTTP PUT with libcurl on a detached thread of its own,
 * while the awaiting coroutine polls progress and waits on a future. putFileFromDisk registers a
 * shared Transfer, starts the thread that runs perform, and resumes when the thread's promise
 * finishes. It then turns the Outcome into an HttpResponse or an exception. The Transfer's atomics
 * carry the cancel flag and byte counts between threads, and its mutex and condition variable let
 * cancelRunningFilePuts block until each thread has returned.
 */
#include "services/file_put.h"

#include "core/app_config.h"

#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QTimer>

#include <QCoro/QCoroFuture>

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http_errors.h"
#include "core/logging.h"
#include "engine/errors.h"

namespace quillmark {

namespace {

// Large reads keep the sending loop busy on the network rather than on calls (curl's most).
constexpr long kUploadBufferBytes = 2 * 1024 * 1024;
// A storage service answers with a short document; anything longer is cut.
constexpr qsizetype kMaxReplyBytes = 1024 * 1024;
// The period at which the awaiting thread reads the sent count and may call the progress callback.
constexpr std::chrono::milliseconds kProgressInterval{100};

// What the sending thread and the awaiting side share.
struct Transfer {
    // Set before the transfer's thread starts.
    int stallTimeoutMs = 60'000;
    // Set by cancelRunningFilePuts; reportProgress reads it and makes curl abort.
    std::atomic<bool> cancelled{false};
    // Written by curl's progress callback on the sending thread, read by the poll timer on the
    // awaiting one.
    std::atomic<qint64> sent{0};
    std::atomic<qint64> total{0};
    // Guards `finished`, which finishedChanged signals to cancelRunningFilePuts.
    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool finished = false;
};

// The transfers still running, for cancelRunningFilePuts.
std::mutex runningMutex;
// Holds shared ownership, so a Transfer stays alive while cancelRunningFilePuts waits on it even
// after its thread and coroutine are gone.
std::vector<std::shared_ptr<Transfer>> running;

// Filled on the sending thread and handed to the awaiting one through the promise.
struct Outcome {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string reason;
    std::string error;
    QByteArray body;
};

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
struct EasyCleanup {
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returns the full byte count even when nothing more fits, because returning less would make curl
// fail the transfer with a write error; the excess beyond kMaxReplyBytes is dropped.
size_t collectBody(char *data, size_t size, size_t count, void *user) {
    auto *outcome = static_cast<Outcome *>(user);
    const qsizetype bytes = static_cast<qsizetype>(size * count);
    const qsizetype room = std::max<qsizetype>(0, kMaxReplyBytes - outcome->body.size());
    outcome->body.append(data, std::min(bytes, room));
    return size * count;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 403 Forbidden"): after an interim
// "100 Continue" comes the final one.
size_t collectStatusLine(char *data, size_t size, size_t count, void *user) {
    // Example: "HTTP/1.1 403 Forbidden\r\n" skips two space-separated fields and keeps
    // "Forbidden"; "HTTP/2 200\r\n" has no second space, so the reason becomes empty.
    auto *outcome = static_cast<Outcome *>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        std::string_view rest = line;
        for (int field = 0; field < 2; ++field) {
            const auto space = rest.find(' ');
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
        outcome->reason = std::string(rest);
    }
    return size * count;
}

// A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which kindOf maps to a cancel
// error.
int reportProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto *transfer = static_cast<Transfer *>(user);
    transfer->sent.store(static_cast<qint64>(uploaded), std::memory_order_relaxed);
    return transfer->cancelled.load() ? 1 : 0;
}

// Runs on the transfer's own thread.
Outcome perform(Transfer &transfer, const std::string &url, const QString &filePath,
                const HeaderList &headers) {
    // encodeName gives the path in the local file name encoding that fopen expects; the FILE is
    // closed on every exit by FileCloser.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(QFile::encodeName(filePath).constData(), "rb"));
    if (!file) {
        // errno is saved before building the exception, whose allocations could change it.
        const int error = errno;
        throw FileSystemError("Cannot open file", filePath.toStdString(), error);
    }
    struct stat info {};
    if (::fstat(fileno(file.get()), &info) != 0) {
        const int error = errno;
        throw FileSystemError("Cannot read file", filePath.toStdString(), error);
    }
    // Stored before the transfer starts, so the first progress report already has its total.
    transfer.total.store(static_cast<qint64>(info.st_size));

    initialiseCurlOnce();
    std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
    if (!curl) throw HttpException("Cannot start an HTTP transfer");
    std::unique_ptr<curl_slist, ListFree> headerList;
    for (const auto &[name, value] : headers) {
        // The length is the file's, as curl sends it.
        if (QByteArray::fromStdString(name).compare("content-length", Qt::CaseInsensitive) == 0) continue;
        // "Name;" sends a header with an empty value; "Name:" would remove it.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        // Appending keeps the list's head; only the first append makes it.
        curl_slist *head = curl_slist_append(headerList.get(), line.c_str());
        if (head == nullptr) throw HttpException("Cannot prepare the request headers");
        // On failure curl_slist_append returns null and leaves the list as it was, so the
        // unique_ptr still frees what was built.
        if (!headerList) headerList.reset(head);
    }

    Outcome outcome;
    // Zeroed so that, if curl writes no message, the check after perform falls back to
    // curl_easy_strerror.
    char errorText[CURL_ERROR_SIZE] = {};
    CURL *easy = curl.get();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Upload mode sends an HTTP PUT, reading from the FILE through curl's default read function,
    // with the size from fstat as its length.
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READDATA, file.get());
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(info.st_size));
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &outcome);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collectStatusLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &outcome);
    // Without this curl never calls reportProgress, so neither progress nor cancellation would
    // work.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, reportProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    // Signals would reach the application, not this thread.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Only web URLs: a storage URL from the service cannot make us read or write anything else.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A connection that stops moving ends as a time-out, so the upload waits for the network
    // and the next pass tries again; a slow but moving transfer goes on.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer.stallTimeoutMs));
    // Fewer than 1 byte/s for LOW_SPEED_TIME seconds aborts: 60000 ms gives 60 s; 500 ms divides
    // to 0 and is raised to 1 s.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(transfer.stallTimeoutMs / 1000)));
    outcome.code = curl_easy_perform(easy);
    // Read even after a failure; it stays 0 when no response arrived.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
    if (outcome.code != CURLE_OK)
        outcome.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(outcome.code);
    return outcome;
}

// CURLE_READ_ERROR is not listed here, because putFileFromDisk turns it into a FileSystemError
// first.
HttpErrorKind kindOf(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpErrorKind::connectionTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
        return HttpErrorKind::cancel;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return HttpErrorKind::badCertificate;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_PROXY:
        return HttpErrorKind::connectionError;
    default:
        return HttpErrorKind::unknown;
    }
}

// Leaves the running list before waking waiters and never holds both locks, so it cannot deadlock
// with cancelRunningFilePuts.
void finish(const std::shared_ptr<Transfer> &transfer) {
    {
        std::lock_guard lock(runningMutex);
        std::erase(running, transfer);
    }
    std::lock_guard lock(transfer->mutex);
    transfer->finished = true;
    transfer->finishedChanged.notify_all();
}

} // namespace

QCoro::Task<HttpResponse> putFileFromDisk(std::string url, QString filePath, HeaderList headers,
                                          ProgressCallback progress) {
    auto transfer = std::make_shared<Transfer>();
    transfer->stallTimeoutMs = httpStallTimeoutMs();
    // Shared because the detached thread outlives this call's control of it; the future is taken
    // before the thread can finish it.
    auto promise = std::make_shared<QPromise<Outcome>>();
    QFuture<Outcome> future = promise->future();
    promise->start();
    {
        std::lock_guard lock(runningMutex);
        // Registered before the thread starts, so a cancel issued at once still reaches this
        // transfer.
        running.push_back(transfer);
    }
    std::thread([transfer, promise, url = std::move(url), filePath, headers = std::move(headers)] {
        try {
            // Exceptions thrown by perform, such as FileSystemError or HttpException, are stored
            // and rethrown at the co_await below.
            promise->addResult(perform(*transfer, url, filePath, headers));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        // The promise finishes before the transfer is marked finished, so a cancelling caller only
        // returns once the result is posted.
        promise->finish();
        finish(transfer);
    }).detach();

    // Progress is read on this thread, so the callback never runs on the sending one.
    qint64 reported = 0;
    // The timer and the lambda's references live in the coroutine frame, which lasts until the
    // timer is stopped after the await.
    QTimer poll;
    poll.setInterval(kProgressInterval);
    if (progress) {
        QObject::connect(&poll, &QTimer::timeout, [&] {
            const qint64 sent = transfer->sent.load(std::memory_order_relaxed);
            // Unchanged counts are skipped, so a stalled upload reports nothing.
            if (sent == reported) return;
            reported = sent;
            progress(sent, transfer->total.load());
        });
        poll.start();
    }
    const Outcome outcome = co_await future;
    poll.stop();

    if (outcome.code != CURLE_OK) {
        qCDebug(lcHttp) << "PUT failed:" << outcome.code << outcome.error.c_str();
        // A failed read of the open file surfaces as curl's read error and is reported as a file
        // problem, not a network one.
        if (outcome.code == CURLE_READ_ERROR)
            throw FileSystemError("Cannot read file", filePath.toStdString());
        throw HttpRequestError(kindOf(outcome.code), std::nullopt, outcome.error);
    }
    const int status = static_cast<int>(outcome.status);
    if (status < 200 || status > 299) {
        throw HttpRequestError(HttpErrorKind::badResponse, status,
                               "HTTP " + std::to_string(status) +
                                   (outcome.reason.empty() ? std::string() : " " + outcome.reason));
    }
    const qint64 total = transfer->total.load();
    // Example: with 4000 of 5000 bytes last reported, this calls progress(5000, 5000); a zero-byte
    // file with nothing reported has reported == total and gets no call.
    if (progress && reported != total) progress(total, total);
    co_return HttpResponse{status, outcome.body};
}

void cancelRunningFilePuts() {
    // The list is copied so the wait below does not hold runningMutex, which each thread's finish
    // needs to remove itself.
    std::vector<std::shared_ptr<Transfer>> transfers;
    {
        std::lock_guard lock(runningMutex);
        transfers = running;
    }
    // All flags are set before any wait, so the transfers abort side by side rather than one after
    // another.
    for (const auto &transfer : transfers) transfer->cancelled = true;
    for (const auto &transfer : transfers) {
        std::unique_lock lock(transfer->mutex);
        // Blocks until that transfer's thread has returned from perform, having closed its file
        // and curl handle.
        transfer->finishedChanged.wait(lock, [&] { return transfer->finished; });
    }
}

} // namespace quillmark
