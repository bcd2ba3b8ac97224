#include "proxy_mode/groups.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/files.hpp"
#include "subscription/core_config.hpp"
#include "subscription/file_io.hpp"
#include "support.hpp"

namespace velq::proxy_mode {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Files;
using testing::StampClock;
using testing::ScratchDir;
using testing::write_file;
using testing::write_settings;
using Json = nlohmann::json;

struct ParseCase {
    const char* name;
    const char* text;
    std::vector<ConfigGroup> groups;  // expected when `error` is empty
    const char* error = "";           // expected start of the error text
};

TEST(ProfileGroups, ReadsGroupsOrFailsAsAWhole) {
    const ParseCase cases[] = {
        {"no proxy-groups key", "mode: rule\nproxies: []\n", {}},
        {"empty list", "proxy-groups: []\n", {}},
        {"key without a value", "proxy-groups:\nrules: []\n", {}},
        {"document start marker only", "---\n", {}},
        {"empty file", "", {}, "no YAML document"},
        {"comments only", "# nothing\n\n", {}, "no YAML document"},
        {"file order, other keys ignored",
         "proxy-groups:\n"
         "  - {name: Main, type: select, proxies: [a, b], url: x, interval: 300}\n"
         "  - {name: Auto, type: url-test, use: [p]}\n",
         {{"Main", "select", {"a", "b"}}, {"Auto", "url-test", {}}}},
        {"select without proxies", "proxy-groups:\n  - name: P\n    type: select\n", {{"P", "select", {}}}},
        {"proxies without a value",
         "proxy-groups:\n  - name: P\n    type: select\n    proxies:\n",
         {{"P", "select", {}}}},
        {"scalars taken as their text",
         "proxy-groups:\n  - {name: 123, type: select, proxies: [1.50, true, x]}\n",
         {{"123", "select", {"1.50", "true", "x"}}}},
        {"missing type",
         "proxy-groups:\n  - {name: Main, proxies: [a]}\n",
         {},
         "proxy-groups[0]: missing field `type`"},
        {"missing name", "proxy-groups:\n  - {type: select}\n", {}, "proxy-groups[0]: missing field `name`"},
        {"null word for proxies",
         "proxy-groups:\n  - {name: M, type: select, proxies: ~}\n",
         {},
         "proxy-groups[0].proxies: invalid type: null"},
        {"null word spelled out",
         "proxy-groups:\n  - name: M\n    type: select\n    proxies: null\n",
         {},
         "proxy-groups[0].proxies: invalid type: null"},
        {"proxies not a list",
         "proxy-groups:\n  - {name: M, type: select, proxies: a}\n",
         {},
         "proxy-groups[0].proxies: invalid type: a string"},
        {"member not a text",
         "proxy-groups:\n  - {name: M, type: select, proxies: [[a]]}\n",
         {},
         "proxy-groups[0].proxies[0]: invalid type: a sequence"},
        {"null word for proxy-groups", "proxy-groups: null\n", {}, "proxy-groups: invalid type: null"},
        {"proxy-groups not a list", "proxy-groups: {a: 1}\n", {}, "proxy-groups: invalid type: a mapping"},
        {"root not a mapping", "- a\n- b\n", {}, "invalid type: a sequence"},
        {"key repeated inside a group", "proxy-groups:\n  - {name: A, type: select, name: B}\n", {}, "line "},
        {"two documents", "proxy-groups: []\n---\nproxy-groups: []\n", {}, "more than one YAML document"},
        {"invalid YAML", "proxy-groups: [a\n", {}, "line "},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_proxy_config(c.text);
        if (*c.error == '\0') {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, c.groups);
        } else {
            ASSERT_FALSE(read);
            EXPECT_THAT(read.error(), StartsWith(c.error));
        }
    }
}

