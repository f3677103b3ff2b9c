// SPDX-License-Identifier: MIT
// The bring-up tools' command lines: a bad one exits 2 with one line of
// reason and a pointer to --help, before any device is touched; --help and
// --version answer wherever they stand.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "skip.h"
#include "tool_paths.h"
#include "tool_pty.h"
#include "tool_run.h"

namespace {

using tavik::test::firstLine;
using tavik::test::lineCount;
using tavik::test::printCommandLine;
using tavik::test::Pty;
using tavik::test::run;
using tavik::test::toolName;
using Result = tavik::test::ToolResult;

// One refused command line and the reason it must give. The tables fill it by position, so a row
// reads as tool, arguments, expected text.
struct UsageCase {
    const char *tool;
    // An empty list is a case of its own: the tool started with no arguments at all must say what
    // is missing.
    std::vector<std::string> args;
    const char *message; // part of the first line on standard error
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UsageCase. Without it a failing row would be reported as a dump of the struct's bytes instead of
// a command line that can be read.
void PrintTo(const UsageCase &c, std::ostream *os) { printCommandLine(c.tool, c.args, os); }

// Holds no state. The fixture exists so that both tables below run through the same test body,
// each row as a test of its own: one failing row hides none of the others.
class ToolUsageError : public testing::TestWithParam<UsageCase> {};

// On this host every CAN and GPIO call fails (status 1): a status 2 shows
// that the input was refused before anything was tried.
TEST_P(ToolUsageError, ExitsTwoWithOneLineOfReasonAndAPointerToHelp)
{
    const UsageCase &c = GetParam();
    // The tool runs once, and all checks below read this one result, so status, output and
    // messages belong to the same run.
    const Result r = run(c.tool, c.args);
    const std::string name = toolName(c.tool);
    EXPECT_EQ(r.status, 2);
    // A refusal goes to standard error alone: a caller that captures standard output must not find
    // the reason among its data.
    EXPECT_EQ(r.out, "");
    // One line for the reason and one for the pointer. A full usage text printed along with them,
    // or a reason that breaks onto a second line, fails here.
    EXPECT_EQ(lineCount(r.err), 2u) << r.err;
    // rfind with position 0 can match only at the very start, so this is a "starts with" test.
    // "tavik-serial: unknown option -q" gives 0, while the same text behind another prefix gives
    // npos.
    EXPECT_EQ(firstLine(r.err).rfind(name + ": ", 0), 0u) << r.err;
    // A match anywhere in the first line will do, which lets a row hold only the part that
    // matters: "channel '1x'" leaves the list of valid channels to the row for channel 3. The
    // second line is not searched, so the pointer to --help cannot satisfy a row by accident.
    EXPECT_NE(firstLine(r.err).find(c.message), std::string::npos) << r.err;
    // Everything after the first newline must be the pointer, final newline included. Without a
    // newline, find returns npos, and npos + 1 wraps to 0: substr then yields the whole text and
    // the comparison fails instead of throwing.
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "Try '" + name + " --help'.\n");
}

// Many rows sit just past a limit. The number of digits decides which limit an identifier meets:
// 800 has three and is held to 7FF, 20000000 has eight and is held to 1FFFFFFF, while 12 and 1234
// fit neither form and are malformed. In the same way 3600001 is one above the longest gap for
// gen, and 9 is one above the longest data length. A row should carry a single fault, or the
// message it expects depends on which fault the tool finds first.
const UsageCase kUsageCases[] = {
    {kTavikCan, {}, "a command is missing"},
    {kTavikCan, {"blink", "0"}, "unknown command 'blink'"},
    {kTavikCan, {"-q"}, "unknown option -q"},
    {kTavikCan, {"--frob", "send"}, "unknown option '--frob'"},
    {kTavikCan, {"send", "3", "123#00"}, "channel '3' is not one of 0 to 2 or lnxcan1, lnxcan2, can2"},
    {kTavikCan, {"send", "-1", "123#00"}, "unknown option -1"},
    {kTavikCan, {"send", "1x", "123#00"}, "channel '1x'"},
    {kTavikCan, {"send", "lnxcan3", "123#00"}, "channel 'lnxcan3'"},
    {kTavikCan, {"send", "LNXCAN1", "123#00"}, "channel 'LNXCAN1'"},
    {kTavikCan, {"send", "-n", "1", "0", "123#00"}, "send takes no option -n"},
    {kTavikCan, {"send", "0"}, "at least one frame"},
    {kTavikCan, {"send", "0", "12#00"}, "malformed frame '12#00'"},
    {kTavikCan, {"send", "0", "1234#00"}, "malformed frame '1234#00'"},
    {kTavikCan, {"send", "0", "123"}, "malformed frame '123'"},
    {kTavikCan, {"send", "0", "12G#00"}, "malformed frame '12G#00'"},
    {kTavikCan, {"send", "0", "800#00"}, "at most 7FF"},
    {kTavikCan, {"send", "0", "20000000#00"}, "at most 1FFFFFFF"},
    {kTavikCan, {"send", "0", "123#0"}, "pairs of hex digits"},
    {kTavikCan, {"send", "0", "123#.00"}, "pairs of hex digits"},
    {kTavikCan, {"send", "0", "123#00..11"}, "pairs of hex digits"},
    {kTavikCan, {"send", "0", "123#00."}, "pairs of hex digits"},
    {kTavikCan, {"send", "0", "123#001122334455667788"}, "more than 8 data bytes"},
    {kTavikCan, {"send", "0", "123#R"}, "remote frames cannot be sent"},
    {kTavikCan, {"send", "0", "123##1"}, "CAN FD frames cannot be sent"},
    // One bad frame among good ones: none of them is sent.
    {kTavikCan, {"send", "0", "123#00", "456#zz"}, "malformed frame '456#zz'"},
    {kTavikCan, {"dump"}, "dump wants a channel"},
    {kTavikCan, {"dump", "-x", "0"}, "unknown option -x"},
    {kTavikCan, {"dump", "-n"}, "option -n wants a value"},
    {kTavikCan, {"dump", "-n", "0", "0"}, "-n wants a count above 0"},
    // Options after the operands are options all the same.
    {kTavikCan, {"dump", "1", "-n", "0"}, "-n wants a count above 0"},
    {kTavikCan, {"dump", "1", "123:7FF", "-n"}, "option -n wants a value"},
    {kTavikCan, {"dump", "-g", "5", "1"}, "dump takes no option -g"},
    {kTavikCan, {"dump", "-t", "x", "1"}, "-t wants a, d, z or A, not 'x'"},
    {kTavikCan, {"dump", "-tad", "1"}, "-t wants a, d, z or A, not 'ad'"},
    {kTavikCan, {"dump", "-l", "-t", "a", "1"}, "-t does not go with -l"},
    {kTavikCan, {"state", "-t", "a", "1"}, "state takes no option -t"},
    {kTavikCan, {"dump", "0", "123"}, "malformed filter '123'"},
    {kTavikCan, {"dump", "0", "123:"}, "malformed filter '123:'"},
    {kTavikCan, {"dump", "0", "123456789:7FF"}, "malformed filter"},
    {kTavikCan, {"bitrate", "0"}, "bitrate wants a channel and a rate"},
    {kTavikCan, {"bitrate", "0", "fast"}, "rate 'fast'"},
    {kTavikCan, {"bitrate", "0", "0"}, "rate '0'"},
    {kTavikCan, {"reopen", "4"}, "channel '4'"},
    {kTavikCan, {"state", "0", "1"}, "state wants one channel, or none for all of them"},
    {kTavikCan, {"state", "can3"}, "channel 'can3'"},
    {kTavikCan, {"gen"}, "gen wants a channel"},
    {kTavikCan, {"gen", "0", "1"}, "gen wants a channel"},
    {kTavikCan, {"gen", "-l", "0"}, "gen takes no option -l"},
    {kTavikCan, {"gen", "-g", "x", "0"}, "-g wants milliseconds from 0 to 3600000"},
    {kTavikCan, {"gen", "0", "-g", "3600001"}, "-g wants milliseconds"},
    {kTavikCan, {"gen", "-n", "0", "0"}, "-n wants a count above 0"},
    {kTavikCan, {"gen", "-I", "12", "0"}, "-I wants r, i or an identifier, not '12'"},
    {kTavikCan, {"gen", "-I", "800", "0"}, "at most 7FF"},
    {kTavikCan, {"gen", "-I", "20000000", "0"}, "at most 1FFFFFFF"},
    {kTavikCan, {"gen", "-I", "x", "0"}, "-I wants r, i or an identifier"},
    {kTavikCan, {"gen", "-L", "9", "0"}, "-L wants a length of 0 to 8, r or i, not '9'"},
    {kTavikCan, {"gen", "-L", "R", "0"}, "-L wants a length"},
    {kTavikCan,
     {"gen", "-D", "123", "0"},
     "-D wants r, i or 1 to 8 data bytes in hex (pairs of digits), not '123'"},
    {kTavikCan, {"gen", "-D", "112233445566778899", "0"}, "-D wants r, i or 1 to 8 data bytes"},
    {kTavikCan, {"gen", "-D", "12zz", "0"}, "-D wants r, i or 1 to 8 data bytes"},
    {kTavikCan, {"gen", "-D", "", "0"}, "-D wants r, i or 1 to 8 data bytes"},
    {kTavikCan, {"gen", "-d", "0"}, "gen takes no option -d"},
    {kTavikCan, {"send", "-R", "0", "123#00"}, "send takes no option -R"},
    {kTavikCan, {"dump", "-R", "0"}, "dump takes no option -R"},
    {kTavikCan, {"dump", "-D", "i", "0"}, "dump takes no option -D"},
    // Several channels, then the filters.
    {kTavikCan, {"dump", "0", "2", "0"}, "channel lnxcan1 is named twice"},
    {kTavikCan, {"dump", "1", "lnxcan2"}, "channel lnxcan2 is named twice"},
    {kTavikCan, {"dump", "any", "1"}, "'any' stands for all channels"},
    {kTavikCan, {"dump", "0", "any"}, "'any' stands for all channels"},
    {kTavikCan, {"dump", "0", "1", "123"}, "malformed filter '123'"},
    {kTavikCan, {"dump", "0", "123:7FF", "1"}, "malformed filter '1'"},
    {kTavikCan, {"dump", "lnxcan3", "1"}, "channel 'lnxcan3'"},
    {kTavikCan, {"dump", "-r", "0", "1"}, "-r wants a receive buffer size in bytes, not '0'"},
    {kTavikCan, {"dump", "-r", "4k", "1"}, "-r wants a receive buffer size"},
    {kTavikGpio, {}, "a command is missing"},
    {kTavikGpio, {"get", "x"}, "pin 'x' is not a number"},
    {kTavikGpio, {"get", "-5"}, "unknown option -5"},
    {kTavikGpio, {"get", "-n", "1", "5"}, "get takes no option -n"},
    {kTavikGpio, {"get", "5", "6"}, "get wants one pin"},
    {kTavikGpio, {"set", "5", "2"}, "value '2' is not 0 or 1"},
    {kTavikGpio, {"set", "5", "01"}, "value '01' is not 0 or 1"},
    {kTavikGpio, {"set", "5"}, "set wants a pin and a value"},
    {kTavikGpio, {"direction", "5", "sideways"}, "direction 'sideways' is not in or out"},
    {kTavikGpio, {"edge", "5", "up"}, "edge 'up' is not none, rising, falling or both"},
    {kTavikGpio, {"edge", "5"}, "edge wants a pin and an edge"},
    {kTavikGpio, {"watch"}, "watch wants at least one pin"},
    {kTavikGpio, {"watch", "5", "six"}, "pin 'six' is not a number"},
    {kTavikGpio, {"watch", "-n", "x", "5"}, "-n wants a count above 0"},
    {kTavikGpio, {"watch", "-z", "5"}, "unknown option -z"},
    {kTavikGpio, {"watch", "5", "-n", "0"}, "-n wants a count above 0"},
    {kTavikGpio, {"info", "5"}, "info takes no operand"},
    {kTavikGpio, {"unexport"}, "unexport wants at least one pin"},
    {kTavikGpio, {"unexport", "5", "x"}, "pin 'x' is not a number"},
    {kTavikGpio, {"--frob"}, "unknown option '--frob'"},
    {kTavikSerial, {}, "a device and a command are missing"},
    {kTavikSerial, {"/dev/null"}, "a command is missing"},
    {kTavikSerial, {"/dev/null", "shout", "x"}, "unknown command 'shout'"},
    {kTavikSerial, {"-q", "/dev/null", "send", "x"}, "unknown option -q"},
    {kTavikSerial, {"-b", "fast", "/dev/null", "send", "x"}, "-b wants a baud rate"},
    // The rates hal_serial.h lists; any other the library would run at 9600.
    {kTavikSerial,
     {"-b", "12345", "/dev/null", "send", "x"},
     "-b wants a baud rate the library supports (110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, "
     "115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, "
     "3500000, 4000000), not '12345'"},
    {kTavikSerial, {"/dev/null", "send", "-b", "250000", "x"}, "not '250000'"},
    {kTavikSerial, {"/dev/null", "send", "-b", "4000001", "x"}, "not '4000001'"},
    {kTavikSerial, {"-f", "9N1", "/dev/null", "send", "x"}, "-f wants data bits, parity and stop bits"},
    {kTavikSerial, {"-f", "8X1", "/dev/null", "send", "x"}, "-f wants"},
    {kTavikSerial, {"-f", "8N3", "/dev/null", "send", "x"}, "-f wants"},
    {kTavikSerial, {"-f", "8N", "/dev/null", "send", "x"}, "-f wants"},
    {kTavikSerial, {"-t", "-1", "/dev/null", "send", "x"}, "-t wants milliseconds"},
    {kTavikSerial, {"-i", "0", "/dev/null", "send", "x"}, "-i wants milliseconds from 1"},
    {kTavikSerial, {"-i"}, "option -i wants a value"},
    {kTavikSerial, {"/dev/null", "send"}, "send wants one DATA"},
    {kTavikSerial, {"/dev/null", "send", ""}, "DATA is empty"},
    {kTavikSerial, {"/dev/null", "send", "a\\q"}, "unknown escape"},
    {kTavikSerial, {"/dev/null", "send", "\\x4"}, "unknown escape"},
    {kTavikSerial, {"-x", "/dev/null", "send", "0"}, "is not pairs of hex digits"},
    {kTavikSerial, {"-x", "/dev/null", "send", "01  02"}, "is not pairs of hex digits"},
    {kTavikSerial, {"/dev/null", "-x", "send", "0"}, "is not pairs of hex digits"},
    {kTavikSerial, {"/dev/null", "send", "0", "-x"}, "is not pairs of hex digits"},
    {kTavikSerial, {"/dev/null", "send", "-n", "1", "x"}, "send takes no option -n"},
    {kTavikSerial, {"/dev/null", "request"}, "request wants one DATA"},
    {kTavikSerial, {"/dev/null", "listen", "-n", "0"}, "-n wants a count above 0"},
    {kTavikSerial, {"-n", "x", "/dev/null", "listen"}, "-n wants a count above 0"},
    {kTavikSerial, {"/dev/null", "listen", "extra"}, "listen takes no DATA"},
    {kTavikSerial,
     {"/dev/null", "listen", "-t", "q"},
     "-t wants milliseconds, or a, d or z for listen's stamps"},
    {kTavikSerial, {"/dev/null", "listen", "-t", "ad"}, "not 'ad'"},
    {kTavikSerial, {"-t", "a", "/dev/null", "send", "x"}, "send takes no -t a: stamps go with listen"},
    {kTavikSerial, {"-t", "z", "/dev/null", "request", "x"}, "request takes no -t z"},
    {kTavikSerial, {"-F", "hw", "/dev/null", "send", "x"}, "-F wants none, rtscts or xonxoff, not 'hw'"},
    {kTavikSerial, {"-D", "2", "/dev/null", "send", "x"}, "-D wants a level of 0 or 1, not '2'"},
    {kTavikSerial, {"-R", "on", "/dev/null", "listen"}, "-R wants a level of 0 or 1, not 'on'"},
    {kTavikSerial, {"-F", "rtscts", "-R", "1", "/dev/null", "listen"}, "-R does not go with -F rtscts"},
    {kTavikSerial, {"/dev/null", "break"}, "break wants MS"},
    {kTavikSerial, {"/dev/null", "break", "0"}, "break wants milliseconds from 1 to 60000, not '0'"},
    {kTavikSerial, {"/dev/null", "break", "-x", "10"}, "break takes no option -x"},
    {kTavikSerial, {"/dev/null", "term", "x"}, "term takes no operand"},
    {kTavikSerial, {"/dev/null", "term", "-n", "1"}, "term takes no option -n"},
};

// Each row becomes Tools/ToolUsageError.<test name>/N, with N the row's index from 0. A row put in
// the middle therefore renumbers those after it, which matters to filters that name a single row.
INSTANTIATE_TEST_SUITE_P(Tools, ToolUsageError, testing::ValuesIn(kUsageCases));

// The shared messages point at what was meant: the order of the words, the
// commands there are, and "--" before an operand that looks like an option.
const UsageCase kPointedUsageCases[] = {
    {kTavikSerial,
     {"request", "/dev/ttyS1", "PING"},
     "unknown command '/dev/ttyS1': the device comes first, as in 'tavik-serial /dev/ttyS1 request'"},
    {kTavikSerial,
     {"/dev/null", "shout", "x"},
     "unknown command 'shout' (the commands: send, request, listen,"},
    {kTavikSerial,
     {"/dev/null", "send", "-1"},
     "unknown option -1 (an operand that begins with '-' follows '--')"},
    {kTavikCan, {"send", "-1", "123#00"}, "unknown option -1 (an operand that begins with '-' follows '--')"},
    {kTavikCan, {"blink", "0"}, "unknown command 'blink' (the commands: "},
    {kTavikGpio, {"get", "-5"}, "unknown option -5 (an operand that begins with '-' follows '--')"},
    {kTavikGpio, {"blink", "5"}, "unknown command 'blink' (the commands: "},
};

// The prefix must differ from Tools, as the two instantiations share a fixture. These rows pass
// through all the checks of the first table; four of them repeat command lines from there and pin
// a longer part of the message. In the first row "request" stands where the device belongs, so
// "/dev/ttyS1" is read as the command, and the hint has to turn the two round.
INSTANTIATE_TEST_SUITE_P(Pointed, ToolUsageError, testing::ValuesIn(kPointedUsageCases));

// The help and version options must win over whatever else is on the line, including a line that
// would be refused without them.
TEST(ToolUsage, HelpAndVersionGoToStandardOutputAndExitZeroWhereverTheyStand)
{
    struct Line {
        const char *tool;
        std::vector<std::string> args;
    };
    // "watch 5" and "gen -g 10 1" are complete commands, so a tool that began work before it had
    // read all its arguments would not give the help here. "/dev/null send" lacks its DATA and
    // would otherwise end with status 2. The last row puts --help between the device and the
    // command.
    const Line kHelp[] = {
        {kTavikCan, {"--help"}},
        {kTavikCan, {"-h"}},
        {kTavikCan, {"dump", "--help"}},
        {kTavikCan, {"gen", "-g", "10", "1", "--help"}},
        {kTavikGpio, {"--help"}},
        {kTavikGpio, {"watch", "5", "--help"}},
        {kTavikSerial, {"--help"}},
        {kTavikSerial, {"/dev/null", "send", "--help"}},
        {kTavikSerial, {"-x", "/dev/null", "--help", "listen"}},
    };
    for (const Line &l : kHelp) {
        const std::string name = toolName(l.tool);
        // The first argument is enough to tell the rows of one tool apart. front() needs at least
        // one argument, so an empty list must not be added to this table.
        SCOPED_TRACE(name + " " + l.args.front());
        const Result help = run(l.tool, l.args);
        EXPECT_EQ(help.status, 0);
        // The space after the name is part of the match, so a longer name that merely begins with
        // this one does not pass.
        EXPECT_EQ(help.out.rfind("usage: " + name + " ", 0), 0u) << help.out;
        // Help that was asked for is a result, not a complaint: the reverse of a refusal, which
        // leaves standard output empty.
        EXPECT_EQ(help.err, "");
    }
    for (const char *tool : {kTavikCan, kTavikGpio, kTavikSerial}) {
        const std::string name = toolName(tool);
        // The vectors are spelled out because nested braces alone would give the loop no element
        // type to deduce. "state" is a command of tavik-can, but for tavik-serial it stands in the
        // device's place: --version has to be answered before that word is judged.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"--version"}, std::vector<std::string>{"state", "--version"}}) {
            SCOPED_TRACE(name + " " + args.front());
            const Result version = run(tool, args);
            EXPECT_EQ(version.status, 0);
            // The whole output is compared, so nothing may come before or after this line. The
            // number is taken from kProjectVersion, and a new version needs no edit here.
            EXPECT_EQ(version.out, name + " (tavik-hal) " + kProjectVersion + "\n");
            EXPECT_EQ(version.err, "");
        }
    }
}

