// SPDX-License-Identifier: MIT
// tavik-serial against a pseudo-terminal whose other end the test drives:
// what it sends, how it frames what comes back, the stamps of listen, the
// session of term, and the device's settings it puts back.
#include <signal.h>
#include <termios.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulated.h"
#include "tool_paths.h"
#include "tool_pty.h"
#include "tool_run.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using tavik::test::lineCount;
using tavik::test::Pty;
using tavik::test::run;
using tavik::test::Tool;
using Result = tavik::test::ToolResult;

TEST(SerialTool, SendWritesTheTextWithItsEscapes)
{
    Pty pty;
    const Result r = run(kTavikSerial, {pty.path(), "send", "AT+X=\\\\1\\r\\n\\t\\x7f\\0."});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(pty.pending(), std::string("AT+X=\\1\r\n\t\x7f\0.", 13));
}

TEST(SerialTool, SendWritesHexPairsWithOrWithoutSeparators)
{
    for (const char *data : {"01 03 fF 00", "01.03.Ff.00", "0103FF00"}) {
        SCOPED_TRACE(data);
        Pty pty;
        const Result r = run(kTavikSerial, {"-x", pty.path(), "send", data});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(pty.pending(), std::string("\x01\x03\xff\x00", 4));
    }
}

// A responder on the other end: reads the request, then answers in the
// given pieces with the given pauses between them.
struct Piece {
    std::string bytes;
    std::chrono::milliseconds pauseBefore;
};

Result request(const Pty &pty, const std::vector<std::string> &args, const std::string &expected,
               const std::vector<Piece> &reply)
{
    Tool tool(kTavikSerial, args);
    EXPECT_EQ(pty.receive(expected.size()), expected);
    for (const Piece &p : reply) {
        std::this_thread::sleep_for(p.pauseBefore);
        pty.send(p.bytes);
    }
    return tool.wait();
}

