#include "plugins/secure_storage/windows/dpapi.h"

#include <windows.h>
#include <dpapi.h>

#include <limits>

namespace quillmark::plugins {

namespace {

// Shown by tools that inspect sealed blobs; says whose data it is, nothing about the content.
constexpr wchar_t kDescription[] = L"Quillmark Recorder session";

// Output blobs are LocalAlloc'd by DPAPI; wiping first matters for the unprotected plain text.
class OutputBlob {
public:
    OutputBlob() = default;
    OutputBlob(const OutputBlob &) = delete;
    OutputBlob &operator=(const OutputBlob &) = delete;
    ~OutputBlob() {
        if (blob.pbData == nullptr) return;
        SecureZeroMemory(blob.pbData, blob.cbData);
        LocalFree(blob.pbData);
    }
    std::string text() const { return std::string(reinterpret_cast<const char *>(blob.pbData), blob.cbData); }

    DATA_BLOB blob{};
};

DATA_BLOB inputBlob(std::string_view bytes, const char *operation) {
    if (bytes.size() > std::numeric_limits<DWORD>::max()) {
        throw DataProtectionError(std::string(operation) + ": data too large", ERROR_INVALID_PARAMETER);
    }
    // DPAPI only reads its input. An empty view may carry no pointer, so give it a valid one.
    static BYTE empty = 0;
    BYTE *data = bytes.empty() ? &empty : reinterpret_cast<BYTE *>(const_cast<char *>(bytes.data()));
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), data};
}

} // namespace

DataProtectionError::DataProtectionError(const std::string &what, unsigned long errorCode)
    : std::runtime_error(what + " (Win32 error " + std::to_string(errorCode) + ")"), errorCode_(errorCode) {}

std::string protectForCurrentUser(std::string_view plain) {
    DATA_BLOB input = inputBlob(plain, "Protecting data for the current user");
    OutputBlob output;
    if (!CryptProtectData(&input, kDescription, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output.blob)) {
        throw DataProtectionError("Protecting data for the current user failed", GetLastError());
    }
    return output.text();
}

std::string unprotectForCurrentUser(std::string_view sealed) {
    DATA_BLOB input = inputBlob(sealed, "Unprotecting data for the current user");
    OutputBlob output;
    if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output.blob)) {
        throw DataProtectionError("Protected data cannot be opened for the current user", GetLastError());
    }
    return output.text();
}

bool isPlainJson(std::string_view stored) noexcept {
    const auto first = stored.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && stored[first] == '{';
}

std::string unprotectStoredForCurrentUser(std::string_view stored) {
    if (isPlainJson(stored)) return std::string(stored);
    return unprotectForCurrentUser(stored);
}

} // namespace quillmark::plugins
