/*
 * Percent-encoding and form parsing for the dev server, plus fixed lists of parameter and header
 * names whose values count as credentials. encodeQueryComponent builds the sign-in redirect.
 * parseForm and singleField read the token endpoint body, and duplicates are reported instead of
 * silently resolved. The secret checks compare names against their lists without regard to case.
 */
#include "url_coding.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace quillmark::devserver {

namespace {

bool isUnreserved(unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// Every byte outside the unreserved set becomes %XX with uppercase digits. For example, "a b/c"
// becomes "a%20b%2Fc", and '+' is never emitted.
std::string encodeQueryComponent(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            // High nibble, then low nibble: '/' is 0x2F, so it becomes '2' then 'F'.
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

bool decodeQueryComponent(std::string_view text, std::string &out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // A '%' needs two more characters. For "%4" the size is 2 and i + 2 == 2, so it is
            // refused; "%41" passes.
            if (i + 2 >= text.size()) return false;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            // For example, "%2F" gives 2*16 + 15 = 47, which is '/'. Any byte is accepted, %00
            // included.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

// Empty pairs, such as those from "a=1&&b=2" or a trailing '&', are skipped. A pair without '='
// gives an empty value. Order and repeated names are kept so that singleField can detect
// duplicates.
bool parseForm(std::string_view body, FormFields &out) {
    out.clear();
    while (!body.empty()) {
        const auto amp = body.find('&');
        const auto pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        std::string name;
        std::string value;
        if (!decodeQueryComponent(pair.substr(0, eq), name)) return false;
        if (eq != std::string_view::npos && !decodeQueryComponent(pair.substr(eq + 1), value)) {
            return false;
        }
        out.emplace_back(std::move(name), std::move(value));
    }
    return true;
}

// Every field is scanned, even after a match. For example, [("a","1"),("a","2")] returns "" and
// sets *duplicated to true.
std::string singleField(const FormFields &fields, std::string_view name, bool *duplicated) {
    const std::string *found = nullptr;
    bool twice = false;
    for (const auto &[key, value] : fields) {
        if (key != name) continue;
        if (found != nullptr) twice = true;
        found = &value;
    }
    if (duplicated != nullptr) *duplicated = twice;
    return found != nullptr && !twice ? *found : std::string{};
}

bool isSecretParameter(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kSecrets = {
        "code",          "code_verifier", "signature", "access_token", "refresh_token",
        "client_secret", "id_token",      "token",     "password"};
    // For example, "Code" or "PASSWORD" also match.
    return std::any_of(kSecrets.begin(), kSecrets.end(),
                       [&](std::string_view s) { return equalsIgnoringCase(s, name); });
}

bool isSecretHeader(std::string_view name) {
    static constexpr std::array<std::string_view, 4> kSecrets = {
        "authorization", "proxy-authorization", "cookie", "set-cookie"};
    return std::any_of(kSecrets.begin(), kSecrets.end(),
                       [&](std::string_view s) { return equalsIgnoringCase(s, name); });
}

} // namespace quillmark::devserver
