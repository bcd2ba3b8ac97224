// Autostart through the per-user Run key: enabled, checked, disabled, and the stored command
// line splits back into the program and its arguments.
#include "framework/qt/autostart.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

#include <shellapi.h>

namespace velq::wintest {
namespace {

const std::wstring kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

TEST(WindowsAutostart, RunKeyEntryRoundTripsProgramAndArguments) {
    const std::string name = "Velquarrine тест";
    // The spaces in the path matter: unquoted, the command line would split at "C:\Program" and
    // the first element would no longer equal the whole path.
    const fs::path exe = utf8_path("C:\\Program Files\\Велкваррин 应用\\velquarrine.exe");
    // Each argument strains a different splitting rule: none, a space, embedded quotes, and a
    // final backslash, which would escape a closing quote placed right after it unless doubled.
    const std::vector<std::string> args = {"--autostart", "Дмитрий arg", "with \"quote\"", "ends\\"};
    shell::Autostart autostart(name, exe, args, {});
    ScopedRegValue restore(HKEY_CURRENT_USER, kRunKey, widen(name));

    // Start from a known state, so an entry left under this name cannot make the later checks pass
    // by itself.
    ASSERT_TRUE(autostart.disable());
    EXPECT_EQ(autostart.is_enabled(), false);
    auto enabled = autostart.enable();
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_EQ(autostart.is_enabled(), true);

    auto stored = read_reg(HKEY_CURRENT_USER, kRunKey, widen(name));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(stored->text, widen(autostart.command_line()));
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(stored->text.c_str(), &count);
    ASSERT_NE(argv, nullptr);
    // The strings live in the single block CommandLineToArgvW allocated, so they are copied before
    // LocalFree releases it.
    std::vector<std::wstring> split(argv, argv + count);
    LocalFree(argv);
    std::vector<std::wstring> expected = {exe.wstring()};
    for (const auto& a : args) expected.push_back(widen(a));
    EXPECT_EQ(split, expected);

    ASSERT_TRUE(autostart.disable());
    EXPECT_EQ(autostart.is_enabled(), false);
    EXPECT_FALSE(read_reg(HKEY_CURRENT_USER, kRunKey, widen(name)));
    EXPECT_TRUE(autostart.disable()) << "disabling what is not there is no error";
}

}  // namespace
}  // namespace velq::wintest
