// The operating system's message for an error code, as the failure texts carry it: WinINet's
// codes (12000 to 12999) come from wininet.dll's own message table.
#include <gtest/gtest.h>

#include "support.hpp"

namespace velq::wintest {
namespace {

TEST(WindowsOsErrorText, SystemAndWinInetCodesReadAsTheirMessages) {
    const std::pair<DWORD, const char*> cases[] = {
        {ERROR_FILE_NOT_FOUND, "file"},
        {12002, "time"},     // ERROR_INTERNET_TIMEOUT
        {12007, "name"},     // ERROR_INTERNET_NAME_NOT_RESOLVED
        {12029, "connect"},  // ERROR_INTERNET_CANNOT_CONNECT
    };
    for (const auto& [code, word] : cases) {
        SCOPED_TRACE(code);
        const std::string text = platform::win::os_error_text(code);
        EXPECT_FALSE(text.starts_with("Unknown error")) << text;
        EXPECT_TRUE(text.ends_with(" (os error " + std::to_string(code) + ")")) << text;
        std::string lower;
        for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        EXPECT_NE(lower.find(word), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace velq::wintest
