/*
 * Exercises CredentialStore against the real Windows credential vault. Each key is a generic
 * credential named by the store's prefix plus the key, values round-trip through a fresh instance,
 * long values spill into numbered part credentials, and invalid keys or oversized values throw
 * SecretStoreError. Every test uses a prefix built from its own name, and the fixture's TearDown
 * removes everything under that prefix along with any foreign credentials the test wrote. Raw
 * CredReadW and CredWriteW calls check the stored layout and plant credentials that the store did
 * not write.
 */
#include "plugins/secure_storage/windows/credential_store.h"

#include <windows.h>

#include <wincred.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace std::string_literals;
using quillmark::plugins::CredentialStore;
using quillmark::plugins::SecretStoreError;

namespace {

// Widens each byte to one unit, which is only faithful for ASCII; the prefixes and keys passed
// here are ASCII.
std::wstring wide(const std::string &ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// Each test gets a prefix of its own, so tests can run side by side and never touch the
// application's real entries when run on a developer's machine.
std::string testPrefix() {
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    // For example, CredentialStoreTest.OverwriteReplacesAndRemoveDeletes gets
    // QuillmarkRecorderTest/CredentialStoreTest.OverwriteReplacesAndRemoveDeletes/.
    return "QuillmarkRecorderTest/"s + info->test_suite_name() + "." + info->name() + "/";
}

// Another program's credential, written with the raw API.
void writeForeign(const std::wstring &target, const std::string &blob) {
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    // The casts only satisfy the non-const fields of CREDENTIALW, and the strings outlive the
    // CredWriteW call.
    credential.TargetName = const_cast<wchar_t *>(target.c_str());
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<BYTE *>(const_cast<char *>(blob.data()));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    // On failure, the last error code is printed with the assertion.
    ASSERT_TRUE(CredWriteW(&credential, 0)) << GetLastError();
}

std::unique_ptr<CREDENTIALW, decltype(&CredFree)> readRaw(const std::wstring &target) {
    PCREDENTIALW raw = nullptr;
    // A missing credential gives a null pointer, and the deleter is never called on it.
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) raw = nullptr;
    return {raw, &CredFree};
}

class CredentialStoreTest : public testing::Test {
protected:
    void TearDown() override {
        // Removing everything under the prefix first, then the foreign targets the test recorded,
        // leaves no credentials behind even after a failed test.
        store.removeAll();
        for (const auto &target : foreign)
            CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
    }

    const std::string prefix = testPrefix();
    // Declared after prefix, so member initialisation order hands it a finished string.
    CredentialStore store{prefix};
    std::vector<std::wstring> foreign;
};

TEST_F(CredentialStoreTest, StoresOneGenericCredentialPerKeyUnderThePrefix) {
    store.write("quillmark.token", "tok-123");

    const auto credential = readRaw(wide(prefix + "quillmark.token"));
    ASSERT_NE(credential, nullptr);
    EXPECT_EQ(credential->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
    ASSERT_NE(credential->UserName, nullptr);
    // The store writes this user name on the credential.
    EXPECT_EQ(std::wstring(credential->UserName), quillmark::plugins::kCredentialUserName);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(credential->CredentialBlob),
                          credential->CredentialBlobSize),
              "tok-123");
}

TEST(CredentialStorePlatform, UsesTheApplicationPrefix) {
    const auto store = quillmark::plugins::createPlatformSecretStore();
    const auto *credentials = dynamic_cast<CredentialStore *>(store.get());
    ASSERT_NE(credentials, nullptr);
    // Unlike the tests, the platform store uses the fixed QuillmarkRecorder/ prefix, so a target
    // name is that prefix plus the key.
    EXPECT_EQ(credentials->targetName("quillmark.token"), L"QuillmarkRecorder/quillmark.token");
}

struct Entry {
    const char *label;
    std::string key;
    std::string value;
};

// Test names show the label only, not the value bytes.
void PrintTo(const Entry &entry, std::ostream *out) {
    *out << entry.label;
}

class CredentialStoreRoundTrip : public CredentialStoreTest,
                                 public testing::WithParamInterface<Entry> {};

TEST_P(CredentialStoreRoundTrip, ReadsBackWhatWasWritten) {
    const Entry &entry = GetParam();
    store.write(entry.key, entry.value);
    // A second instance: the value comes from the vault, not from anything the writer kept.
    EXPECT_EQ(CredentialStore(prefix).read(entry.key), entry.value);
}

