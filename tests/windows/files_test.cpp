// framework/files on Windows: names outside ASCII, exact bytes, atomic replace, stamps, listing,
// and a replace refused while another handle holds the file.
#include "framework/files.hpp"

// Before anything that may bring <windows.h>: the clock brings Asio.
#include "framework/runtime/clock.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace velq::wintest {
namespace {

// Folder and file names in Cyrillic, CJK and emoji (the emoji lies outside the BMP: a surrogate
// pair in UTF-16).
const char* const kNames[] = {"Дмитрий", "用户数据", "проба 😀 emoji"};

TEST(WindowsFiles, NonAsciiNamesKeepExactBytesThroughReplaceReadAndListing) {
    Scratch scratch;
    const std::string bytes("line\r\n\0\xff\xfe end", 15);
    for (const char* name : kNames) {
        SCOPED_TRACE(name);
        const fs::path folder = scratch / name;
        ASSERT_FALSE(files::create_private_dirs(folder));
        const fs::path target = folder / utf8_path(std::string(name) + ".yaml");
        ASSERT_TRUE(files::replace_file(target, bytes, "update.yaml"));
        auto back = files::read_bytes(target);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, bytes);
        EXPECT_EQ(files::path_to_utf8(target.filename()), std::string(name) + ".yaml");

        auto listed = files::list_folder(folder);
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), 1u) << "the staging file is gone after the rename";
        ASSERT_TRUE(listed->front());
        EXPECT_EQ(files::path_to_utf8(*listed->front()), std::string(name) + ".yaml");
    }
}

TEST(WindowsFiles, StampsChangeWithEachReplaceAndMatchTheFileRead) {
    Scratch scratch;
    const fs::path target = scratch / "用户数据.json";
    ASSERT_TRUE(files::replace_file(target, "{}", "tmp"));
    auto first = files::read_stamped(target, rt::steady_clock());
    ASSERT_TRUE(first);
    auto again = files::stamp_of(target);
    ASSERT_TRUE(again);
    EXPECT_EQ(first->stamp, *again) << "an unchanged file keeps its stamp";
    EXPECT_EQ(first->stamp.size, 2u);

    ASSERT_TRUE(files::replace_file(target, "{}", "tmp"));
    auto replaced = files::stamp_of(target);
    ASSERT_TRUE(replaced);
    EXPECT_NE(first->stamp.file, replaced->file) << "a rename brings another file";
    EXPECT_NE(first->stamp, *replaced);

    // A kept modification time: the rewrite carries the time it is given.
    const auto kept = fs::last_write_time(target) - std::chrono::hours(30);
    ASSERT_TRUE(files::replace_file(target, "{\"a\":1}", "tmp", kept));
    EXPECT_EQ(fs::last_write_time(target), kept);
}

TEST(WindowsFiles, ReplaceWhileAnotherHandleHoldsTheFileIsRefusedAndKeepsBoth) {
    Scratch scratch;
    const fs::path target = scratch / "Дмитрий.yaml";
    ASSERT_TRUE(files::replace_file(target, "old", "tmp"));
    // Held as a reader that does not share deletion, as an editor or a scanner may.
    HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto replaced = files::replace_file(target, "new", "tmp");
    CloseHandle(held);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().step, files::ReplaceStep::rename);
    EXPECT_FALSE(replaced.error().code.message().empty());
    EXPECT_EQ(files::read_bytes(target).value_or(""), "old");
    EXPECT_FALSE(fs::exists(files::staging_path(target, "tmp"))) << "the staging file is removed";
    // Once the other handle is gone the replace goes through.
    EXPECT_TRUE(files::replace_file(target, "new", "tmp"));
    EXPECT_EQ(files::read_bytes(target).value_or(""), "new");
}

// The inheritable pipe handles of this process.
std::vector<HANDLE> inheritable_pipes() {
    std::vector<HANDLE> found;
    for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
        const auto handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT) &&
            GetFileType(handle) == FILE_TYPE_PIPE) {
            found.push_back(handle);
        }
    }
    return found;
}

// A file the program has open is not inheritable, so a child started meanwhile (by any code of
// the process) cannot keep it. Seen while a read waits on a named pipe that this test serves.
TEST(WindowsFiles, FilesOpenedForReadingAreNotInheritable) {
    const std::wstring name = L"\\\\.\\pipe\\velq-files-" + std::to_wstring(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                     nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const auto before = inheritable_pipes();
    std::expected<std::string, std::error_code> read;
    std::thread reader([&] { read = files::read_bytes(fs::path(name)); });
    const bool connected = ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    std::vector<HANDLE> opened;
    for (HANDLE h : inheritable_pipes()) {
        if (std::find(before.begin(), before.end(), h) == before.end()) opened.push_back(h);
    }
    DWORD written = 0;
    WriteFile(server, "bytes", 5, &written, nullptr);
    CloseHandle(server);
    reader.join();
    ASSERT_TRUE(connected);
    EXPECT_TRUE(opened.empty()) << opened.size() << " inheritable handle(s) opened by the read";
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, "bytes");
}

}  // namespace
}  // namespace velq::wintest