// Status 2 alone would not show whether the device was set up before the fault was found. A
// pseudo-terminal stands in for the serial port, so that its mode and the bytes sent to it can be
// examined afterwards.
TEST(ToolUsage, ABadSerialCommandLineLeavesTheDeviceAlone)
{
    // One terminal serves all the command lines, so a change made by one run can make the checks
    // of later ones fail as well: read the first failure first.
    Pty pty;
    // Each line names a usable device and has one fault. In three of them the device comes before
    // the fault, which catches a tool that opens the device as soon as it has read the path.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-f", "8Q1", pty.path(), "send", "x"},
          std::vector<std::string>{"-z", pty.path(), "send", "x"},
          std::vector<std::string>{pty.path(), "send", "ok\\"},
          std::vector<std::string>{pty.path(), "listen", "-n", "none"},
          std::vector<std::string>{"-b", "12345", pty.path(), "send", "x"},
          std::vector<std::string>{pty.path(), "request", "x", "-b", "250000"}}) {
        EXPECT_EQ(run(kTavikSerial, args).status, 2);
        // This relies on the terminal being in canonical (line) mode to begin with; setting the
        // port up for raw bytes would clear that mode.
        EXPECT_TRUE(pty.canonical()) << "the tool programmed the device";
        // The DATA "ok" with a trailing backslash is the telling case: a tool that sent bytes
        // while still decoding the escapes would leave "ok" here before it failed.
        EXPECT_EQ(pty.pending(), "") << "the tool wrote to the device";
    }
}