// The cases cover an empty value, non-ASCII text in both value and key, an embedded zero, and a
// value of exactly kMaxCredentialValueBytes.
INSTANTIATE_TEST_SUITE_P(
    Values, CredentialStoreRoundTrip,
    testing::Values(Entry{"Ascii", "quillmark.token", "eyJhbGciOi.payload.sig"},
                    Entry{"Empty", "quillmark.axion_auth_base_url", ""},
                    Entry{"NonAscii", "quillmark.email", "zoë@exämple.org ✓ 録音 🎙"},
                    Entry{"NonAsciiKey", "quillmark.clé", "value"},
                    Entry{"ZeroByte", "quillmark.user_id", "a\0b"s},
                    Entry{"AtSizeLimit", "quillmark.refresh_token",
                          std::string(quillmark::plugins::kMaxCredentialValueBytes, 'r')}),
    [](const testing::TestParamInfo<Entry> &info) { return std::string(info.param.label); });

TEST_F(CredentialStoreTest, OverwriteReplacesAndRemoveDeletes) {
    EXPECT_EQ(store.read("quillmark.token"), std::nullopt);

    // The longer value goes first, so a shorter overwrite that kept leftover bytes would read back
    // wrong.
    store.write("quillmark.token", "first-and-longer");
    store.write("quillmark.token", "second");
    EXPECT_EQ(store.read("quillmark.token"), "second");

    store.remove("quillmark.token");
    EXPECT_EQ(store.read("quillmark.token"), std::nullopt);
    // Removing a key that is already gone is not an error.
    EXPECT_NO_THROW(store.remove("quillmark.token"));
}

TEST_F(CredentialStoreTest, RemoveAllRemovesOursAndLeavesOthersAlone) {
    store.write("quillmark.token", "t");
    store.write("quillmark.email", "e");
    store.write("quillmark.extra", "x");
    // One of another program, and one whose name shares our prefix up to the separator.
    foreign = {L"OtherProgram/quillmark.token",
               wide(prefix.substr(0, prefix.size() - 1) + "-sibling")};
    // The second target is the prefix with its trailing '/' replaced by -sibling, so removeAll
    // must match the whole prefix, separator included, to spare it.
    for (const auto &target : foreign)
        writeForeign(target, "theirs");

    store.removeAll();

    for (const char *key : {"quillmark.token", "quillmark.email", "quillmark.extra"}) {
        EXPECT_EQ(store.read(key), std::nullopt) << key;
    }
    for (const auto &target : foreign) {
        const auto credential = readRaw(target);
        ASSERT_NE(credential, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(credential->CredentialBlob),
                              credential->CredentialBlobSize),
                  "theirs");
    }
    EXPECT_NO_THROW(store.removeAll()); // nothing left: not an error
}

// A long access token fits: it is split over several credentials, each within the vault's
// limit, and a shorter value written later leaves none of the old parts behind.
TEST_F(CredentialStoreTest, ALongValueIsSplitOverSeveralCredentials) {
    const std::size_t limit = quillmark::plugins::kMaxCredentialValueBytes;
    std::string token;
    // Builds 2 * limit + 100 bytes cycling through a to z, which is enough to need the key's own
    // credential plus parts #1 and #2.
    for (std::size_t i = 0; token.size() < 2 * limit + 100; ++i)
        token += char('a' + i % 26);
    store.write("quillmark.token", token);
    EXPECT_EQ(store.read("quillmark.token"), token);
    for (const std::string name : {"quillmark.token", "quillmark.token#1", "quillmark.token#2"}) {
        const auto credential = readRaw(wide(prefix + name));
        ASSERT_NE(credential, nullptr) << name;
        EXPECT_LE(credential->CredentialBlobSize, limit) << name;
    }

    // A value of limit + 1 bytes takes two credentials, so part #2 of the longer value must be
    // deleted.
    const std::string shorter(limit + 1, 's');
    store.write("quillmark.token", shorter);
    EXPECT_EQ(store.read("quillmark.token"), shorter);
    EXPECT_EQ(readRaw(wide(prefix + "quillmark.token#2")), nullptr);
    // A value that fits in one credential leaves part #1 deleted too.
    store.write("quillmark.token", "short");
    EXPECT_EQ(store.read("quillmark.token"), "short");
    EXPECT_EQ(readRaw(wide(prefix + "quillmark.token#1")), nullptr);

    // Removing a split value deletes its parts as well as the key's own credential.
    store.write("quillmark.token", token);
    store.remove("quillmark.token");
    EXPECT_EQ(store.read("quillmark.token"), std::nullopt);
    EXPECT_EQ(readRaw(wide(prefix + "quillmark.token#1")), nullptr);
}

