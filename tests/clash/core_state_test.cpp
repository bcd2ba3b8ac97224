/*
 * Checks how the core's status changes when an error is reported, when the core's process ends and
 * when the status is copied out. The tests put the locked core state into a chosen status, call
 * the function under test and compare what is then stored. record_core_exit works on state the
 * caller has already locked, whereas report_core_error and core_status_snapshot take the context
 * or the core, so an inner block gives up the lock before those are called. Error ids come from
 * one process-wide counter, so only the test that resets it expects exact numbers from it.
 */
#include "clash/core_events.hpp"
#include "clash/state/core_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/status.hpp"
#include "../support/core_fixture.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::clash {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CoreFixture;

records::PortConflict conflict(std::string service, std::uint32_t pid) {
    records::PortConflict c;
    c.service = std::move(service);
    c.address = "127.0.0.1:4780";
    c.protocol = "TCP";
    c.pid = pid;
    c.process_name = "other.exe";
    return c;
}

// The counter is process-wide: the test sets it back to its first value, then draws through
// each kind of error record in turn.
TEST(CoreErrorId, NumbersRunOneTwoThreeAcrossKindsOfRecord) {
    CoreFixture f(velq::clash::testing::fake_proxy());
    DERO_ERROR_ID.store(1);

    report_core_error(lib::core_context(f.app()), "first");
    EXPECT_EQ(core_status_snapshot(f.core()).error_id, 1u);

    {
        auto inner = f.core().lock();
        // The state's own generation marks this as the exit of the current core, so it is recorded
        // and draws id 2.
        ASSERT_TRUE(record_core_exit(*inner, inner->generation, "mihomo exited: code Some(1), signal None"));
    }
    EXPECT_EQ(core_status_snapshot(f.core()).error_id, 2u);

    // A start failure draws from the same counter.
    EXPECT_EQ(next_error_id(), 3u);

    // Starting and Ready carry no error even after errors were recorded.
    {
        auto inner = f.core().lock();
        // Replacing the whole status drops the error with id 2, but the counter is not rewound.
        inner->status = starting_status();
    }
    EXPECT_EQ(core_status_snapshot(f.core()).error_id, 0u);
    EXPECT_EQ(core_status_snapshot(f.core()).error, std::nullopt);
    report_core_error(lib::core_context(f.app()), "fourth");
    EXPECT_EQ(core_status_snapshot(f.core()).error_id, 4u);
}

TEST(ReportCoreError, MasksTheSecretKeepsReadyAndPublishes) {
    CoreFixture f(velq::clash::testing::fake_proxy(), "hunter2-secret");
    {
        auto inner = f.core().lock();
        inner->status = ready_status();
        // Placed here to show that a report leaves the conflicts alone, whereas an exit empties
        // the list.
        inner->status.conflicts.push_back(conflict("http", 9));
    }
    report_core_error(lib::core_context(f.app()), "mihomo stopped responding: Bearer hunter2-secret rejected");

    const auto status = core_status_snapshot(f.core());
    EXPECT_TRUE(status.ready);
    EXPECT_FALSE(status.starting);
    ASSERT_TRUE(status.error);
    EXPECT_THAT(*status.error, Not(HasSubstr("hunter2-secret")));
    EXPECT_THAT(*status.error, HasSubstr("[redacted]"));
    EXPECT_EQ(status.conflicts.size(), 1u);
    EXPECT_GT(status.error_id, 0u);

    const auto published = f.events_named("mihomo-status");
    ASSERT_EQ(published.size(), 1u);
    // Comparing with the serialized snapshot shows that the event carries the same masked text and
    // id as the stored status.
    EXPECT_EQ(published[0].payload, records::serialize_core_status(status));
}

TEST(RecordCoreExit, StaleGenerationChangesNothing) {
    CoreFixture f(velq::clash::testing::fake_proxy());
    auto inner = f.core().lock();
    inner->generation = 7;
    inner->status = ready_status();
    inner->recent_output.push_line("kept line");
    // Filled so that the last check can tell an untouched signal from a cleared one.
    inner->exit_signal = rt::watch_channel(false).second;
    const auto before = inner->status;

    // An exit reported for generation 6 while the state is at 7 does not belong to the current
    // core, so it is refused with false.
    EXPECT_FALSE(record_core_exit(*inner, 6, "mihomo exited: code Some(0), signal None"));
    EXPECT_EQ(inner->status, before);
    EXPECT_EQ(inner->generation, 7u);
    EXPECT_EQ(inner->recent_output.lines().size(), 1u);
    EXPECT_TRUE(inner->exit_signal.has_value());
}

TEST(RecordCoreExit, ShapesOfTheExitedStatus) {
    struct Case {
        const char* name;
        records::CoreStatus before;
        std::vector<std::string> output;
        // An exit during a start leaves starting set; one after ready leaves it unset.
        bool starting_after;
        // The message alone when there was no output, otherwise the message, a heading and the
        // lines in the order pushed.
        std::string error;
    };
    auto ready_with_conflict = ready_status();
    ready_with_conflict.conflicts.push_back(conflict("socks", 5));
    const std::vector<Case> cases = {
        {"ready, no output", ready_status(), {}, false, "mihomo process stream closed"},
        {"ready with conflicts and output",
         ready_with_conflict,
         {"line one", "line two"},
         false,
         "mihomo process stream closed\nRecent mihomo output:\nline one\nline two"},
        {"during a start",
         starting_status(),
         {"booting"},
         true,
         "mihomo process stream closed\nRecent mihomo output:\nbooting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreFixture f(velq::clash::testing::fake_proxy());
        auto inner = f.core().lock();
        inner->status = c.before;
        for (const auto& line : c.output) inner->recent_output.push_line(line);
        ASSERT_TRUE(record_core_exit(*inner, inner->generation, "mihomo process stream closed"));
        EXPECT_FALSE(inner->status.ready);
        EXPECT_EQ(inner->status.starting, c.starting_after);
        EXPECT_EQ(inner->status.error, c.error);
        EXPECT_TRUE(inner->status.conflicts.empty());
        EXPECT_GT(inner->status.error_id, 0u);
        // The buffer stays for the next start's report.
        EXPECT_EQ(inner->recent_output.lines().size(), c.output.size());
    }
}

TEST(CoreStatusSnapshot, IsACopy) {
    CoreFixture f(velq::clash::testing::fake_proxy());
    {
        auto inner = f.core().lock();
        inner->status.error = "port busy";
        inner->status.error_id = 3;
        inner->status.conflicts = {conflict("http", 1), conflict("socks", 2)};
    }
    auto snapshot = core_status_snapshot(f.core());
    ASSERT_EQ(snapshot.conflicts.size(), 2u);
    // A list and a string are both altered, so storage shared with the state would show in the
    // second snapshot.
    snapshot.conflicts.clear();
    snapshot.error = "changed";
    const auto again = core_status_snapshot(f.core());
    EXPECT_EQ(again.conflicts.size(), 2u);
    EXPECT_EQ(again.error, "port busy");
    EXPECT_FALSE(core_is_ready(f.core()));
}

}  // namespace
}  // namespace velq::clash
