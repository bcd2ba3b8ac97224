#pragma once
// What the application's pages may load and where they may go: the navigation rule of the
// web views and the content security policy put into every HTML page of the app scheme.

#include <string>
#include <string_view>

namespace velq::shell {

enum class Navigation {
    Allow,
    OpenExternally,  // refused here, handed to the URL opener (the user's browser)
    Refuse,
};

struct NavigationRequest {
    std::string_view scheme;  // lower case, as a parsed URL gives it
    std::string_view host;
    std::string_view url;  // the whole address, for the about: pages
    bool main_frame = true;
    // A link navigation (the engine reports a script's change of location the same way), or a
    // new window asked for on a click of the user.
    bool link_clicked = false;
};

// Pages stay on the application scheme. A followed link to an http or https address of the
// main frame goes to the user's browser; frames may only be empty (about:blank / about:srcdoc)
// or on the application scheme; everything else is refused.
Navigation decide_navigation(const NavigationRequest& request);

// Puts <meta http-equiv="Content-Security-Policy" content="..."> first into the page's head
// (before any script of the page), or, without a head element, right after the doctype.
// An empty policy leaves the page as it is.
std::string insert_content_policy(std::string_view html, std::string_view policy);

}  // namespace velq::shell
