// The storage service: presigned PUTs streamed to the data folder.

#include "dev_server_impl.h"

#include "crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace quillmark::devserver {

namespace {

// A refusal decided before the body arrives; refuse() turns it into the JSON error reply.
struct Refusal {
    int status;
    std::string code;
    std::string message;
};

// The caps of 18 and 19 digits keep stoll and stoull in range. Any 18-digit number is below the
// int64 maximum of about 9.22e18, and any 19-digit number is below the uint64 maximum of about
// 1.8e19.
bool allDigits(std::string_view text, std::size_t maxLength) {
    return !text.empty() && text.size() <= maxLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Wall-clock seconds, because expires is an absolute Unix time. The sign-in code uses the steady
// clock only for in-memory expiry.
std::int64_t nowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Everything that can be judged before the body: a refused body is then drained, not stored.
// Fills `object` on success.
std::optional<Refusal> checkPut(DevServer::Impl &d, const httplib::Request &req,
                                const std::string &key, UploadObject &object) {
    {
        // The lock covers only the lookup and the copy into `object`. The upload can change after
        // this, which is why putObject checks it again once the body is in.
        const std::lock_guard lock(d.mutex);
        const auto it = d.state.uploads.find(key);
        if (it == d.state.uploads.end())
            return Refusal{404, "NoSuchUpload", "no upload was presigned for this key"};
        object = it->second;
    }
    // Signed URLs carry their own authority; a bearer token sent along is a client bug that would
    // leak the user's credential to the storage service.
    if (req.has_header("Authorization")) {
        return Refusal{400, "InvalidArgument",
                       "a signed URL must not carry an Authorization header"};
    }
    const std::string expires =
        req.get_param_value_count("expires") == 1 ? req.get_param_value("expires") : std::string{};
    const std::string given = req.get_param_value_count("signature") == 1
                                  ? req.get_param_value("signature")
                                  : std::string{};
    // The signature is checked before expiry. expires is part of the signed text, so an altered
    // expires gives SignatureDoesNotMatch rather than AccessDenied.
    if (!allDigits(expires, 18) ||
        !constantTimeEquals(given, d.signature(key, std::stoll(expires)))) {
        return Refusal{403, "SignatureDoesNotMatch", "the URL signature is not valid"};
    }
    // For example, with expires=1000, a request at 1000 passes and one at 1001 is refused.
    if (std::stoll(expires) < nowUnix())
        return Refusal{403, "AccessDenied", "the signed URL has expired"};
    // Chunked bodies and bodies without a length get 411, because the size has to be compared with
    // announcedSize before any of the body is read.
    if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length")) {
        return Refusal{411, "MissingContentLength", "Content-Length is required"};
    }
    const std::string length = req.get_header_value("Content-Length");
    // A repeated Content-Length is refused even when the copies agree.
    if (req.get_header_value_count("Content-Length") != 1 || !allDigits(length, 19)) {
        return Refusal{400, "InvalidArgument", "Content-Length is malformed"};
    }
    if (std::stoull(length) != object.announcedSize) {
        return Refusal{400, "InvalidArgument",
                       "Content-Length differs from the size announced when the URL was made"};
    }
    // Each header fixed when the URL was made must appear exactly once with exactly that value.
    // The message names the header and the expected value.
    for (const auto &[name, value] : object.requiredHeaders) {
        if (req.get_header_value_count(name.c_str()) != 1 ||
            req.get_header_value(name.c_str()) != value) {
            std::string message = name;
            message.append(" must be '").append(value).append("'");
            return Refusal{400, "InvalidArgument", std::move(message)};
        }
    }
    // An object that already became a chapter cannot be overwritten. This is checked last, so the
    // earlier request errors are reported first.
    if (object.chapterId) return Refusal{409, "Conflict", "the object already became a chapter"};
    return std::nullopt;
}

void refuse(Exchange &ex, const Refusal &refusal) {
    ex.note = refusal.message;
    ex.reply(refusal.status, json{{"error", refusal.code}, {"message", refusal.message}});
}

// Writes with a buffer so a large body costs few system calls and little memory.
class ObjectWriter {
public:
    // O_EXCL makes open fail if the file already exists, and mode 0600 limits access to the owner.
    // A failed open leaves fd_ negative, so ok() is false, every append and flush does nothing,
    // and finish returns false through close().
    explicit ObjectWriter(const std::filesystem::path &path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {
        buffer_.reserve(kBufferSize);
    }
    ~ObjectWriter() { close(); }
    ObjectWriter(const ObjectWriter &) = delete;
    ObjectWriter &operator=(const ObjectWriter &) = delete;

    bool ok() const { return fd_ >= 0 && !failed_; }
    // Hashing and counting happen only while ok(), so after a failure written() stops growing and
    // the digest no longer matches the body.
    void append(const char *data, std::size_t length) {
        if (!ok()) return;
        hash_.update(data, length);
        written_ += length;
        buffer_.insert(buffer_.end(), data, data + length);
        if (buffer_.size() >= kBufferSize) flush();
    }
    // Flushes and closes; false when anything failed on the way.
    bool finish() {
        // The last partial buffer is written before close. The result is false if the open, any
        // write or the close failed.
        flush();
        return close() && !failed_;
    }
    std::uint64_t written() const { return written_; }
    std::string sha256Hex() { return hash_.finishHex(); }

private:
    // The buffer is flushed once it reaches 256 KiB. A single large append can push it above that
    // size before the flush.
    static constexpr std::size_t kBufferSize = std::size_t{256} * 1024;

    void flush() {
        std::size_t offset = 0;
        // Writes until the buffer is empty and retries EINTR. A zero or negative write marks the
        // writer as failed, which ends the loop through ok(). The buffer is cleared either way.
        while (ok() && offset < buffer_.size()) {
            const ssize_t n = ::write(fd_, buffer_.data() + offset, buffer_.size() - offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                failed_ = true;
            else
                offset += static_cast<std::size_t>(n);
        }
        buffer_.clear();
    }
    bool close() {
        // Setting fd_ to -1 makes the destructor's call after finish a no-op that returns false.
        if (fd_ < 0) return false;
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        return closed;
    }

    int fd_;
    bool failed_ = false;
    std::uint64_t written_ = 0;
    std::vector<char> buffer_;
    Sha256Stream hash_;
};

} // namespace

bool isValidObjectKey(std::string_view key) {
    // Exactly 32 lowercase hex characters; uppercase is refused. Because the key becomes a file
    // name inside dataDir, this excludes separators and dots.
    return key.size() == 32 && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::string> objectKeyFromPath(std::string_view path) {
    constexpr std::string_view prefix = "/storage/";
    // For example, "/storage/" followed by 32 lowercase hex characters yields those 32 characters.
    // A trailing slash or any other length gives nullopt.
    if (!startsWith(path, prefix) || !isValidObjectKey(path.substr(prefix.size())))
        return std::nullopt;
    return std::string(path.substr(prefix.size()));
}

std::string DevServer::Impl::signature(const std::string &key, std::int64_t expiresAt) const {
    // The signed text is "PUT\n<key>\n<expires>", so one signature binds the method, the object
    // key and the expiry. checkPut recomputes it and compares.
    return toHex(hmacSha256(signingKey, "PUT\n" + key + "\n" + std::to_string(expiresAt)));
}

void DevServer::Impl::putObject(Exchange &ex, const std::string &key) {
    UploadObject object;
    if (const auto refusal = checkPut(*this, ex.req, key, object)) {
        ex.drain();
        return refuse(ex, *refusal);
    }

    // Written under a temporary name: a reader never sees half an object, and a broken upload
    // leaves the previous complete one (if any) in place.
    const auto partial = dataDir / ("." + key + "." + randomHex(8) + ".part");
    const auto destination = dataDir / key;
    ObjectWriter writer(partial);
    // The callback always returns true, so the body is read to its end even after the writer has
    // failed.
    const bool complete = ex.readBody([&](const char *data, std::size_t length) {
        writer.append(data, length);
        return true; // after a write error, keep reading so the client gets the 500
    });
    const bool written = writer.finish();
    std::error_code ignored;
    // Any of the three failures discards the temporary file. A body that ended early but was
    // written without error is counted as IncompleteBody.
    if (!complete || !written || writer.written() != object.announcedSize) {
        std::filesystem::remove(partial, ignored);
        // When the connection is gone, no reply is attempted; only the note is kept.
        if (ex.dropped) {
            ex.note = "connection dropped; partial object discarded";
        } else if (!written) {
            ex.error(500, "InternalError", "could not write the object");
        } else {
            ex.error(400, "IncompleteBody", "the body ended before Content-Length bytes");
        }
        return;
    }
    const std::string digest = writer.sha256Hex();

    // The mutex is taken again only after the body is written, so a slow upload does not hold it
    // while reading.
    const std::lock_guard lock(mutex);
    const auto it = state.uploads.find(key);
    if (it == state.uploads.end() || it->second.chapterId) {
        // Reset or turned into a chapter while the body was arriving.
        std::filesystem::remove(partial, ignored);
        return ex.error(409, "Conflict", "the upload is no longer open");
    }
    // std::filesystem::rename replaces an existing file at the destination, so a second successful
    // PUT overwrites the first.
    std::filesystem::rename(partial, destination);
    it->second.stored = true;
    it->second.storedSize = writer.written();
    it->second.sha256Hex = digest;
    ex.res.status = 200;
    // The ETag is the quoted SHA-256 hex of the bytes written, the same value stored in sha256Hex.
    ex.res.set_header("ETag", "\"" + digest + "\"");
    ex.note = "stored " + std::to_string(writer.written()) + " bytes";
}

} // namespace quillmark::devserver