TEST(ProfileGroups, ActiveProfileFallsBackToTheCoreConfigurationSilently) {
    ScratchDir dir;
    const auto config = dir / "clash-configs" / "config.yaml";
    write_file(config, "proxy-groups:\n  - {name: FromConfig, type: select}\n");
    const auto profile = dir / "profiles" / "mine.yaml";
    write_file(profile, "proxy-groups:\n  - {name: FromProfile, type: select}\n");
    StampClock stamps(Files::settled);
    ProfileReader profiles(stamps.clock());

    struct Case {
        const char* name;
        Json current_profile;
        const char* group;
    };
    const Case cases[] = {
        {"existing file", profile.string(), "FromProfile"},
        {"a directory", (dir / "profiles").string(), "FromConfig"},
        {"a missing file", (dir / "profiles" / "gone.yaml").string(), "FromConfig"},
        {"a number", 7, "FromConfig"},
        {"absent", nullptr, "FromConfig"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json settings = Json::object();
        if (!c.current_profile.is_null()) settings["currentProfile"] = c.current_profile;
        write_settings(dir.path(), settings);
        auto groups = read_profile_groups(profiles, dir.path(), config);
        ASSERT_TRUE(groups) << groups.error();
        ASSERT_EQ(groups->size(), 1u);
        EXPECT_EQ(groups->front().name, c.group);
    }
}

TEST(ProfileGroups, ReadAndParseFailuresCarryTheirPrefix) {
    ScratchDir dir;
    StampClock stamps(Files::settled);
    ProfileReader profiles(stamps.clock());
    auto missing = read_profile_groups(profiles, dir.path(), dir / "none.yaml");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), StartsWith("read proxy config: "));
    EXPECT_THAT(missing.error(), HasSubstr("os error"));

    write_file(dir / "latin1.yaml", "proxy-groups: [{name: \xE9, type: select}]\n");
    auto not_utf8 = read_profile_groups(profiles, dir.path(), dir / "latin1.yaml");
    ASSERT_FALSE(not_utf8);
    EXPECT_THAT(not_utf8.error(), StartsWith("read proxy config: "));

    write_file(dir / "empty.yaml", "");
    auto empty = read_profile_groups(profiles, dir.path(), dir / "empty.yaml");
    ASSERT_FALSE(empty);
    EXPECT_THAT(empty.error(), StartsWith("parse proxy config: "));
}

// The reading of a file taken afresh, with nothing kept: the file's groups as
// read_profile_groups gave them and subscription::config_has_nodes' answer.
ProfileReading fresh_reading(const std::filesystem::path& path) {
    ProfileReading reading;
    reading.has_nodes = subscription::config_has_nodes(path);
    auto text = subscription::file_io::read_utf8(path);
    if (!text) {
        reading.groups = std::unexpected("read proxy config: " + text.error());
        return reading;
    }
    auto groups = read_proxy_config(*text);
    reading.groups = groups ? std::move(groups) : std::unexpected("parse proxy config: " + groups.error());
    return reading;
}

