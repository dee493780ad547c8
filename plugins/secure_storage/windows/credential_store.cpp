#include "plugins/secure_storage/windows/credential_store.h"

#include <windows.h>

#include <wincred.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host/windows/text_conversion.h"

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
    std::optional<std::wstring> wide = host::windows::toUtf16(text);
    if (!wide) throw SecretStoreError(std::string(what) + " is not valid UTF-8");
    return std::move(*wide);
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
           CompareStringOrdinal(text, static_cast<int>(prefix.size()), prefix.data(),
                                static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

struct StoredCredential {
    std::string blob;
    std::wstring comment;
};

std::wstring partName(const std::wstring &target, std::size_t index) {
    return target + L"#" + std::to_wstring(index);
}

// Null when nothing is stored under `target`.
std::optional<StoredCredential> readCredential(const std::wstring &target, const std::string &key) {
    PCREDENTIALW raw = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
        const DWORD error = GetLastError();
        if (error == ERROR_NOT_FOUND) return std::nullopt;
        fail("Credential Manager could not read \"" + key + "\"", error);
    }
    const std::unique_ptr<CREDENTIALW, CredFreeDeleter> credential(raw);
    StoredCredential stored;
    stored.blob.assign(reinterpret_cast<const char *>(credential->CredentialBlob),
                       credential->CredentialBlobSize);
    if (credential->Comment != nullptr) stored.comment = credential->Comment;
    // The buffer is ours until CredFree; leave no copy of the secret behind in the heap.
    if (credential->CredentialBlobSize > 0)
        SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    return stored;
}

void writeCredential(const std::wstring &target, std::string_view blob, std::wstring comment,
                     const std::string &key) {
    std::wstring userName(kCredentialUserName);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t *>(target.c_str());
    // CredWriteW only reads the blob; pointing at the caller's string avoids another copy of it.
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob =
        blob.empty() ? nullptr : reinterpret_cast<BYTE *>(const_cast<char *>(blob.data()));
    credential.Comment = comment.data();
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.UserName = userName.data();
    if (!CredWriteW(&credential, 0))
        fail("Credential Manager could not write \"" + key + "\"", GetLastError());
}

void deleteCredential(const std::wstring &target, const std::string &key) {
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
        const DWORD error = GetLastError();
        if (error != ERROR_NOT_FOUND)
            fail("Credential Manager could not delete \"" + key + "\"", error);
    }
}

// Deletes the parts "<target>#n" with n >= `from`: those of an earlier, longer value.
void deleteParts(const std::wstring &target, std::size_t from, const std::string &key) {
    const std::wstring filter = target + L"#*";
    DWORD count = 0;
    PCREDENTIALW *raw = nullptr;
    if (!CredEnumerateW(filter.c_str(), 0, &count, &raw)) {
        const DWORD error = GetLastError();
        if (error == ERROR_NOT_FOUND) return;
        fail("Credential Manager could not list the parts of \"" + key + "\"", error);
    }
    const std::unique_ptr<PCREDENTIALW, CredFreeDeleter> credentials(raw);
    std::vector<std::wstring> doomed;
    for (DWORD i = 0; i < count; ++i) {
        const CREDENTIALW &credential = *credentials.get()[i];
        if (credential.Type != CRED_TYPE_GENERIC) continue;
        const std::wstring name = credential.TargetName;
        if (name.size() <= target.size() + 1) continue;
        const std::wstring index = name.substr(target.size() + 1);
        if (index.find_first_not_of(L"0123456789") != std::wstring::npos) continue;
        if (std::stoull(index) >= from) doomed.push_back(name);
    }
    for (const std::wstring &name : doomed)
        deleteCredential(name, key);
}

// The key's credential of a split value: "parts=<count>;id=<write id>".
struct Layout {
    std::size_t parts = 1;
    std::wstring id;
};

std::optional<Layout> readLayout(const std::wstring &comment) {
    unsigned long long parts = 0;
    wchar_t id[33] = {};
    if (std::swscanf(comment.c_str(), L"parts=%llu;id=%32ls", &parts, id) != 2 || parts < 2 ||
        parts > kMaxCredentialParts)
        return std::nullopt;
    return Layout{static_cast<std::size_t>(parts), id};
}