// The help names the channels in its text; the refusal of an unknown one
// names them from the library's channel table. Both must say the same.
TEST(ToolUsage, CanHelpNamesTheChannelsOfTheLibrarysTable)
{
    const std::string help = run(kTavikCan, {"--help"}).out;
    // 9 lies outside the table and the frame is well formed, so the channel is the only fault and
    // the message lists the valid ones.
    const std::string refusal = run(kTavikCan, {"send", "9", "123#00"}).err;
    const std::string helpLead = "CHANNEL is ";
    const size_t helpAt = help.find(helpLead);
    const size_t refusalAt = refusal.find("is not one of ");
    // These two are assertions, not expectations, because the offsets are used for cutting below.
    // npos plus the 11 characters of the lead would wrap to 10 and cut out unrelated text.
    ASSERT_NE(helpAt, std::string::npos) << help;
    ASSERT_NE(refusalAt, std::string::npos) << refusal;
    // "0, 1 or 2, or the interface's name (A, B, C);" against "0 to 2 or A, B, C".
    const std::string said =
        help.substr(helpAt + helpLead.size(), help.find(';', helpAt) - helpAt - helpLead.size());
    // The offset was found in the whole message but holds for its first line too, as both start at
    // 0. The list must end that line: "0 to 2 or lnxcan1, lnxcan2, can2" is what remains, and
    // anything added behind it would count as part of the names.
    const std::string table = firstLine(refusal).substr(refusalAt + std::strlen("is not one of "));
    // What follows the first " or ": here "lnxcan1, lnxcan2, can2".
    const std::string names = table.substr(table.find(" or ") + std::strlen(" or "));
    // The highest channel number, between "0 to " and " or ". In "0 to 2 or ..." the " or " is at
    // 6 and the lead is 5 long, so one character is taken: "2".
    const std::string last = table.substr(std::strlen("0 to "), table.find(" or ") - std::strlen("0 to "));
    // The brackets pin both ends of the list, so a name added, dropped or moved on one side only
    // is noticed.
    EXPECT_NE(said.find("(" + names + ")"), std::string::npos) << said << " | " << table;
    // With "2" this looks for " or 2," in the help; the comma keeps a longer number that starts
    // with the same digit from matching. A fourth channel in the table would make it " or 3,", and
    // the help text has to follow by hand.
    EXPECT_NE(said.find(" or " + last + ","), std::string::npos) << said << " | " << table;
}

} // namespace