// Each profile replaces the last through a staging file and a rename, as the program writes it,
// padded to one size and given one modification time: only the file's identity tells them
// apart. Each is read as a fresh read would read it, and then kept until the next change.
TEST(ProfileReading, KeptUntilTheFileChangesAndEqualToAFreshRead) {
    ScratchDir dir;
    const auto path = dir / "config.yaml";
    // Every file written here reads as settled, however soon it is read.
    StampClock stamps(Files::settled);
    ProfileReader profiles(stamps.clock());
    struct Case {
        const char* name;
        std::string text;
        bool in_place = false;  // written over the file itself, not renamed over it
    };
    const Case cases[] = {
        {"groups and nodes",
         "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 9}\nproxy-groups:\n"
         "  - {name: Main, type: select, proxies: [a, DIRECT]}\n  - {name: Auto, type: url-test, proxies: [a]}\n"},
        {"the groups reordered",
         "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 9}\nproxy-groups:\n"
         "  - {name: Auto, type: url-test, proxies: [a]}\n  - {name: Main, type: select, proxies: [a, DIRECT]}\n"},
        {"nodes from a provider only",
         "proxy-providers:\n  p: {type: file, path: ./p.yaml}\nproxy-groups:\n  - {name: Main, type: select, use: [p]}\n"},
        {"direct only", "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n"},
        {"proxies without a value", "proxy-groups:\n  - name: P\n    type: select\n    proxies:\n"},
        {"proxies written as null", "proxy-groups:\n  - name: P\n    type: select\n    proxies: ~\n"},
        {"proxy-groups written as null", "proxies: [{name: a, type: http, server: b, port: 1}]\nproxy-groups: null\n"},
        {"a group without type", "proxy-groups:\n  - {name: Main, proxies: [a]}\n"},
        {"the root written as null", "~\n"},
        {"the document start marker only", "---\n"},
        {"comments only", "# nothing\n"},
        {"two documents", "proxies: [{name: a, type: http, server: b, port: 1}]\n---\nproxy-groups: []\n"},
        {"invalid YAML", "proxy-groups: [a\n"},
        {"not UTF-8", "proxy-groups: [{name: \xE9, type: select}]\n"},
        {"edited in place", "proxy-groups:\n  - {name: Edited, type: select, proxies: [x]}\n", true},
        {"renamed over again", "proxy-groups:\n  - {name: Renamed, type: select, proxies: [y]}\n"},
    };
    constexpr std::size_t kSize = 256;
    const auto age = std::filesystem::file_time_type::clock::now() - std::chrono::hours(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = c.text;
        ASSERT_LT(bytes.size() + 2, kSize);
        bytes += "#" + std::string(kSize - bytes.size() - 2, '.') + "\n";
        if (c.in_place) {
            // Only the change time tells this one apart: let one of its ticks pass.
            testing::wait_for_the_change_clock_to_pass(path);
            write_file(path, bytes);
            std::filesystem::last_write_time(path, age);
        } else {
            ASSERT_TRUE(files::replace_file(path, bytes, "save.tmp", age).has_value());
        }
        ASSERT_EQ(std::filesystem::file_size(path), kSize);
        ASSERT_EQ(std::filesystem::last_write_time(path), age);

        const auto reading = profiles.read(path);
        const ProfileReading fresh = fresh_reading(path);
        EXPECT_EQ(reading->groups, fresh.groups);
        EXPECT_EQ(reading->has_nodes, fresh.has_nodes);
        // Unchanged, the file is not read again.
        EXPECT_EQ(profiles.read(path), reading);
    }

    // Gone, the file's reading goes with it; back, it is read again.
    const auto kept = profiles.read(path);
    std::filesystem::remove(path);
    const auto gone = profiles.read(path);
    ASSERT_FALSE(gone->groups);
    EXPECT_THAT(gone->groups.error(), StartsWith("read proxy config: "));
    EXPECT_FALSE(gone->has_nodes);
    ASSERT_TRUE(files::replace_file(path, "proxies: [{name: a, type: http, server: b, port: 1}]\n", "save.tmp", age)
                    .has_value());
    const auto back = profiles.read(path);
    ASSERT_TRUE(back->groups) << back->groups.error();
    EXPECT_TRUE(back->groups->empty());
    EXPECT_TRUE(back->has_nodes);
    EXPECT_NE(back, kept);
}

// A file just written is read afresh on every call, each reading equal to a fresh read; once it
// has been still for longer than its stamps' granularity, by the reader's clock, its reading is
// kept. Readers keep apart: one whose clock finds the file settled keeps it at once.
TEST(ProfileReading, AJustWrittenFileIsReadAfreshUntilItSettles) {
    ScratchDir dir;
    const auto path = dir / "config.yaml";
    StampClock stamps(Files::just_written);
    ProfileReader profiles(stamps.clock());
    write_file(path, "proxies: [{name: a, type: http, server: b, port: 1}]\nproxy-groups: []\n");
    const ProfileReading fresh = fresh_reading(path);

    const auto first = profiles.read(path);
    const auto second = profiles.read(path);
    EXPECT_NE(first, second);
    for (const auto& reading : {first, second}) {
        EXPECT_EQ(reading->groups, fresh.groups);
        EXPECT_EQ(reading->has_nodes, fresh.has_nodes);
    }

    StampClock later(Files::settled);
    ProfileReader other(later.clock());
    const auto kept_by_other = other.read(path);
    EXPECT_EQ(other.read(path), kept_by_other);
    EXPECT_NE(profiles.read(path), kept_by_other);

    stamps.settle();
    const auto settled = profiles.read(path);
    EXPECT_NE(settled, kept_by_other);
    EXPECT_EQ(settled->groups, fresh.groups);
    EXPECT_EQ(profiles.read(path), settled);
}

