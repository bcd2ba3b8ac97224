/*
 * Checks how a comma-separated filter string gives a log target its level, and how a colour style
 * name is read. Neither parser reports bad input: unusable parts fall back to the info level or
 * the automatic style.
 */
#include "framework/logging.hpp"

#include <gtest/gtest.h>

namespace velq::log {
namespace {

using spdlog::level::level_enum;

TEST(LogFilter, LevelsByTargetPrefix) {
    struct Case {
        const char* filter;
        const char* target;
        level_enum expected;
    };
    // A level on its own sets the default, and target=level covers the target and the paths below
    // it. A setting for a sub-path overrides its parent's, a bare target lets everything through
    // at trace, and the unknown level "loud" leaves the target at info.
    const Case cases[] = {
        {"", "velquarrine_dero_lib", level_enum::info},
        {"debug", "velquarrine_dero_lib::clash", level_enum::debug},
        {"warn,velquarrine_dero_lib=debug", "velquarrine_dero_lib::clash", level_enum::debug},
        {"warn,velquarrine_dero_lib=debug", "other", level_enum::warn},
        {"velquarrine_dero_lib=debug,velquarrine_dero_lib::clash=error", "velquarrine_dero_lib::clash",
         level_enum::err},
        {"velquarrine_dero_lib=debug,velquarrine_dero_lib::clash=error", "velquarrine_dero_lib::commands",
         level_enum::debug},
        // "a" must not cover "ab": only whole path segments match.
        {"velquarrine_dero_lib::cl=error", "velquarrine_dero_lib::clash", level_enum::info},
        {"velquarrine_dero_lib", "velquarrine_dero_lib::clash", level_enum::trace},
        {"bogus, ,velquarrine_dero_lib=loud", "velquarrine_dero_lib", level_enum::info},
        {"OFF", "velquarrine_dero_lib", level_enum::off},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_filter(c.filter).level_for(c.target), c.expected) << c.filter << " / " << c.target;
    }
}

TEST(LogFilter, StyleNames) {
    EXPECT_EQ(parse_style("always"), ColorStyle::Always);
    EXPECT_EQ(parse_style("never"), ColorStyle::Never);
    EXPECT_EQ(parse_style("auto"), ColorStyle::Auto);
    // An unknown word is read as Auto.
    EXPECT_EQ(parse_style("sometimes"), ColorStyle::Auto);
}

}  // namespace
}  // namespace velq::log
