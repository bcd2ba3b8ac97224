/*
 * Decides where a navigation may go and writes the content security policy into a page's HTML. The
 * two entry points share no state and work only on their arguments. The navigation rule tries the
 * application address first, then splits main frame from subframes. The policy is escaped, wrapped
 * in a meta tag and spliced in at an offset found in a lower-cased copy of the page.
 */
#include "framework/qt/page_policy.hpp"

#include <algorithm>
#include <cctype>

#include "framework/qt/app.hpp"
#include "framework/text.hpp"

namespace velq::shell {

Navigation decide_navigation(const NavigationRequest& request) {
    if (request.scheme == kAppScheme && request.host == kAppHost) return Navigation::Allow;
    if (request.main_frame) {
        // A script-free load or an http address without a host falls through to Refuse, as does
        // about:blank in the main frame.
        if (request.link_clicked && (request.scheme == "http" || request.scheme == "https") && !request.host.empty()) {
            return Navigation::OpenExternally;
        }
        return Navigation::Refuse;
    }
    if (request.url == "about:blank" || request.url == "about:srcdoc") return Navigation::Allow;
    return Navigation::Refuse;
}

namespace {

std::string attribute_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Position just after the start tag `<name ...>` (name matched whole, any case), or npos.
std::size_t after_start_tag(std::string_view html, const std::string& lowered, std::string_view name) {
    std::string open = "<" + std::string(name);
    for (std::size_t at = lowered.find(open); at != std::string::npos; at = lowered.find(open, at + 1)) {
        std::size_t next = at + open.size();
        if (next < html.size() && (html[next] == '>' || std::isspace(static_cast<unsigned char>(html[next])))) {
            std::size_t close = html.find('>', next);
            return close == std::string_view::npos ? close : close + 1;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::string insert_content_policy(std::string_view html, std::string_view policy) {
    if (policy.empty()) return std::string(html);
    const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute_escape(policy) +
                             "\">";
    const std::string lowered = text::ascii_lower(html);
    std::size_t at = after_start_tag(html, lowered, "head");
    if (at == std::string_view::npos) {
        // For "<!doctype html><p>" the '>' is at 14, so the tag goes in at 15; an unclosed doctype
        // gives 0.
        at = lowered.starts_with("<!doctype") ? html.find('>') : std::string_view::npos;
        at = at == std::string_view::npos ? 0 : at + 1;
    }
    std::string out;
    out.reserve(html.size() + meta.size());
    out.append(html.substr(0, at));
    out.append(meta);
    out.append(html.substr(at));
    return out;
}

}  // namespace velq::shell
