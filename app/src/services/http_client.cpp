#include "services/http_client.h"

#include "core/app_config.h"

#include <QNetworkReply>
#include <QUrl>
#include <QUrlQuery>

#include <QCoreApplication>

#include <coroutine>
#include <memory>

#include "core/http_errors.h"
#include "core/logging.h"
#include "services/file_put.h"
#include "engine/errors.h"

namespace quillmark {

namespace {

// Qt reports HTTP statuses through the same enum as transport failures, so the status
// attribute decides first; this table covers failures without a status.
HttpErrorKind kindOf(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
        return HttpErrorKind::badCertificate;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return HttpErrorKind::connectionTimeout;
    case QNetworkReply::OperationCanceledError:
        return HttpErrorKind::cancel;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::UnknownProxyError:
        return HttpErrorKind::connectionError;
    default:
        return HttpErrorKind::unknown;
    }
}

bool hasLineBreak(const std::string &text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Waits for a reply's `finished` and resumes the coroutine from the event loop, never inside the
// signal: a reply emits `finished` from the middle of its own abort() (the transfer time-out
// calls it), and a coroutine resumed right there could end, free the client and its manager and
// so the reply, while abort() still has work to do on it.
struct ReplyFinished {
    QNetworkReply *reply;

    bool await_ready() const { return reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> waiting) const {
        QObject::connect(
            reply, &QNetworkReply::finished, reply,
            [waiting] {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [waiting] { waiting.resume(); },
                    Qt::QueuedConnection);
            },
            Qt::SingleShotConnection);
    }
    void await_resume() const {}
};

// Cuts a reply off once it announces or delivers kMaxReplyBytes. The count is of decoded bytes:
// a compressed reply is held to what it becomes. (Qt's brotli decoding stops at exactly 4 MiB
// and reports success, so reaching the limit counts, not only passing it.)
void limitReplySize(QNetworkReply *reply, const std::shared_ptr<bool> &tooLarge) {
    const auto check = [reply, tooLarge](qint64 size) {
        if (size < kMaxReplyBytes || *tooLarge) return;
        *tooLarge = true;
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, check] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid()) check(length.toLongLong());
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [check](qint64 received, qint64) { check(received); });
}

} // namespace

void HttpClient::DeleteLater::operator()(QObject *object) const {
    if (object) object->deleteLater();
}

HttpClient::HttpClient(std::string baseUrl, HeaderList defaultHeaders)
    : baseUrl_(std::move(baseUrl)), defaultHeaders_(std::move(defaultHeaders)),
      manager_(new QNetworkAccessManager) {
    // Qt's transfer time-out restarts whenever a byte moves, so it cuts only a stalled request,
    // never a slow but moving one.
    manager_->setTransferTimeout(httpStallTimeoutMs());
}

QNetworkRequest HttpClient::request(const std::string &url, const HeaderList &headers) const {
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    for (const auto *list : {&defaultHeaders_, &headers}) {
        checkHeaders(*list);
        for (const auto &[name, value] : *list)
            request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    return request;
}

void HttpClient::checkHeaders(const HeaderList &headers) {
    for (const auto &[name, value] : headers) {
        // A header value with a line break would let a reply smuggle extra headers or requests.
        if (hasLineBreak(name) || hasLineBreak(value))
            throw HttpException("Refusing to send header \"" + name + "\": it contains a line break");
    }
}

QCoro::Task<HttpResponse> HttpClient::get(std::string path) {
    QNetworkReply *reply = manager_->get(request(baseUrl_ + path, {}));
    co_return co_await finish(reply);
}

QCoro::Task<HttpResponse> HttpClient::postJson(std::string path, nlohmann::ordered_json body,
                                               HeaderList headers) {
    const std::string text = body.dump();
    QNetworkRequest req = request(baseUrl_ + path, headers);
    if (!req.hasRawHeader("Content-Type")) req.setRawHeader("Content-Type", "application/json");
    QNetworkReply *reply = manager_->post(req, QByteArray::fromStdString(text));
    co_return co_await finish(reply);
}

QCoro::Task<HttpResponse> HttpClient::postForm(std::string path, HeaderList fields) {
    QByteArray body;
    for (const auto &[name, value] : fields) {
        if (!body.isEmpty()) body += '&';
        body += QUrl::toPercentEncoding(QString::fromStdString(name)) + '=' +
                QUrl::toPercentEncoding(QString::fromStdString(value));
    }
    QNetworkRequest req =
        request(baseUrl_ + path, {{"Content-Type", "application/x-www-form-urlencoded"}});
    QNetworkReply *reply = manager_->post(req, body);
    co_return co_await finish(reply);
}

QCoro::Task<HttpResponse> HttpClient::putFile(std::string url, QString filePath, HeaderList headers,
                                              ProgressCallback progress) {
    HeaderList sent = defaultHeaders_;
    sent.insert(sent.end(), headers.begin(), headers.end());
    checkHeaders(sent);
    auto put = putFileFromDisk(std::move(url), std::move(filePath), std::move(sent), std::move(progress));
    co_return co_await std::move(put);
}

QCoro::Task<HttpResponse> HttpClient::finish(QNetworkReply *reply) {
    std::unique_ptr<QNetworkReply, DeleteLater> owner(reply);
    const auto tooLarge = std::make_shared<bool>(false);
    limitReplySize(reply, tooLarge);
    co_await ReplyFinished{reply};
    if (*tooLarge) {
        throw HttpException("The service's reply is larger than " +
                            std::to_string(kMaxReplyBytes / (1024 * 1024)) + " MB");
    }

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    HttpResponse response;
    // An aborted reply is closed already; reading it would only warn.
    if (reply->isOpen()) response.body = reply->readAll();
    if (statusAttribute.isValid()) {
        response.status = statusAttribute.toInt();
        if (response.status < 200 || response.status > 299) {
            const QString reason =
                reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
            throw HttpRequestError(
                HttpErrorKind::badResponse, response.status,
                "HTTP " + std::to_string(response.status) +
                    (reason.isEmpty() ? std::string() : " " + reason.toStdString()),
                response.body.left(64 * 1024).toStdString());
        }
    }
    if (reply->error() == QNetworkReply::OperationCanceledError) {
        // Nothing here aborts a request: a cancelled one is the transfer time-out.
        throw HttpRequestError(HttpErrorKind::connectionTimeout, std::nullopt,
                               "No data moved for " + std::to_string(httpStallTimeoutMs() / 1000) +
                                   " s");
    }
    if (reply->error() != QNetworkReply::NoError) {
        const auto kind = kindOf(reply->error());
        qCDebug(lcHttp) << "request failed:" << reply->error() << reply->errorString();
        throw HttpRequestError(kind, std::nullopt, reply->errorString().toStdString());
    }
    co_return response;
}

} // namespace quillmark
