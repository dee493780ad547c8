/*
 * Wraps OpenSSL for the server's random values, hashes, MACs and encodings. Random bytes come from
 * RAND_bytes and are turned into tokens by the base64url or hex encoders. sha256 and hmacSha256
 * return raw 32-byte strings that the same encoders render as text, and pkceS256 chains sha256
 * with base64url. Each OpenSSL failure is checked here and becomes a std::runtime_error instead of
 * a partial result. Sha256Stream owns one digest context from construction to destruction and
 * hashes input fed to it in pieces.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace quillmark::devserver {

std::string secureRandomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    // A count of zero returns an empty string without calling the generator.
    if (count > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("the secure random source failed");
    }
    return bytes;
}

std::string randomToken(std::size_t bytes) {
    return base64UrlNoPad(secureRandomBytes(bytes));
}

std::string randomHex(std::size_t bytes) {
    return toHex(secureRandomBytes(bytes));
}

std::string base64UrlNoPad(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Four characters per three bytes, rounded up: 5 bytes reserve (20 + 2) / 3 = 7, and the
    // output is 4 + 3 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    // Each full group packs three bytes into 24 bits and emits four 6-bit indexes, high bits
    // first.
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 2]));
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // A trailing single byte gives two characters and a trailing pair gives three, with no '='
    // padding.
    if (rest > 0) {
        unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        if (rest == 2) out += kAlphabet[(n >> 6) & 63];
    }
    return out;
}

std::string toHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Writes the high nibble first, in lowercase, so byte 0xAB becomes "ab".
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string sha256(std::string_view data) {
    std::string digest(32, '\0');
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char *>(digest.data()),
                   &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

std::string sha256Hex(std::string_view data) {
    return toHex(sha256(data));
}

std::string hmacSha256(std::string_view key, std::string_view data) {
    std::string mac(32, '\0');
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char *>(data.data()), data.size(),
             reinterpret_cast<unsigned char *>(mac.data()), &length) == nullptr ||
        length != mac.size()) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return mac;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Lengths are not secret here (all compared values have public, fixed formats).
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string pkceS256(std::string_view verifier) {
    return base64UrlNoPad(sha256(verifier));
}

} // namespace quillmark::devserver

namespace quillmark::devserver {

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
    // On failure the context is freed here, because the destructor never runs after a constructor
    // throws. EVP_MD_CTX_free accepts null.
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        throw std::runtime_error("SHA-256 set-up failed");
    }
}

Sha256Stream::~Sha256Stream() {
    EVP_MD_CTX_free(context_);
}

void Sha256Stream::update(const char *data, std::size_t length) {
    if (EVP_DigestUpdate(context_, data, length) != 1) throw std::runtime_error("SHA-256 failed");
}

std::string Sha256Stream::finishHex() {
    std::string digest(32, '\0');
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, reinterpret_cast<unsigned char *>(digest.data()), &length) !=
        1) {
        throw std::runtime_error("SHA-256 failed");
    }
    // Returns 64 lowercase hex characters.
    return toHex(digest);
}

} // namespace quillmark::devserver
