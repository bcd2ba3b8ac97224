// The data folder: the known folder RoamingAppData joined with the application's identifier,
// for user profiles whose names lie outside the ANSI code page; and the override variable read
// from the process's own (wide) environment.
#include "framework/qt/paths.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace velq::wintest {
namespace {

const std::wstring kUserShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

TEST(WindowsDataFolder, RoamingAppDataOfNonAsciiProfilesJoinedWithTheIdentifier) {
    ScopedEnv no_override(L"VELQUARRINE_DATA_DIR", std::nullopt);
    ScopedRegValue restore(HKEY_CURRENT_USER, kUserShellFolders, L"AppData");
    for (const char* profile : {"C:\\Users\\Дмитрий", "C:\\Users\\王小明", "C:\\Users\\Zoë 😀"}) {
        SCOPED_TRACE(profile);
        const fs::path roaming = utf8_path(std::string(profile) + "\\AppData\\Roaming");
        write_reg_text(HKEY_CURRENT_USER, kUserShellFolders, L"AppData", roaming.wstring(), REG_EXPAND_SZ);
        auto dir = shell::resolve_data_dir("velquarrine", shell::process_env());
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(dir->wstring(), (roaming / L"velquarrine").wstring());
        auto config = shell::resolve_config_home(shell::process_env());
        ASSERT_TRUE(config) << config.error();
        EXPECT_EQ(config->wstring(), roaming.wstring());
    }
}

TEST(WindowsDataFolder, OverrideVariableIsReadFromTheWideEnvironment) {
    const std::wstring folder = L"C:\\Users\\Дмитрий\\数据";
    ScopedEnv data(L"VELQUARRINE_DATA_DIR", folder);
    auto dir = shell::resolve_data_dir("velquarrine", shell::process_env());
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->wstring(), folder);
}

}  // namespace
}  // namespace velq::wintest
