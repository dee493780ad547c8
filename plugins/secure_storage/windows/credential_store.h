#pragma once

// The secure key-value storage on Windows: the user's Credential Manager vault.
//
// Layout: one generic credential per key, target name = prefix + key (default prefix
// "QuillmarkRecorder/", so "quillmark.token" lives at "QuillmarkRecorder/quillmark.token"),
// user name "QuillmarkRecorder", persisted CRED_PERSIST_LOCAL_MACHINE (this user on this
// computer; it survives sign-out and does not roam to other machines). The value is stored as
// its UTF-8 bytes. The separator in the prefix matters: delete-all enumerates "<prefix>*", and
// without it a program called e.g. "QuillmarkRecorderBeta" would be caught by our filter.
//
// A value longer than one credential holds (a long access token) is split: its first part
// stays under the key's own name, the others go to "<name>#1", "<name>#2", ... written first,
// and the key's credential, written last, names how many parts there are and a random write
// id that each part carries too (in the credentials' comments). A write cut short thus leaves
// either the old value or parts that do not match, which read as a failure (the session store
// then falls back to its file), never a mixed value.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/secure_storage/secret_store.h"

namespace quillmark::plugins {

inline constexpr std::string_view kCredentialTargetPrefix = "QuillmarkRecorder/";
inline constexpr std::wstring_view kCredentialUserName = L"QuillmarkRecorder";

// Windows refuses larger credential blobs. mingw-w64's wincred.h still carries the old value
// (512), so the current limit (5 * 512) is spelled out here.
inline constexpr std::size_t kMaxCredentialValueBytes = 5 * 512;
// Parts one value may take: far more than any token needs, few enough to keep the vault tidy.
inline constexpr std::size_t kMaxCredentialParts = 32;

class CredentialStore final : public SecretStore {
public:
    // `targetPrefix` (UTF-8) must be non-empty and free of '*'; tests use a prefix of their own so
    // that they never touch the application's entries.
    explicit CredentialStore(std::string_view targetPrefix = kCredentialTargetPrefix);

    std::optional<std::string> read(const std::string &key) override;
    void write(const std::string &key, const std::string &value) override;
    // Removing a key that is not stored succeeds.
    void remove(const std::string &key) override;
    // Deletes every generic credential whose target name starts with the prefix, nothing else.
    void removeAll() override;
    // Does nothing: every call is a single local Credential Manager request that completes in
    // milliseconds and cannot be interrupted; the plug-in's time limit still answers the caller.
    void cancelCurrent() override;

    // The credential's target name for `key`; throws SecretStoreError for a key we refuse.
    std::wstring targetName(const std::string &key) const;

private:
    std::wstring prefix_;
};

} // namespace quillmark::plugins
