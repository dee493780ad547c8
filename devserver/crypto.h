#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmark::devserver {

// Bytes from OpenSSL's CSPRNG; throws when the generator fails rather than handing out weak values.
std::string secureRandomBytes(std::size_t count);

// A fresh unguessable value for codes, tokens and ids.
std::string randomToken(std::size_t bytes = 32); // base64url, no padding
std::string randomHex(std::size_t bytes);

std::string base64UrlNoPad(std::string_view bytes);
std::string toHex(std::string_view bytes);

std::string sha256(std::string_view data); // raw 32 bytes
std::string sha256Hex(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data); // raw 32 bytes

// Equal length and content, in time independent of where the first difference is.
bool constantTimeEquals(std::string_view a, std::string_view b);

// The PKCE S256 transform: base64url(SHA-256(verifier)) without padding.
std::string pkceS256(std::string_view verifier);

} // namespace quillmark::devserver

namespace quillmark::devserver {

// Incremental SHA-256 for bodies that are streamed, never held whole.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream &) = delete;
    Sha256Stream &operator=(const Sha256Stream &) = delete;
    void update(const char *data, std::size_t length);
    std::string finishHex();

private:
    EVP_MD_CTX *context_;
};

} // namespace quillmark::devserver
