// The Linux stand-in of GetSystemPowerStatus, read from a power-supply folder made by the test.

#include "platform/power.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>
#include <gtest/gtest.h>

#include "../support/scoped_env.hpp"
#include "../support/scratch.hpp"

namespace velq::platform {
namespace {

namespace fs = std::filesystem;

using Supply = std::map<std::string, std::string>;  // attribute file -> content

// Builds a folder shaped like the kernel's power-supply class, with one subfolder for each supply
// and one file for each attribute, and points the reader at it through the environment.
class PowerSupplyDir : public ::testing::Test {
protected:
    // Clears the folder first, since the table test calls this for case after case and a leftover
    // BAT1 would change the next average. An empty map still leaves an existing, empty folder,
    // which means no supplies and is not an error.
    void make(const std::map<std::string, Supply>& supplies) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const auto& [name, attributes] : supplies) {
            fs::create_directories(dir_ / name);
            // The newline matches how sysfs attributes end, so the reader has to cope with it
            // after words and numbers alike.
            for (const auto& [file, content] : attributes) std::ofstream(dir_ / name / file) << content << "\n";
        }
    }
    test::ScratchDir scratch_;
    // Not there until a test makes it.
    fs::path dir_ = scratch_ / "supply";
    // Comes last because it needs dir_, which in turn needs scratch_; initialization follows this
    // order.
    test::ScopedEnv env_{"VELQUARRINE_POWER_SUPPLY_DIR", dir_.string()};
};

TEST_F(PowerSupplyDir, SuppliesReadInWindowsTerms) {
    struct Case {
        const char* name;
        std::map<std::string, Supply> supplies;
        // Expected values use the Windows encoding: ac is 1 on mains, 0 on battery and 255 when
        // unknown. The flag adds 1 for high, 2 for low, 4 for critical and 8 for charging, with
        // 128 for no battery and 255 for unknown. So 80% while charging is 1 + 8 = 9, and 4% is 2
        // + 4 = 6. Batteries at 90 and 50 average to 70, and one of them charging is enough to set
        // the 8.
        int ac, flag, percent;
    };
    const Supply mains_on{{"type", "Mains"}, {"online", "1"}};
    const Supply mains_off{{"type", "Mains"}, {"online", "0"}};
    const Case cases[] = {
        {"desktop without supplies", {}, 1, 128, 255},
        {"desktop with mains only", {{"AC", mains_on}}, 1, 128, 255},
        {"charging",
         {{"AC", mains_on}, {"BAT0", {{"type", "Battery"}, {"capacity", "80"}, {"status", "Charging"}}}},
         1,
         9,
         80},
        {"full",
         {{"AC", mains_on}, {"BAT0", {{"type", "Battery"}, {"capacity", "100"}, {"status", "Full"}}}},
         1,
         1,
         100},
        {"on battery, low",
         {{"AC", mains_off}, {"BAT0", {{"type", "Battery"}, {"capacity", "20"}, {"status", "Discharging"}}}},
         0,
         2,
         20},
        {"critical",
         {{"AC", mains_off}, {"BAT0", {{"type", "Battery"}, {"capacity", "4"}, {"status", "Discharging"}}}},
         0,
         6,
         4},
        {"battery without a mains entry",
         {{"BAT0", {{"type", "Battery"}, {"capacity", "50"}, {"status", "Discharging"}}}},
         0,
         0,
         50},
        {"two batteries averaged",
         {{"AC", mains_on},
          {"BAT0", {{"type", "Battery"}, {"capacity", "90"}, {"status", "Full"}}},
          {"BAT1", {{"type", "Battery"}, {"capacity", "50"}, {"status", "Charging"}}}},
         1,
         9,
         70},
        {"a mouse battery is not the system's",
         {{"AC", mains_on}, {"hid-mouse", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "10"}}}},
         1,
         128,
         255},
        {"battery slot empty", {{"AC", mains_on}, {"BAT0", {{"type", "Battery"}, {"present", "0"}}}}, 1, 128, 255},
        {"battery unreadable", {{"BAT0", {{"type", "Battery"}, {"status", "Unknown"}}}}, 255, 255, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.supplies);
        auto raw = read_system_power_status();
        // Stops the whole test when a reading fails, because raw is dereferenced next; a wrong
        // value only marks its case and the loop goes on.
        ASSERT_TRUE(raw) << raw.error();
        EXPECT_EQ(raw->ac_line_status, c.ac);
        EXPECT_EQ(raw->battery_flag, c.flag);
        EXPECT_EQ(raw->battery_life_percent, c.percent);
    }
}

// make() is deliberately not called, so the folder is absent, unlike the empty one in the table,
// and the reader must report the system's error text.
TEST_F(PowerSupplyDir, MissingFolderIsAnOsError) {
    auto raw = read_system_power_status();
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velq::platform
