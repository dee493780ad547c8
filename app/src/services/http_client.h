#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QString>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillmark {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 0;
    QByteArray body;
};

// Called with (bytes sent, bytes in all) while a request body goes out.
using ProgressCallback = std::function<void(qint64, qint64)>;

// The most an API reply may hold (decoded), exclusive. Replies are read into memory, and none
// of the service's answers comes near this; a larger one is cut off rather than allowed to fill
// the memory.
inline constexpr qint64 kMaxReplyBytes = 4 * 1024 * 1024;

// One HTTP client: a base URL that paths are appended to, and headers sent with every request.
// Failures (transport errors and replies outside 200..299) throw HttpRequestError; a reply larger
// than kMaxReplyBytes throws HttpException.
class HttpClient {
public:
    explicit HttpClient(std::string baseUrl = {}, HeaderList defaultHeaders = {});

    QCoro::Task<HttpResponse> get(std::string path);
    QCoro::Task<HttpResponse> postJson(std::string path, nlohmann::ordered_json body,
                                       HeaderList headers = {});
    QCoro::Task<HttpResponse> postForm(std::string path, HeaderList fields);
    // Streams the file as the body of a PUT to an absolute URL; the file is never read whole
    // (see file_put.h).
    QCoro::Task<HttpResponse> putFile(std::string url, QString filePath, HeaderList headers,
                                      ProgressCallback progress = {});

private:
    QNetworkRequest request(const std::string &url, const HeaderList &headers) const;
    static void checkHeaders(const HeaderList &headers);
    QCoro::Task<HttpResponse> finish(QNetworkReply *reply);

    struct DeleteLater {
        void operator()(QObject *object) const;
    };

    std::string baseUrl_;
    HeaderList defaultHeaders_;
    // Deleted from the event loop: the manager owns its replies, and a reply must never be
    // freed while one of its own signals is still being emitted.
    std::unique_ptr<QNetworkAccessManager, DeleteLater> manager_;
};

} // namespace quillmark
