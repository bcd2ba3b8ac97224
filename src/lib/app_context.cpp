/*
 * Fills an AppContext only after everything that can fail has passed: the embedded configuration
 * is read, its version text parsed and its development address checked. The first failure ends the
 * build and its text goes to the caller, so no half-filled context gets out. parse_semver cuts the
 * text from its right end, build part first, then pre-release, then the three numbers. The default
 * icon is drawn from geometry, sample by sample, so it needs no image data.
 */
#include "lib/app_context.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/url/parse.hpp>

#include "app_info/app_config.hpp"
#include "lib/permissions.hpp"

namespace velq::lib {
namespace {

using nlohmann::json;

// "0" passes and "01" does not, the leading-zero rule shared by the three version numbers and
// numeric pre-release parts. Empty text fails before s[0] is read.
bool is_numeric_identifier(std::string_view s) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    return s.size() == 1 || s[0] != '0';
}

// Refuses an empty part, so "rc..1", ".rc" and "rc." all fail. After a trailing dot, start equals
// the size, which substr accepts and turns into that empty part.
bool is_dot_separated_identifiers(std::string_view s) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.empty()) return false;
        for (char c : part) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::optional<std::uint64_t> number(std::string_view s) {
    if (!is_numeric_identifier(s)) return std::nullopt;
    std::uint64_t v = 0;
    // A value past 64 bits comes back as an error, so 18446744073709551616 gives no number rather
    // than a wrapped one.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Signed distance helpers for drawing the product mark.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    // Clamping t keeps the nearest point on the segment: from (0,0) to (2,0), the point (3,0)
    // gives t = 6/4, held to 1, and distance 1. The two ends must differ, as their squared length
    // is the divisor.
    const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - ax - t * dx, py - ay - t * dy);
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    const auto bad = [&] { return std::unexpected("not a semantic version: \"" + std::string(text) + "\""); };
    SemVer v;
    std::string_view core = text;
    // The plus is sought before the dash because build text may hold dashes: "1.0.0+a-b" has no
    // pre-release. "1.2.3-rc.1+b5" leaves "1.2.3-rc.1" here and "1.2.3" after the next step.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        if (!is_dot_separated_identifiers(v.build)) return bad();
        core = core.substr(0, plus);
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        if (!is_dot_separated_identifiers(v.pre)) return bad();
        for (std::string_view rest = v.pre; !rest.empty();) {
            const auto dot = rest.find('.');
            const std::string_view id = rest.substr(0, dot);
            // Numeric pre-release identifiers carry no leading zero.
            if (std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                !is_numeric_identifier(id)) {
                return bad();
            }
            rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
        }
        core = core.substr(0, dash);
    }
    const auto d1 = core.find('.');
    const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return bad();
    const auto major = number(core.substr(0, d1));
    const auto minor = number(core.substr(d1 + 1, d2 - d1 - 1));
    const auto patch = number(core.substr(d2 + 1));
    if (!major || !minor || !patch) return bad();
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

RgbaImage default_window_icon() {
    constexpr std::uint32_t kSize = 32;
    constexpr int kSamples = 4;  // per axis, for smooth edges
    RgbaImage img{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
    for (std::uint32_t y = 0; y < kSize; ++y) {
        for (std::uint32_t x = 0; x < kSize; ++x) {
            double r = 0, g = 0, b = 0, covered = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double px = (x + (sx + 0.5) / kSamples) / kSize;
                    const double py = (y + (sy + 0.5) / kSamples) / kSize;
                    // Rounded square in the brand blue, a white "V" on it.
                    constexpr double lo = 0.0625, hi = 0.9375, radius = 0.195;
                    // Distance is taken to an inner square from 0.2575 to 0.7425, which rounds
                    // only the corners: (0.1, 0.5) lies 0.1575 away and is kept, (0.07, 0.07)
                    // about 0.265 away and is dropped.
                    const double cx = std::clamp(px, lo + radius, hi - radius);
                    const double cy = std::clamp(py, lo + radius, hi - radius);
                    if (std::hypot(px - cx, py - cy) > radius) continue;
                    const double d = std::min(segment_distance(px, py, 0.27, 0.30, 0.5, 0.75),
                                              segment_distance(px, py, 0.5, 0.75, 0.73, 0.30));
                    covered += 1;
                    if (d <= 0.047) {
                        r += 255;
                        g += 255;
                        b += 255;
                    } else {
                        r += 0x69;
                        g += 0x93;
                        b += 0xff;
                    }
                }
            }
            // Pixels without a covered sample stay transparent, and the division below never meets
            // zero. Colour is averaged over covered samples alone, so edges fade through alpha
            // without darkening: 8 of 16 samples give alpha 128.
            if (covered == 0) continue;
            std::uint8_t* p = &img.rgba[(y * kSize + x) * 4];
            p[0] = static_cast<std::uint8_t>(std::lround(r / covered));
            p[1] = static_cast<std::uint8_t>(std::lround(g / covered));
            p[2] = static_cast<std::uint8_t>(std::lround(b / covered));
            p[3] = static_cast<std::uint8_t>(std::lround(covered * 255.0 / (kSamples * kSamples)));
        }
    }
    return img;
}

std::expected<AppContext, std::string> build_app_context(const assets::WebAssetTable& assets) {
    auto config = app_info::embedded_app_config();
    if (!config) return std::unexpected(config.error());
    auto version = parse_semver(config->version);
    if (!version) return std::unexpected(version.error());
    if (!config->build.dev_url.empty() && !boost::urls::parse_absolute_uri(config->build.dev_url)) {
        return std::unexpected("development address is not a URL: " + config->build.dev_url);
    }
    AppContext ctx;
    ctx.package_info = PackageInfo{
        .name = "Velquarrine",
        .version = std::move(*version),
        .authors = "Velquarrine",
        .description = "Velquarrine \u2014 modern Clash Meta (mihomo) GUI for macOS and Windows",
        .crate_name = "velquarrine-next",
    };
    ctx.config = std::move(*config);
    // Only the address is kept, so the asset table must outlive the context.
    ctx.assets = &assets;
    ctx.default_window_icon = default_window_icon();
    ctx.permissions = permission_set();
    return ctx;
}

}  // namespace velq::lib
