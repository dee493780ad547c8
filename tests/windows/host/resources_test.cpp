/*
 * Loads the probe executable, which carries the same compiled resources as the host, as a data
 * file and checks its version numbers and strings, its icon group and its manifest. It then checks
 * that openUrl reports failure for input nothing can open, and that a probe in the restart role
 * starts the probe executable again with the pending link. ProbeResources maps the probe in SetUp
 * and frees it in TearDown, and resource() copies one resource's bytes out for a test to inspect.
 * The restart test reads back what the echo wrote to a temporary file once the named event is set.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/windows/command_line.h"
#include "host/windows/shell.h"
#include "probe_process.h"

using namespace quillmark::host::windows;

namespace {

// The probe carries the executable's resources, compiled by windres like the host's.
class ProbeResources : public ::testing::Test {
protected:
    void SetUp() override {
        // The two flags map only the resource sections, so none of the probe's code runs and its
        // imports are not resolved.
        module_ = LoadLibraryExW(probePath().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override {
        // SetUp may have failed its assertion, which leaves module_ null.
        if (module_ != nullptr) FreeLibrary(module_);
    }
    std::string resource(const wchar_t *type, int id) const {
        HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
        // A missing resource comes back as an empty string, so callers check the size before they
        // index into it.
        if (found == nullptr) return {};
        HGLOBAL loaded = LoadResource(module_, found);
        const auto *bytes = static_cast<const char *>(LockResource(loaded));
        // The bytes are copied with the size from SizeofResource, because resource data is not
        // zero-terminated and may hold zeros.
        return bytes != nullptr ? std::string(bytes, SizeofResource(module_, found)) : std::string();
    }
    HMODULE module_ = nullptr;
};

TEST_F(ProbeResources, CarriesTheVersion) {
    const std::wstring path = probePath();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::string info(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
    // Example: version 1.2.3 with build 4 gives high 0x00010002 and low 0x00030004, which is how
    // the fixed info packs its MS and LS words.
    const DWORD high = (QUILLMARK_VERSION_MAJOR << 16) | QUILLMARK_VERSION_MINOR;
    const DWORD low = (QUILLMARK_VERSION_PATCH << 16) | QUILLMARK_BUILD;
    EXPECT_EQ(fixed->dwFileVersionMS, high);
    EXPECT_EQ(fixed->dwFileVersionLS, low);
    EXPECT_EQ(fixed->dwProductVersionMS, high);
    EXPECT_EQ(fixed->dwProductVersionLS, low);

    // Missing strings and strings that cannot be converted come back as distinct markers, so a
    // failure shows which of the two it was.
    const auto text = [&](const wchar_t *name) {
        wchar_t *value = nullptr;
        UINT units = 0;
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
        if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void **>(&value), &units) ||
            units == 0)
            return std::string("<none>");
        return toUtf8(std::wstring(value)).value_or("<bad>");
    };
    EXPECT_EQ(text(L"FileVersion"), QUILLMARK_VERSION_TEXT);
    EXPECT_EQ(text(L"ProductVersion"), QUILLMARK_VERSION_TEXT);
    EXPECT_EQ(text(L"ProductName"), "Quillmark Recorder");
    EXPECT_EQ(text(L"CompanyName"), "Quillmark");
    EXPECT_EQ(text(L"OriginalFilename"), "quillmark_recorder.exe");
}

TEST_F(ProbeResources, CarriesTheIconAndTheManifest) {
    const std::string icons = resource(MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, 101);
    // Six bytes cover the three 16-bit header fields, and byte 4 is the low byte of idCount.
    ASSERT_GE(icons.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(icons[4]), 9); // idCount: nine sizes

    const std::string manifest = resource(MAKEINTRESOURCEW(24) /* RT_MANIFEST */, 1);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(manifest.find(">PerMonitorV2<"), std::string::npos);
    EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
}

TEST(Shell, ReportsWhatNothingOpensAsFailure) {
    const ComApartment apartment;
    EXPECT_FALSE(openUrl(""));
    EXPECT_FALSE(openUrl("https://example.com/\xC0\xAF")); // not UTF-8: never reaches the shell
    EXPECT_FALSE(openUrl("C:\\quillmark-test-no-such-folder\\no-such-file.qmnothing"));
    EXPECT_FALSE(openUrl("quillmark-no-handler-scheme://x"));
}

TEST(Shell, RestartStartsThisExecutableWithThePendingLink) {
    TemporaryFile echoed;
    NamedEvent done{uniqueName(L"QuillmarkProbeEcho")};
    // A space, quotes, a backslash, an ampersand and a two-byte UTF-8 character all have to
    // survive the command line of the restarted process.
    const std::string link = "quillmark-recorder://auth/callback?code=a \"b\"\\&state=\xC3\xBC";
    {
        Probe restarting({{L"QM_PROBE_ROLE", L"restart"},
                          {L"QM_PROBE_LINK", toUtf16(link).value()},
                          {L"QM_PROBE_OUT", echoed.path()},
                          {L"QM_PROBE_READY", done.name()}},
                         {});
        ASSERT_TRUE(restarting.started());
        EXPECT_EQ(restarting.wait(), 0);
        EXPECT_EQ(WaitForSingleObject(done.handle(), 15000), WAIT_OBJECT_0);
    }
    // The echo writes its module path and its arguments, each ending in a zero byte.
    std::vector<std::string> fields;
    const std::string out = echoed.read();
    // Each field ends at a zero byte, and any bytes after the last zero are dropped.
    for (std::size_t begin = 0, end; (end = out.find('\0', begin)) != std::string::npos; begin = end + 1)
        fields.push_back(out.substr(begin, end - begin));
    ASSERT_EQ(fields.size(), 2u) << out;
    EXPECT_EQ(fields[0], toUtf8(probePath()).value());
    EXPECT_EQ(fields[1], link);
}

} // namespace