// A write cut off after its parts (the key's own credential still the old one) reads as a
// failure, never as a value made of two writes.
TEST_F(CredentialStoreTest, PartsOfAnotherWriteAreNotTakenForTheValue) {
    const std::size_t limit = quillmark::plugins::kMaxCredentialValueBytes;
    // A value of limit + 10 bytes gives the key's own credential plus one part, #1.
    store.write("quillmark.token", std::string(limit + 10, 'o'));
    const auto first = readRaw(wide(prefix + "quillmark.token"));
    ASSERT_NE(first, nullptr);
    const std::string oldFirstPart(reinterpret_cast<const char *>(first->CredentialBlob),
                                   first->CredentialBlobSize);
    // Keeps the old first credential's Comment too, so the restore below brings back exactly what
    // the first write stored there.
    const std::wstring oldLayout = first->Comment != nullptr ? first->Comment : L"";
    store.write("quillmark.token", std::string(limit + 10, 'n'));
    // Put the old layout back, as a write that stopped before its last step would leave it.
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    const std::wstring target = wide(prefix + "quillmark.token");
    credential.TargetName = const_cast<wchar_t *>(target.c_str());
    credential.CredentialBlobSize = static_cast<DWORD>(oldFirstPart.size());
    credential.CredentialBlob = reinterpret_cast<BYTE *>(const_cast<char *>(oldFirstPart.data()));
    credential.Comment = const_cast<wchar_t *>(oldLayout.c_str());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&credential, 0));
    // The old first credential now sits beside part #1 of the newer write, and read must reject
    // the mix.
    EXPECT_THROW(store.read("quillmark.token"), SecretStoreError);
}

TEST_F(CredentialStoreTest, AValueBeyondWhatTheStoreHoldsIsRefusedWithoutShowingIt) {
    std::string value;
    const std::size_t most =
        quillmark::plugins::kMaxCredentialParts * quillmark::plugins::kMaxCredentialValueBytes;
    // Appends "SECRET-" until the value is larger than kMaxCredentialParts *
    // kMaxCredentialValueBytes bytes.
    while (value.size() <= most)
        value += "SECRET-";
    try {
        store.write("quillmark.token", value);
        FAIL() << "oversized value was accepted";
    } catch (const SecretStoreError &error) {
        const std::string message = error.what();
        // The message must give the value's size and the limit, but none of the value's bytes.
        EXPECT_NE(message.find(std::to_string(value.size()) + " bytes"), std::string::npos)
            << message;
        EXPECT_NE(message.find(std::to_string(most)), std::string::npos) << message;
        EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    }
    // The refused write stored nothing.
    EXPECT_EQ(store.read("quillmark.token"), std::nullopt);
}

TEST_F(CredentialStoreTest, RefusesKeysThatCannotBeStoredFaithfully) {
    // Each key is refused alike for write, read and remove: the empty key, one with a '*', one
    // with an embedded zero, one with an invalid UTF-8 byte, and one in the form of a part
    // credential's name.
    for (const std::string &key :
         {""s, "quillmark.*"s, "quillmark\0token"s, "quillmark.\xff"s, "quillmark.token#1"s,
          // An encoded surrogate, an overlong '.': each would name some other key's credential.
          "quillmark.\xed\xa0\x80"s, "quillmark\xc0\xaetoken"s}) {
        EXPECT_THROW(store.write(key, "v"), SecretStoreError) << testing::PrintToString(key);
        EXPECT_THROW(store.read(key), SecretStoreError) << testing::PrintToString(key);
        EXPECT_THROW(store.remove(key), SecretStoreError) << testing::PrintToString(key);
    }
    // The NUL case must not have landed under the truncated name either.
    EXPECT_EQ(store.read("quillmark"), std::nullopt);
}

} // namespace
