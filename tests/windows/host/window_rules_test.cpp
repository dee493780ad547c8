#include <gtest/gtest.h>

#include "host/windows/window_rules.h"

using namespace quillmark::host::windows;

namespace {

// The test's wine prefix is its own; the value is put back as it was anyway.
class ThemeValue : public ::testing::Test {
protected:
    void SetUp() override { saved_ = readAppsUseLightTheme(); }
    void TearDown() override {
        if (saved_) setDword(*saved_);
        else remove();
    }
    static void setDword(DWORD value) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalizeKey, kAppsUseLightTheme,
                                  REG_DWORD, &value, sizeof value),
                  ERROR_SUCCESS);
    }
    static void remove() {
        const LSTATUS status =
            RegDeleteKeyValueW(HKEY_CURRENT_USER, kPersonalizeKey, kAppsUseLightTheme);
        ASSERT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND);
    }

private:
    std::optional<DWORD> saved_;
};

TEST_F(ThemeValue, DecidesTheTitleBarFromTheRegistry) {
    setDword(0);
    EXPECT_EQ(darkTitleBarFor(readAppsUseLightTheme()), true);
    setDword(1);
    EXPECT_EQ(darkTitleBarFor(readAppsUseLightTheme()), false);
    setDword(2);
    EXPECT_EQ(darkTitleBarFor(readAppsUseLightTheme()), false);
    // A value of another type is as good as none: the title bar stays as it is.
    const wchar_t text[] = L"0";
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalizeKey, kAppsUseLightTheme, REG_SZ,
                              text, sizeof text),
              ERROR_SUCCESS);
    EXPECT_EQ(readAppsUseLightTheme(), std::nullopt);
    EXPECT_EQ(darkTitleBarFor(readAppsUseLightTheme()), std::nullopt);
    remove();
    EXPECT_EQ(darkTitleBarFor(readAppsUseLightTheme()), std::nullopt);
}

} // namespace