// A profile of about `size` bytes: a group every 32 KiB, named after `tag`, with comment lines
// between them. Texts made with tags of one length have one length and differ only in the
// names, all along, so that a reading torn anywhere shows.
std::string padded_profile(std::string_view tag, std::size_t size) {
    std::string comments;
    for (int i = 0; i < 512; ++i) comments += "#" + std::string(62, '.') + "\n";
    std::string text = "proxy-groups:\n";
    for (int i = 0; text.size() < size; ++i) {
        text += fmt::format("  - {{name: G{:03}-{}, type: select, proxies: [DIRECT]}}\n", i, tag);
        text += comments;
    }
    return text;
}

// An editor or a sync tool saving the profile over itself with the same length: a reading taken
// while it writes may mix the old text and the new under the new text's final stamp (the stamp
// moves as a write starts), and such a reading must not be what the next call gets. The writer
// rewrites the file in place, one text then the other, each in one write; a reading is taken as
// soon as each write has moved the stamp, when the reader's clock has the file just written
// however long the machine took to get there. They stop at the first reading that mixes both
// texts.
TEST(ProfileReading, AReadingTornByAWriteInPlaceIsNotKept) {
    ScratchDir dir;
    const auto path = dir / "config.yaml";
    constexpr std::size_t kSize = 8 << 20;
    const std::string texts[] = {padded_profile("Alpha", kSize), padded_profile("Bravo", kSize)};
    ASSERT_EQ(texts[0].size(), texts[1].size());
    std::vector<ConfigGroup> whole[2];
    for (int i = 0; i < 2; ++i) {
        auto groups = read_proxy_config(texts[i]);
        ASSERT_TRUE(groups) << groups.error();
        ASSERT_FALSE(groups->empty());
        whole[i] = std::move(*groups);
    }
    StampClock stamps(Files::just_written);
    ProfileReader profiles(stamps.clock());
    write_file(path, texts[0]);

    std::mutex mutex;
    std::condition_variable turn;
    std::atomic<int> started = 0;  // the round whose write is about to begin
    int read = 0;                  // the round whose reading is taken
    bool stop = false;
    std::thread writer([&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        for (int round = 1; fd >= 0; ++round) {
            {
                std::unique_lock lock(mutex);
                turn.wait(lock, [&] { return stop || read == round - 1; });
                if (stop) break;
            }
            started = round;
            const std::string& text = texts[round % 2];
            if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) break;
        }
        if (fd >= 0) ::close(fd);
    });

    // Waits, without sleeping, until `ready` holds; false after a while.
    const auto spin_until = [](const auto& ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
        }
        return true;
    };
    constexpr int kRounds = 100;
    int torn = 0;
    files::FileStamp stamp = files::stamp_of(path).value();
    const auto stamp_moved = [&] {
        auto now = files::stamp_of(path);
        if (!now || *now == stamp) return false;
        stamp = *now;
        return true;
    };
    int round = 1;
    for (; round <= kRounds && torn == 0; ++round) {
        if (!spin_until([&] { return started == round; }) || !spin_until(stamp_moved)) break;
        const auto reading = profiles.read(path);
        if (!reading->groups || (*reading->groups != whole[0] && *reading->groups != whole[1])) ++torn;
        {
            std::lock_guard lock(mutex);
            read = round;
            stop = torn > 0 || round == kRounds;
        }
        turn.notify_all();
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    turn.notify_all();
    writer.join();

    const ProfileReading fresh = fresh_reading(path);
    ASSERT_TRUE(fresh.groups) << fresh.groups.error();
    EXPECT_TRUE(profiles.read(path)->groups == fresh.groups)
        << torn << " torn reading(s) in " << round - 1 << " rounds";
    // Once the file has been still for a moment, its reading is kept again.
    stamps.settle();
    const auto settled = profiles.read(path);
    EXPECT_TRUE(settled->groups == fresh.groups);
    EXPECT_EQ(profiles.read(path), settled);
}