std::wstring newWriteId() {
    std::random_device random;
    wchar_t id[17] = {};
    std::swprintf(id, 17, L"%08x%08x", random(), random());
    return id;
}

} // namespace

CredentialStore::CredentialStore(std::string_view targetPrefix) {
    checkName(targetPrefix, "Credential target prefix");
    prefix_ = utf8ToWide(targetPrefix, "Credential target prefix");
}

std::wstring CredentialStore::targetName(const std::string &key) const {
    checkName(key, "Secure storage key");
    // "<key>#<n>" names the parts of a long value.
    if (key.find('#') != std::string::npos)
        throw SecretStoreError("Secure storage key \"" + key +
                               "\" contains '#', which names the parts of a long value");
    std::wstring name = prefix_ + utf8ToWide(key, "Secure storage key");
    // Room for the parts' "#<n>" as well.
    if (name.size() + 3 > CRED_MAX_GENERIC_TARGET_NAME_LENGTH) {
        throw SecretStoreError("Secure storage key is too long for a credential target name");
    }
    return name;
}

std::optional<std::string> CredentialStore::read(const std::string &key) {
    const std::wstring target = targetName(key);
    std::optional<StoredCredential> first = readCredential(target, key);
    if (!first) return std::nullopt;
    const std::optional<Layout> layout = readLayout(first->comment);
    if (!layout) return std::move(first->blob);
    std::string value = std::move(first->blob);
    for (std::size_t index = 1; index < layout->parts; ++index) {
        std::optional<StoredCredential> part = readCredential(partName(target, index), key);
        if (!part || part->comment != L"id=" + layout->id) {
            SecureZeroMemory(value.data(), value.size());
            throw SecretStoreError("The stored value of \"" + key + "\" is incomplete");
        }
        value += part->blob;
        SecureZeroMemory(part->blob.data(), part->blob.size());
    }
    return value;
}

void CredentialStore::write(const std::string &key, const std::string &value) {
    const std::wstring target = targetName(key);
    const std::size_t parts = std::max<std::size_t>(
        1, (value.size() + kMaxCredentialValueBytes - 1) / kMaxCredentialValueBytes);
    if (parts > kMaxCredentialParts) {
        throw SecretStoreError("Value for \"" + key + "\" is " + std::to_string(value.size()) +
                               " bytes; the Windows credential store holds at most " +
                               std::to_string(kMaxCredentialParts * kMaxCredentialValueBytes));
    }
    const std::string_view text = value;
    if (parts == 1) {
        // Said outright: an overwrite must not keep the comment of an earlier split value.
        writeCredential(target, text, L"parts=1", key);
    } else {
        // The parts first, the key's own credential last: until then a reader sees the old value
        // (or parts that are not its own).
        const std::wstring id = newWriteId();
        for (std::size_t index = 1; index < parts; ++index) {
            writeCredential(partName(target, index),
                            text.substr(index * kMaxCredentialValueBytes, kMaxCredentialValueBytes),
                            L"id=" + id, key);
        }
        writeCredential(target, text.substr(0, kMaxCredentialValueBytes),
                        L"parts=" + std::to_wstring(parts) + L";id=" + id, key);
    }
    deleteParts(target, parts, key);
}

void CredentialStore::remove(const std::string &key) {
    const std::wstring target = targetName(key);
    deleteCredential(target, key);
    deleteParts(target, 1, key);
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
        if (credential.Type != CRED_TYPE_GENERIC ||
            !startsWithIgnoringCase(credential.TargetName, prefix_))
            continue;
        if (credential.CredentialBlobSize > 0)
            SecureZeroMemory(credential.CredentialBlob, credential.CredentialBlobSize);
        if (!CredDeleteW(credential.TargetName, CRED_TYPE_GENERIC, 0)) {
            const DWORD error = GetLastError();
            if (error != ERROR_NOT_FOUND && firstError == ERROR_SUCCESS) firstError = error;
        }
    }
    if (firstError != ERROR_SUCCESS)
        fail("Credential Manager could not delete every stored entry", firstError);
}

void CredentialStore::cancelCurrent() {}

std::unique_ptr<SecretStore> createPlatformSecretStore() {
    return std::make_unique<CredentialStore>();
}

} // namespace quillmark::plugins
