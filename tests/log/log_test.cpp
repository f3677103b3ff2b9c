// SPDX-License-Identifier: MIT
// The rate-limited log statements: when they write, what they write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_utils_fake.h"
#include "syslog_capture.h"
#include "tavik_log.h"

using namespace tavik::test;

namespace {

// Each instantiation is a statement of its own with its own time stamp, so
// every case below starts with a fresh statement.
template <int N> void errStatement() { LOG_RL_ERR("err case %d", N); }
template <int N> void debugStatement() { LOG_RL_DEBUG("debug case %d", N); }

using Statement = void (*)();

// One execution of a statement: the clock is set to clockMs, and writes says whether an entry must
// appear.
struct Step {
    int64_t clockMs;
    bool writes;
};

struct RateCase {
    const char *name;
    Statement statement;
    int64_t rateLimitMs; // only read by the debug form
    std::vector<Step> steps;
};

// Each test starts with an empty log, zeroed call counts and a limit of 1000 ms. The clock is not
// reset here, so a test sets the time it needs. Time stamps belong to the statements and outlive a
// test, which is why the tests use different template numbers.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clearLog();
        resetCallCounts();
        setRateLimitMs(1000);
    }
};

// Runs each statement through its steps in order, as a step depends on the entry written before
// it. In the second row the entry at 20000 silences 29999, which is 9999 ms later, while 30000
// completes the interval and writes. In the third row 32000 writes because it is measured from
// 20000, not from the suppressed run at 29000.
TEST_F(LogTest, StatementsWriteAtMostOncePerInterval)
{
    const std::vector<RateCase> cases = {
        {"fresh error statement is silent before 10000 ms",
         &errStatement<0>,
         0,
         {{5000, false}, {10000, true}}},
        {"error statement waits a full 10000 ms after its entry",
         &errStatement<1>,
         0,
         {{20000, true}, {29999, false}, {30000, true}}},
        {"suppressed executions do not move the time stamp",
         &errStatement<2>,
         0,
         {{20000, true}, {23000, false}, {26000, false}, {29000, false}, {32000, true}}},
        {"debug statement writes again after exactly the rate limit",
         &debugStatement<0>,
         1000,
         {{50000, true}, {50999, false}, {51000, true}}},
        {"debug statement with a zero rate limit writes every time",
         &debugStatement<1>,
         0,
         {{50000, true}, {50000, true}, {50001, true}}},
        {"debug statement with a negative rate limit writes every time",
         &debugStatement<2>,
         -5,
         {{50000, true}, {50000, true}}},
        {"fresh debug statement is silent while the clock is below the limit",
         &debugStatement<3>,
         1000,
         {{999, false}, {1000, true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setRateLimitMs(c.rateLimitMs);
        for (const auto &step : c.steps) {
            // Emptied before each step, so the size below is 0 or 1 for this step alone.
            clearLog();
            setClockMs(step.clockMs);
            c.statement();
            EXPECT_EQ(logEntries().size(), step.writes ? 1u : 0u) << "at " << step.clockMs << " ms";
        }
    }
}

TEST_F(LogTest, ARateLimitChangeTakesEffectAtTheNextExecution)
{
    setRateLimitMs(5000);
    setClockMs(100000);
    debugStatement<10>();
    // Only 1000 ms of the 5000 have passed, so the next execution is silent.
    setClockMs(101000);
    debugStatement<10>();
    EXPECT_EQ(logEntries().size(), 1u);
    // The clock stays at 101000: the same 1000 ms now meet the new limit exactly, and the
    // statement writes.
    setRateLimitMs(1000);
    debugStatement<10>();
    EXPECT_EQ(logEntries().size(), 2u);
}

TEST_F(LogTest, EveryExecutionReadsTheClockOnceAndDebugAsksTheLimitOnce)
{
    setClockMs(200000);
    errStatement<20>();
    errStatement<20>(); // suppressed
    EXPECT_EQ(clockCalls(), 2);
    // The error form has a fixed interval and does not ask for the limit.
    EXPECT_EQ(rateLimitCalls(), 0);
    resetCallCounts();
    // The clock reads 200000, so the first debug execution passes this limit. The second comes 0
    // ms later and is suppressed, yet it asks for clock and limit too.
    setRateLimitMs(100000);
    debugStatement<20>();
    debugStatement<20>(); // suppressed
    EXPECT_EQ(clockCalls(), 2);
    EXPECT_EQ(rateLimitCalls(), 2);
}

int g_evaluations = 0;
int countedArgument() { return ++g_evaluations; }

void statementWithSideEffect() { LOG_RL_ERR("value %d", countedArgument()); }

// Three executions at one clock value give one entry. The counter would reach 3 if the arguments
// were evaluated before the interval check.
TEST_F(LogTest, ArgumentsAreEvaluatedOnlyWhenAnEntryIsWritten)
{
    g_evaluations = 0;
    setClockMs(300000);
    statementWithSideEffect();
    statementWithSideEffect();
    statementWithSideEffect();
    EXPECT_EQ(g_evaluations, 1);
    ASSERT_EQ(logEntries().size(), 1u);
    EXPECT_NE(logEntries()[0].text.find("value 1"), std::string::npos);
}

TEST_F(LogTest, EntriesCarryPidFileLineAndMessageAtTheirPriority)
{
    setClockMs(400000);
    setRateLimitMs(0);
    // Must stay directly above its statement: the +1 names the line that follows.
    const int errLine = __LINE__ + 1;
    LOG_RL_ERR("bind can socket failed.");
    const int debugLine = __LINE__ + 1;
    LOG_RL_DEBUG("can open success, socked = %d.", 7);

    const auto entries = logEntries();
    ASSERT_EQ(entries.size(), 2u);
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(entries[0].priority, 11);
    // The fixed format shows that the finished message is passed as the last argument.
    EXPECT_EQ(entries[0].format, "pid:%d %s:%d %s");
    EXPECT_EQ(entries[0].text,
              "pid:" + pid + " log_test.cpp:" + std::to_string(errLine) + " bind can socket failed.");
    EXPECT_EQ(entries[1].priority, 15);
    EXPECT_EQ(entries[1].format, "pid:%d %s:%d %s");
    EXPECT_EQ(entries[1].text,
              "pid:" + pid + " log_test.cpp:" + std::to_string(debugLine) + " can open success, socked = 7.");
}

TEST_F(LogTest, TheMessageIsNeverUsedAsAFormat)
{
    setClockMs(500000);
    // The message holds conversions itself. If it were used as a format, %s and %n would look for
    // arguments that do not exist; the entry must end in these 7 characters unchanged.
    LOG_RL_ERR("%s", "100%s%n");
    ASSERT_EQ(logEntries().size(), 1u);
    const std::string text = logEntries()[0].text;
    EXPECT_EQ(text.substr(text.size() - 7), "100%s%n");
}

TEST_F(LogTest, StatementsWithTheSameTextAreSeparate)
{
    // The clock stands still, so the second entry can appear only if each statement keeps a time
    // stamp of its own.
    setClockMs(600000);
    LOG_RL_ERR("same text");
    LOG_RL_ERR("same text");
    EXPECT_EQ(logEntriesContaining("same text").size(), 2u);
}

TEST_F(LogTest, ALongMessageIsCutTo4095Characters)
{
    setClockMs(700000);
    const std::string longText(5000, 'x');
    LOG_RL_ERR("%s", longText.c_str());
    ASSERT_EQ(logEntries().size(), 1u);
    const std::string text = logEntries()[0].text;
    // Finds the blank before the message. The earlier blank in the entry is followed by the file
    // name, not by an x.
    const size_t start = text.find(" x");
    ASSERT_NE(start, std::string::npos);
    // Of the 5000 characters 4095 remain, and the comparison runs to the end of the entry, so
    // nothing may follow them.
    EXPECT_EQ(text.substr(start + 1), std::string(4095, 'x'));
}

TEST_F(LogTest, ACallersVariablesAreLoggedWhateverTheirNames)
{
    setClockMs(800000);
    setRateLimitMs(0);
    // The names of the statement's steps: none of them may capture these.
    const int elapsed = 1;
    const int currentTime = 2;
    const int log_rate_limit = 3;
    const char logBuf[] = "four";
    const char logFile[] = "five";
    // If the macro declared a visible variable called elapsed, the argument would read that one
    // instead of the 1 above.
    LOG_RL_ERR("%d %d %d %s %s", elapsed, currentTime, log_rate_limit, logBuf, logFile);
    LOG_RL_DEBUG("%d %d %d %s %s", elapsed, currentTime, log_rate_limit, logBuf, logFile);

    const auto entries = logEntries();
    ASSERT_EQ(entries.size(), 2u);
    for (const LogEntry &e : entries) {
        const std::string tail = " 1 2 3 four five";
        // Without this check a shorter text would make the subtraction below wrap around and
        // substr() throw.
        ASSERT_GE(e.text.size(), tail.size());
        EXPECT_EQ(e.text.substr(e.text.size() - tail.size()), tail) << e.text;
    }
}

} // namespace