TEST(NodeRules, ConcreteNodeRules) {
    struct Case {
        const char* name;
        Json entry;
        bool node;
    };
    const Case cases[] = {
        {"DIRECT", {{"type", "Http"}}, false},
        {"REJECT-DROP", Json::object(), false},
        {"COMPATIBLE", {{"type", "Vmess"}}, false},
        {"direct", {{"type", "Direct"}}, false},
        {"direct", {{"type", "Shadowsocks"}}, true},
        {"auto", {{"type", "URLTest"}}, false},
        {"auto", {{"type", "url-test"}}, true},
        {"lb", {{"type", "LoadBalance"}}, false},
        {"g", {{"type", "Selector"}, {"all", Json::array({"a"})}}, false},
        {"empty group", {{"type", "Http"}, {"all", Json::array()}}, false},
        {"all not an array", {{"type", "Http"}, {"all", "a"}}, true},
        {"no type, no all", Json::object(), true},
        {"empty type", {{"type", ""}}, true},
        {"type not a text", {{"type", 3}}, true},
        {"n", {{"type", "Socks5"}}, true},
        {"not an object", "Http", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.entry.dump());
        EXPECT_EQ(is_concrete_node(c.name, c.entry), c.node);
    }
}

TEST(NodeRules, MembersKeepOrderAndRepeatsAndEntriesGetTheirName) {
    const Json map = {
        {"a", {{"type", "Http"}}},
        {"b", {{"type", "Socks5"}, {"name", "b"}}},
        {"G", {{"type", "Selector"}, {"all", {"b", "a", "DIRECT", "gone", 5, "b", "Sub"}}}},
        {"Sub", {{"type", "URLTest"}, {"all", Json::array({"a"})}}},
        {"DIRECT", {{"type", "Direct"}}},
    };
    const auto members = concrete_members(map["G"], map);
    EXPECT_EQ(members, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_TRUE(concrete_members(map["a"], map).empty());

    const auto entries = collect_node_entries(members, map);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], Json({{"type", "Socks5"}, {"name", "b"}}));
    EXPECT_EQ(entries[1], Json({{"type", "Http"}, {"name", "a"}}));

    const std::vector<Json> mixed = {{{"name", "x"}}, {{"name", 3}}, Json::object(), {{"name", "y"}}};
    EXPECT_EQ(collect_proxy_names(mixed), (std::set<std::string>{"x", "y"}));
}

TEST(SavedMode, OnlyExactNamesOrTheOneKeyFormCount) {
    struct Case {
        const char* name;
        Json value;  // discarded: no key
        records::ProxyMode mode;
    };
    const Case cases[] = {
        {"absent", Json::value_t::discarded, records::ProxyMode::Smart},
        {"global", "global", records::ProxyMode::Global},
        {"advanced", "advanced", records::ProxyMode::Advanced},
        {"capital G", "Global", records::ProxyMode::Smart},
        {"number", 1, records::ProxyMode::Smart},
        {"null", nullptr, records::ProxyMode::Smart},
        {"one-key form", {{"global", nullptr}}, records::ProxyMode::Global},
        {"one-key form with a value", {{"global", 1}}, records::ProxyMode::Smart},
    };
    ScratchDir dir;
    EXPECT_EQ(load_saved_proxy_mode(dir.path()), records::ProxyMode::Smart) << "no settings file";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json settings = {{"homeProxy", "x"}};
        if (!c.value.is_discarded()) settings["proxyMode"] = c.value;
        write_settings(dir.path(), settings);
        EXPECT_EQ(load_saved_proxy_mode(dir.path()), c.mode);
    }
    write_file(dir / "mirvek-configs" / "configs.json", "{not json");
    EXPECT_EQ(load_saved_proxy_mode(dir.path()), records::ProxyMode::Smart);
}

}  // namespace
}  // namespace velq::proxy_mode