TEST(SerialTool, RequestPrintsTheReplyUpToTheFirstGapLongerThanTheInterByteTimeout)
{
    Pty pty;
    // Gaps well below the inter-byte timeout join the pieces into one reply.
    Result r = request(pty, {"-t", "1000", "-i", "300", pty.path(), "request", "ping\\r"}, "ping\r",
                       {{"po", 0ms}, {"n", 20ms}, {"g", 20ms}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pong\n");
    EXPECT_EQ(r.err, "");

    // A gap well above it ends the reply; the rest is not printed.
    r = request(pty, {"-t", "1000", "-i", "50", pty.path(), "request", "ping"}, "ping",
                {{"po", 0ms}, {"ng", 600ms}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "po\n");
}

TEST(SerialTool, RequestPrintsEveryByteInTheNotationItTakes)
{
    Pty pty;
    const std::string reply("a\\b\r\n\t\x01\x7f\xff\0z", 11);
    Result r = request(pty, {pty.path(), "request", "?"}, "?", {{reply, 0ms}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a\\\\b\\r\\n\\t\\x01\\x7F\\xFF\\x00z\n");

    r = request(pty, {"-x", pty.path(), "request", "01 03"}, "\x01\x03", {{reply, 0ms}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "61 5C 62 0D 0A 09 01 7F FF 00 7A\n");
}

TEST(SerialTool, RequestWithoutReplyFailsWithNoReplyAfterTheResponseTimeout)
{
    Pty pty;
    const auto start = Clock::now();
    const Result r = request(pty, {"-t", "300", pty.path(), "request", "anyone?"}, "anyone?", {});
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavik-serial: request " + pty.path() + ": no reply\n");
    EXPECT_GE(took, 300ms);
}

TEST(SerialTool, ListenPrintsEachMessageOnALineOfItsOwn)
{
    Pty pty;
    Tool tool(kTavikSerial, {"-i", "200", pty.path(), "listen", "-n", "3"});
    ASSERT_TRUE(pty.waitUntilRaw());
    pty.send("first");
    std::this_thread::sleep_for(800ms);
    pty.send("sec");
    std::this_thread::sleep_for(5ms);
    pty.send("ond\n");
    std::this_thread::sleep_for(800ms);
    pty.send("3");
    const Result r = tool.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "first\nsecond\\n\n3\n");
}

TEST(SerialTool, ListenMissesNoMessageThatFollowsALongQuietTime)
{
    // A response timeout shorter than the quiet time before the message:
    // the library's read would sleep and discard after it; listen does not
    // let it.
    Pty pty;
    Tool tool(kTavikSerial, {"-t", "100", "-i", "30", pty.path(), "listen", "-n", "1"});
    ASSERT_TRUE(pty.waitUntilRaw());
    std::this_thread::sleep_for(250ms);
    pty.send("late");
    const Result r = tool.wait(10s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "late\n");
}

TEST(SerialTool, ListenEndsWithStatusZeroAtSigtermAndSigint)
{
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Pty pty;
        Tool tool(kTavikSerial, {pty.path(), "listen"});
        ASSERT_TRUE(pty.waitUntilRaw());
        pty.send("one");
        std::this_thread::sleep_for(300ms);
        tool.signal(sig);
        const Result r = tool.wait(10s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "one\n");
    }
}

TEST(SerialTool, RequestEndsAsSoonAsTheReplyHasEnded)
{
    // Measured before: the reply printed a whole response timeout after
    // it ended (1160 ms at -t 1000 for a reply that came after 50 ms).
    Pty pty;
    Tool tool(kTavikSerial, {"-t", "1000", "-i", "20", pty.path(), "request", "ping"});
    EXPECT_EQ(pty.receive(4), "ping");
    const auto asked = Clock::now();
    std::this_thread::sleep_for(50ms);
    pty.send("pong");
    const Result r = tool.wait();
    const auto took = Clock::now() - asked;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pong\n");
    EXPECT_GE(took, 70ms) << "the reply ends only after a gap of the inter-byte timeout";
    EXPECT_LT(took, 700ms) << "the reply was printed a response timeout after it ended";
}

TEST(SerialTool, RequestWithoutReplyEndsAtTheResponseTimeout)
{
    Pty pty;
    Tool tool(kTavikSerial, {"-t", "500", pty.path(), "request", "anyone?"});
    EXPECT_EQ(pty.receive(7), "anyone?");
    const auto asked = Clock::now();
    const Result r = tool.wait();
    const auto took = Clock::now() - asked;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavik-serial: request " + pty.path() + ": no reply\n");
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 900ms) << "the tool slept a second response timeout";
}

TEST(SerialTool, RequestDiscardsWhatWaitedBeforeIt)
{
    // Measured before: the stale line printed as the reply, status 0.
    Pty pty;
    pty.send("STALE\r\n");
    const Result r = request(pty, {"-t", "1000", pty.path(), "request", "ping"}, "ping", {{"pong", 30ms}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pong\n");
}

TEST(SerialTool, OptionsMayStandAfterTheDeviceAndTheCommand)
{
    struct Case {
        std::vector<std::string> args;
        std::string sent;
    };
    Pty pty;
    const Case kCases[] = {
        {{pty.path(), "-x", "send", "01 02"}, std::string("\x01\x02")},
        {{pty.path(), "send", "01.02", "-x"}, std::string("\x01\x02")},
        {{pty.path(), "send", "-i", "30", "-x", "0102", "-t", "200"}, std::string("\x01\x02")},
        {{pty.path(), "send", "--", "-x"}, std::string("-x")},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const Result r = run(kTavikSerial, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(pty.pending(), c.sent);
    }
}

bool sameSettings(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(SerialTool, TheDeviceGetsBackTheSettingsItHadHoweverTheToolEnds)
{
    // Settings the library changes, as a terminal program may leave them.
    Pty pty;
    termios before = pty.settings();
    before.c_cc[VMIN] = 5;
    before.c_cc[VTIME] = 3;
    before.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | IGNPAR);
    before.c_iflag |= IXON | ICRNL;
    before.c_lflag |= ECHOE | ISIG;
    cfsetspeed(&before, B9600);
    pty.apply(before);
    before = pty.settings();

    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        int signal; // sent once the tool has opened the device; 0: none
    };
    const Case kCases[] = {
        {"send", {pty.path(), "send", "x"}, 0, 0},
        {"send with other line settings", {"-b", "57600", "-f", "7E2", pty.path(), "send", "x"}, 0, 0},
        {"a request without reply", {"-t", "100", pty.path(), "request", "x"}, 1, 0},
        {"listen until SIGTERM", {pty.path(), "listen"}, 0, SIGTERM},
        {"a request stopped by SIGINT", {"-t", "5000", pty.path(), "request", "x"}, 1, SIGINT},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        Tool tool(kTavikSerial, c.args);
        if (c.signal != 0) {
            ASSERT_TRUE(pty.waitUntilRaw());
            std::this_thread::sleep_for(100ms);
            tool.signal(c.signal);
        }
        const Result r = tool.wait();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(sameSettings(pty.settings(), before)) << "the tool left the device's settings changed";
        pty.pending();
    }
}

TEST(SerialTool, SendToALineThatTakesNothingFailsWithinTheBoundWithoutSpinning)
{
    // Measured before: 100 % CPU until killed.
    Pty pty;
    pty.fillOutput();
    const auto start = Clock::now();
    const Result r = Tool(kTavikSerial, {"-t", "1000", pty.path(), "send", "hello"}).wait(20s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lineCount(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("tavik-serial: serial_write " + pty.path() + ": ", 0), 0u) << r.err;
    // Five bytes take a millisecond at 115200 bit/s; the bound adds the
    // response timeout.
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 5s);
    EXPECT_LT(r.cpu, 400ms) << "the tool spun while it waited";
}

// listen -t: candump's stamps. Three messages, the last two close together.
struct Stamped {
    std::vector<double> stamps; // seconds
    std::vector<std::string> lines;
    double sentSecond; // the second message, in seconds of the realtime clock
    double ended;      // realtime when the tool had ended
    double started;
};

double realtimeSeconds()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

Stamped listenStamped(const char *mode)
{
    Pty pty;
    Stamped st;
    st.started = realtimeSeconds();
    Tool tool(kTavikSerial, {"-t", mode, pty.path(), "listen", "-n", "3"});
    EXPECT_TRUE(pty.waitUntilRaw());
    pty.send("one");
    std::this_thread::sleep_for(1000ms);
    st.sentSecond = realtimeSeconds();
    pty.send("two");
    std::this_thread::sleep_for(150ms);
    pty.send("three");
    const Result r = tool.wait();
    st.ended = realtimeSeconds();
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // " (SECONDS.MICROSECONDS) MESSAGE", as candump's " (...)" lead.
        const std::regex kStamped(std::string(mode) == "a" ? R"( \((\d{10}\.\d{6})\) (.*))"
                                                           : R"( \((\d{3}\.\d{6})\) (.*))");
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, kStamped)) << line;
        if (m.size() == 3) {
            st.stamps.push_back(std::stod(m[1]));
            st.lines.push_back(m[2]);
        }
    }
    return st;
}

TEST(SerialTool, ListenStampsAsCandumpAbsoluteDeltaOrFromZero)
{
    const std::vector<std::string> kMessages = {"one", "two", "three"};
    const Stamped a = listenStamped("a");
    EXPECT_EQ(a.lines, kMessages);
    for (double t : a.stamps) {
        EXPECT_GE(t, a.started - 1e-6);
        EXPECT_LE(t, a.ended + 1e-6);
    }

    const Stamped z = listenStamped("z");
    EXPECT_EQ(z.lines, kMessages);
    ASSERT_EQ(z.stamps.size(), 3u);
    EXPECT_EQ(z.stamps[0], 0.0);
    EXPECT_LT(z.stamps[0], z.stamps[1]);
    EXPECT_LT(z.stamps[1], z.stamps[2]);
    EXPECT_LE(z.stamps[2], z.ended - z.started);

    // Each delta counts from the message before: the third from the second,
    // which was sent after the first message had been printed.
    const Stamped d = listenStamped("d");
    EXPECT_EQ(d.lines, kMessages);
    ASSERT_EQ(d.stamps.size(), 3u);
    EXPECT_EQ(d.stamps[0], 0.0);
    EXPECT_GT(d.stamps[1], 0.0);
    EXPECT_LE(d.stamps[2], d.ended - d.sentSecond) << "counted from the first message, not the one before";
}

TEST(SerialTool, FlowControlIsTheOneAskedForWhileTheToolRunsAndAsItWasAfterwards)
{
    struct Case {
        const char *flow;
        tcflag_t cflag; // of CRTSCTS
        tcflag_t iflag; // of IXON | IXOFF
    };
    for (const Case &c : {Case{"rtscts", CRTSCTS, 0}, Case{"xonxoff", 0, IXON | IXOFF}, Case{"none", 0, 0}}) {
        for (const bool onBefore : {false, true}) {
            SCOPED_TRACE(std::string(c.flow) + (onBefore ? ", both on before" : ", both off before"));
            Pty pty;
            termios t = pty.settings();
            t.c_cflag = onBefore ? t.c_cflag | CRTSCTS : t.c_cflag & ~CRTSCTS;
            t.c_iflag = onBefore ? t.c_iflag | IXON | IXOFF : t.c_iflag & ~(IXON | IXOFF);
            pty.apply(t);
            const termios before = pty.settings();
            Tool tool(kTavikSerial, {"-F", c.flow, pty.path(), "listen"});
            ASSERT_TRUE(pty.waitUntilRaw());
            // The flow control follows the library's open: polled for.
            const auto asked = [&] {
                const termios now = pty.settings();
                return (now.c_cflag & CRTSCTS) == c.cflag && (now.c_iflag & (IXON | IXOFF)) == c.iflag;
            };
            const auto deadline = Clock::now() + 10s;
            while (!asked() && Clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(asked());
            tool.signal(SIGTERM);
            EXPECT_EQ(tool.wait().status, 0);
            EXPECT_TRUE(sameSettings(pty.settings(), before));
        }
    }
}

TEST(SerialTool, XoffFromThePeerHoldsTheOutputOfXonxoffUntilXon)
{
    Pty device;
    Pty keyboard;
    Tool tool(kTavikSerial, {"-F", "xonxoff", "-t", "20000", device.path(), "term"}, keyboard.path().c_str());
    ASSERT_TRUE(device.waitUntilRaw());
    ASSERT_TRUE(keyboard.waitUntilRaw()); // after the device's flow control
    device.send("\x13");
    keyboard.send("held");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(device.pending(), "") << "sent after XOFF";
    device.send("\x11");
    EXPECT_EQ(device.receive(4), "held");
    keyboard.send("\x1d");
    EXPECT_EQ(tool.wait().status, 0);
}

TEST(SerialTool, ModemLinesOnADeviceWithoutThemFailWithOneLine)
{
    Pty pty; // a pty has no modem lines
    const Result r = run(kTavikSerial, {"-D", "1", pty.path(), "send", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavik-serial: modem lines " + pty.path() + ": Inappropriate ioctl for device\n");
    EXPECT_EQ(pty.pending(), "") << "sent although the line was not as asked";
}

TEST(SerialTool, BreakHoldsTheLineForItsTimeAndLeavesTheSettings)
{
    Pty pty;
    const termios before = pty.settings();
    const auto start = Clock::now();
    const Result r = run(kTavikSerial, {pty.path(), "break", "300"});
    EXPECT_TRUE(sameSettings(pty.settings(), before));
    // qemu's user mode passes no break ioctl on: the tool says so in one line.
    if (tavik::test::underEmulation() && r.status == 1) {
        EXPECT_EQ(r.err, "tavik-serial: break " + pty.path() + ": Function not implemented\n");
        return;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_GE(Clock::now() - start, 300ms);
}

// term: a second pty is the engineer's terminal on standard input.
TEST(SerialTool, TermCarriesKeysToTheDeviceAndItsBytesToTheScreenUntilCtrlBracket)
{
    Pty device;
    Pty keyboard;
    const termios deviceBefore = device.settings();
    const termios keyboardBefore = keyboard.settings();
    Tool tool(kTavikSerial, {device.path(), "term"}, keyboard.path().c_str());
    ASSERT_TRUE(device.waitUntilRaw());
    ASSERT_TRUE(keyboard.waitUntilRaw()) << "the terminal is not raw: keys would wait for a line end";
    keyboard.send("AT\r\x03");
    EXPECT_EQ(device.receive(4), "AT\r\x03") << "Ctrl-C is a key for the device";
    device.send("OK\n\x01");
    EXPECT_EQ(keyboard.receive(4), "OK\n\x01") << "the device's bytes as they came";
    keyboard.send("x\x1dy");
    const Result r = tool.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tavik-serial: " + device.path() + ": Ctrl-] ends the session\n");
    EXPECT_EQ(device.pending(), "x") << "what follows Ctrl-] is not sent";
    EXPECT_TRUE(sameSettings(device.settings(), deviceBefore));
    EXPECT_TRUE(sameSettings(keyboard.settings(), keyboardBefore));
}

TEST(SerialTool, TermWithInputFromAPipeEndsOnceTheDeviceIsQuietAfterIt)
{
    Pty device;
    const Result r = run(kTavikSerial, {"-t", "200", device.path(), "term"}); // standard input: /dev/null
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no hint without a terminal";
}

// The tool refuses a rate the library does not program, and names the ones
// it takes; the library must then run each of those: a rate it does not know
// would open at 9600 and the tool fail.
TEST(SerialTool, EveryRateItTakesTheLibraryRuns)
{
    const Result refused = run(kTavikSerial, {"-b", "12345", "/dev/null", "send", "x"});
    const std::string lead = "supports (";
    const size_t from = refused.err.find(lead);
    const size_t to = refused.err.find(')', from);
    ASSERT_NE(from, std::string::npos) << refused.err;
    ASSERT_NE(to, std::string::npos) << refused.err;
    std::istringstream list(refused.err.substr(from + lead.size(), to - from - lead.size()));
    std::vector<std::string> rates;
    for (std::string rate; std::getline(list, rate, ',');)
        rates.push_back(rate.substr(rate.find_first_not_of(' ')));
    ASSERT_FALSE(rates.empty()) << refused.err;
    Pty pty;
    for (const std::string &rate : rates) {
        SCOPED_TRACE(rate);
        const Result r = run(kTavikSerial, {"-b", rate, pty.path(), "send", "x"});
        // qemu's user mode carries speeds only up to B460800 to the kernel:
        // there the line keeps another, which a rate unknown to the library
        // (opened at 9600, the asked rate kept) would not show.
        if (tavik::test::underEmulation() && std::stol(rate) > 460800 && r.status == 1) {
            EXPECT_EQ(
                r.err.rfind("tavik-serial: serial_open " + pty.path() + ": the UART does not run " + rate, 0),
                0u)
                << r.err;
            EXPECT_EQ(r.err.find("(it runs at " + rate + ")"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(pty.pending(), "x");
    }
}

} // namespace
