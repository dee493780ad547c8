#pragma once
// The PUT of a recording to its storage URL. Qt's network stack passes an upload body from the
// UI thread to its HTTP thread in small pieces, which costs about three times curl's CPU and
// reaches about 0.6 of its throughput; this sends the file with libcurl from a thread of its
// own, reading it in large blocks, and reports back on the thread that awaits.

#include <QString>

#include <QCoro/QCoroTask>

#include <string>

#include "services/http_client.h"

namespace quillmark {

// PUTs the file's bytes to `url` with `headers` (Content-Length comes from the file). A reply
// outside 200..299 throws HttpRequestError(badResponse, status); a transport failure throws
// HttpRequestError with its kind and no status; a file that cannot be read throws
// FileSystemError. `progress` is called on the awaiting thread with (sent, total), at the end
// with (total, total).
QCoro::Task<HttpResponse> putFileFromDisk(std::string url, QString filePath, HeaderList headers,
                                          ProgressCallback progress = {});

// Aborts every PUT still running and waits until their threads have let go of their files and
// connections. Called when the application's state goes away, so that no transfer outlives it.
void cancelRunningFilePuts();

} // namespace quillmark
