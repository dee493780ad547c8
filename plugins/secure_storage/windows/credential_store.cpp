#include "plugins/secure_storage/windows/credential_store.h"

#include <windows.h>
#include <wincred.h>

#include <memory>

namespace quillmark::plugins {

SecretStore::~SecretStore() = default;

namespace {

struct CredFreeDeleter {
    void operator()(void *buffer) const noexcept { CredFree(buffer); }
};

[[noreturn]] void fail(const std::string &what, DWORD error) {
    throw SecretStoreError(what + " (Win32 error " + std::to_string(error) + ")");
}

// Strict: a key with invalid UTF-8 would otherwise be stored under a name with U+FFFD in it,
// and two different keys could end up in one credential.
std::wstring utf8ToWide(std::string_view text, const char *what) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
    if (size <= 0) throw SecretStoreError(std::string(what) + " is not valid UTF-8");
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// '*' is the wildcard of the delete-all filter, and a NUL would cut the target name short so
// that two keys share one credential; neither can be stored faithfully.
void checkName(std::string_view text, const char *what) {
    if (text.empty()) throw SecretStoreError(std::string(what) + " is empty");
    if (text.find('\0') != std::string_view::npos) {
        throw SecretStoreError(std::string(what) + " contains a NUL character");
    }
    if (text.find('*') != std::string_view::npos) {
        throw SecretStoreError(std::string(what) + " \"" + std::string(text) +
                               "\" contains '*', the wildcard of the credential filter");
    }
}

bool startsWithIgnoringCase(const wchar_t *text, const std::wstring &prefix) {
    const std::size_t length = wcslen(text);
    // Credential Manager compares target names without regard to case, so must we.
    return length >= prefix.size() &&
           CompareStringOrdinal(text, static_cast<int>(prefix.size()), prefix.data(), static_cast<int>(prefix.size()),
                                TRUE) == CSTR_EQUAL;
}

} // namespace

CredentialStore::CredentialStore(std::string_view targetPrefix) {
    checkName(targetPrefix, "Credential target prefix");
    prefix_ = utf8ToWide(targetPrefix, "Credential target prefix");
}

std::wstring CredentialStore::targetName(const std::string &key) const {
    checkName(key, "Secure storage key");
    std::wstring name = prefix_ + utf8ToWide(key, "Secure storage key");
    if (name.size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH) {
        throw SecretStoreError("Secure storage key is too long for a credential target name");
    }
    return name;
}

std::optional<std::string> CredentialStore::read(const std::string &key) {
    const std::wstring target = targetName(key);
    PCREDENTIALW raw = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
        const DWORD error = GetLastError();
        if (error == ERROR_NOT_FOUND) return std::nullopt;
        fail("Credential Manager could not read \"" + key + "\"", error);
    }
    const std::unique_ptr<CREDENTIALW, CredFreeDeleter> credential(raw);
    std::string value(reinterpret_cast<const char *>(credential->CredentialBlob), credential->CredentialBlobSize);
    // The buffer is ours until CredFree; leave no copy of the secret behind in the heap.
    if (credential->CredentialBlobSize > 0) {
        SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    }
    return value;
}

void CredentialStore::write(const std::string &key, const std::string &value) {
    const std::wstring target = targetName(key);
    if (value.size() > kMaxCredentialValueBytes) {
        throw SecretStoreError("Value for \"" + key + "\" is " + std::to_string(value.size()) +
                               " bytes; the Windows credential store holds at most " +
                               std::to_string(kMaxCredentialValueBytes));
    }
    std::wstring userName(kCredentialUserName);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t *>(target.c_str());
    // CredWriteW only reads the blob; pointing at the caller's string avoids another copy of it.
    credential.CredentialBlobSize = static_cast<DWORD>(value.size());
    credential.CredentialBlob = value.empty() ? nullptr : reinterpret_cast<BYTE *>(const_cast<char *>(value.data()));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.UserName = userName.data();
    if (!CredWriteW(&credential, 0)) fail("Credential Manager could not write \"" + key + "\"", GetLastError());
}

void CredentialStore::remove(const std::string &key) {
    const std::wstring target = targetName(key);
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
        const DWORD error = GetLastError();
        if (error != ERROR_NOT_FOUND) fail("Credential Manager could not delete \"" + key + "\"", error);
    }
}

void CredentialStore::removeAll() {
    const std::wstring filter = prefix_ + L"*";
    DWORD count = 0;
    PCREDENTIALW *raw = nullptr;
    if (!CredEnumerateW(filter.c_str(), 0, &count, &raw)) {
        const DWORD error = GetLastError();
        if (error == ERROR_NOT_FOUND) return; // nothing of ours stored
        fail("Credential Manager could not list the stored entries", error);
    }
    const std::unique_ptr<PCREDENTIALW, CredFreeDeleter> credentials(raw);
    // Delete what we can and report the first failure afterwards, so that one stuck entry does
    // not keep the others alive.
    DWORD firstError = ERROR_SUCCESS;
    for (DWORD i = 0; i < count; ++i) {
        const CREDENTIALW &credential = *credentials.get()[i];
        // The filter already narrows to our prefix; the checks keep us off other credential types
        // and off anything a looser filter implementation might return.
        if (credential.Type != CRED_TYPE_GENERIC || !startsWithIgnoringCase(credential.TargetName, prefix_)) continue;
        if (credential.CredentialBlobSize > 0) SecureZeroMemory(credential.CredentialBlob, credential.CredentialBlobSize);
        if (!CredDeleteW(credential.TargetName, CRED_TYPE_GENERIC, 0)) {
            const DWORD error = GetLastError();
            if (error != ERROR_NOT_FOUND && firstError == ERROR_SUCCESS) firstError = error;
        }
    }
    if (firstError != ERROR_SUCCESS) fail("Credential Manager could not delete every stored entry", firstError);
}

void CredentialStore::cancelCurrent() {}

std::unique_ptr<SecretStore> createPlatformSecretStore() { return std::make_unique<CredentialStore>(); }

} // namespace quillmark::plugins
