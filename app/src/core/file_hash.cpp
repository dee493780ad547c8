/*
 * Computes a file's SHA-256 as lowercase hex, reading it in 1 MiB chunks and feeding each chunk to
 * OpenSSL's EVP digest. sha256OfFileInBackground runs the same function on Qt's thread pool
 * through runInBackground, and an open or read error is rethrown to whoever awaits it.
 */
#include "core/file_hash.h"

#include <openssl/evp.h>

#include <QFile>

#include <memory>
#include <vector>

#include "core/background.h"
#include "engine/errors.h"

namespace quillmark {

namespace {

// Large reads keep the syscall count low; the digest, not the copy, is the cost that remains.
constexpr std::size_t kChunkBytes = 1 << 20;

// Deleter for unique_ptr, so the digest context is freed on every exit, including the throws
// below.
struct DigestContextFree {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

std::string hex(const unsigned char *bytes, unsigned length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Two characters per byte, each nibble picked from kDigits. For example, 0xa7 gives "a7", and
    // SHA-256's 32 bytes give 64 characters.
    std::string text(length * 2, '0');
    for (unsigned i = 0; i < length; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0xf];
    }
    return text;
}

} // namespace

std::string sha256OfFile(const QString &path) {
    // Unbuffered: reads go straight into our buffer instead of through QFile's own.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw FileSystemError("Cannot open file: " + file.errorString().toStdString(), path.toStdString());
    }

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw Error("SHA-256 is not available");
    }
    std::vector<unsigned char> buffer(kChunkBytes);
    for (;;) {
        const qint64 read = file.read(reinterpret_cast<char *>(buffer.data()), qint64(buffer.size()));
        if (read < 0) {
            throw FileSystemError("Cannot read file: " + file.errorString().toStdString(), path.toStdString());
        }
        // A read of zero bytes means end of file. An empty file feeds no data and yields the
        // digest of empty input.
        if (read == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(read));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // Writes the digest and sets length, which is 32 for SHA-256.
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hex(digest, length);
}

QCoro::Task<std::string> sha256OfFileInBackground(QString path) {
    // The path is captured by value so the work owns its copy, as runInBackground requires.
    auto hashed = runInBackground([path] { return sha256OfFile(path); });
    co_return co_await std::move(hashed);
}

} // namespace quillmark
