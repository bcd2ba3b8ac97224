#pragma once
// What a window for outside pages is opened with, and a cookie for its profile: plain data, for
// the application's own web windows and for those of the window's own process.

#include <functional>
#include <string>

namespace velq::shell {

// A window built at run time for outside pages: a web view on its own off-the-record profile
// (nothing it stores outlives the window), never given the command channel. Every navigation
// of its frames is first put to `navigation_guard` (the address as text; null allows all);
// it opens no further windows.
struct WebWindowConfig {
    std::string label;
    std::string url = "about:blank";
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    std::function<bool(const std::string& url)> navigation_guard;
};

// A session cookie for a web window's profile.
struct WebCookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path = "/";
    bool secure = false;
    bool http_only = false;
    // The origin the cookie is set for, e.g. "https://host/".
    std::string origin;
};

}  // namespace velq::shell
