// dyx_host end to end: the built driver library, loaded by the command-line host, against the
// simulator on a pseudo-terminal. Each run is a separate process, as in daily use.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HostTestSupport.h"
#include "RunningSimulator.h"

namespace toolstest {
namespace {

const std::vector<std::string> kInitialValues = {"--set",           "DM0100=1234", "--set",  "T005=42", "--set",
                                                 "T005.preset=100", "--set",       "MODE=0", "--set",   "MODEL=50"};

// dyx_host on `device` with the line settings a pseudo-terminal carries and a short read time-out.
std::vector<std::string> HostCommandOn(const std::string& device, std::vector<std::string> arguments,
                                       const std::string& timeoutMs = "200") {
    // The caller's arguments come first and the port options are appended. Parity is none here
    // even though `describe` reports even parity as the default. The default read time-out is 200
    // ms; the silent-controller test passes "20" so that its wait for a reply stays short.
    arguments.insert(arguments.end(), {"--port", device, "--parity", "none", "--timeout", timeoutMs});
    return Host(arguments);
}

// gtest builds a new fixture object for each test, so each test starts its own simulator seeded
// with kInitialValues. Writes made in one test are never seen by another.
class HostEndToEndTest : public ::testing::Test {
protected:
    // The member initializer starts the simulator before SetUp runs. SetUp then only has to assert
    // that it is ready.
    RunningSimulator Simulator{kInitialValues};

    // A failed ASSERT in SetUp stops the test before its body runs, so no test talks to a
    // simulator that never came up.
    void SetUp() override { ASSERT_TRUE(Simulator.Ready()); }

    // Runs the host against this fixture's own simulator device with the default 200 ms time-out,
    // and waits for the process to end.
    ProgramResult OnPort(const std::vector<std::string>& arguments) {
        return RunProgram(HostCommandOn(Simulator.DevicePath(), arguments));
    }
};

struct SessionStep {
    std::vector<std::string> Arguments;
    int ExitStatus;
    const char* Output;
    // An empty ErrorPart always matches, because std::string::find("") returns 0. Steps that leave
    // it out therefore accept any standard error.
    const char* ErrorPart = ""; // a part of standard error
};

// One session, in order: each write is read back by a later step.
const SessionStep kSessionSteps[] = {
    {{"read", "DM$0100"}, 0, "DM$0100 = 1234\n"},
    {{"write", "DM$0100", "4321"}, 0, "DM$0100 <- 4321: done\n"},
    {{"read", "DM$0100"}, 0, "DM$0100 = 4321\n"},
    {{"read", "dm$0100", "RTR0005", "RTP0005", "RK$0000"},
     0,
     "dm$0100 = 4321\nRTR0005 = 42\nRTP0005 = 100\nRK$0000 = 50\n"},
    {{"write", "RD$00105", "1"}, 0, "RD$00105 <- 1: done\n"},
    {{"read", "RD$00105"}, 0, "RD$00105 = 1\n"},
    {{"write", "RD$00105", "0"}, 0, "RD$00105 <- 0: done\n"},
    {{"read", "RD$00105"}, 0, "RD$00105 = 0\n"},
    {{"write", "RTP0005", "300"}, 0, "RTP0005 <- 300: done\n"},
    {{"read", "RTP0005", "RTR0005"}, 0, "RTP0005 = 300\nRTR0005 = 42\n"},
    {{"write", "M$$00000", "1"}, 0, "M$$00000 <- 1: done\n"},
    {{"read", "M$$00000"}, 0, "M$$00000 = 1\n"},
    {{"read", "DM$0100", "--type", "bit"}, 1, "", "DM$0100: the driver refused the address as a bit (code 3)"},
    {{"write", "RHP0001", "5"}, 1, "", "RHP0001 <- 5: the driver refused the call by itself and sent nothing"},
    {{"read", "DM$0100", "XX$0001"}, 1, "", "XX$0001: the driver refused the address as a word (code 3)"},
    {{"read", "DM$0099..+3"}, 0, "DM$0099 = 0\nDM$0100 = 4321\nDM$0101 = 0\n"},
};

// All steps share one simulator and run in table order, so step three reads the 4321 written by
// step two. The last step expands DM$0099..+3 into three addresses: DM$0099 and DM$0101 were never
// seeded and read 0, and DM$0100 still holds 4321. The mixed read of DM$0100 and XX$0001 expects
// empty standard output, so the valid first address is not printed either.
TEST_F(HostEndToEndTest, SessionReadsWritesAndReadsBack) {
    for (const SessionStep& step : kSessionSteps) {
        // Every step has at least two arguments, because Arguments[1] is read without a check.
        SCOPED_TRACE(step.Arguments.front() + " " + step.Arguments[1]);
        const ProgramResult result = OnPort(step.Arguments);
        EXPECT_TRUE(result.Exited);
        EXPECT_EQ(result.ExitStatus, step.ExitStatus) << result.Err;
        EXPECT_EQ(result.Out, step.Output);
        // The stderr check runs even on steps with exit status 0, where the empty ErrorPart makes
        // it pass.
        EXPECT_NE(result.Err.find(step.ErrorPart), std::string::npos) << result.Err;
    }
}

// `describe` is run without a port, so the fixture's simulator is started but never used.
TEST_F(HostEndToEndTest, DescribeShowsNameBannerAndDefaults) {
    const ProgramResult result = RunProgram(Host({"describe"}));
    EXPECT_EQ(result.ExitStatus, 0) << result.Err;
    EXPECT_NE(result.Out.find("Driver name: KEYENCE KV Series\n"), std::string::npos) << result.Out;
    // Only the first three characters of the box are checked, so the banner's text can change
    // without breaking this test.
    EXPECT_NE(result.Out.find("\u2554\u2550\u2550"), std::string::npos) << "the banner's box, in UTF-8";
    EXPECT_NE(result.Out.find("Version 7.00"), std::string::npos);
    EXPECT_NE(result.Out.find("State size:"), std::string::npos);
    // The defaults line must match exactly, including the trailing newline. It says parity even,
    // unlike the parity none that HostCommandOn passes.
    EXPECT_NE(result.Out.find("Defaults:    9600 baud, 8 data bits, 1 stop bit, parity even\n"), std::string::npos);
}

struct CheckCase {
    std::vector<std::string> Arguments;
    int ExitStatus;
    const char* Output;
};

// RD$00105 and M$$00000 are reported as bit without --type, which matches the five-digit guess
// tested by DataTypeFor. dm$12a4 is refused because 'a' sits among its digits. In the last case
// one refused address out of two is enough for status 1, and the done line for AT00000 is still
// printed first.
const CheckCase kCheckCases[] = {
    {{"DM$1234"}, 0, "DM$1234 as word: done\n"},
    {{"DM$1234", "--type", "bit"}, 1, "DM$1234 as bit: refused: the address, data type or reply was not accepted\n"},
    {{"RD$00105"}, 0, "RD$00105 as bit: done\n"},
    {{"M$$00000"}, 0, "M$$00000 as bit: done\n"},
    {{"dm$12a4"}, 1, "dm$12a4 as word: refused: the address, data type or reply was not accepted\n"},
    {{"AT00000", "RD$0010"},
     1,
     "AT00000 as word: done\nRD$0010 as word: refused: the address, data type or reply was not accepted\n"},
};

// `check` runs through plain Host with no port options, so it never opens the simulator's device.
TEST_F(HostEndToEndTest, CheckNeedsNoPortAndSaysDoneOrRefused) {
    for (const CheckCase& c : kCheckCases) {
        SCOPED_TRACE(c.Arguments.front());
        // Builds "check" followed by the case's addresses and any --type option.
        std::vector<std::string> arguments{"check"};
        arguments.insert(arguments.end(), c.Arguments.begin(), c.Arguments.end());
        const ProgramResult result = RunProgram(Host(arguments));
        EXPECT_EQ(result.ExitStatus, c.ExitStatus) << result.Err;
        EXPECT_EQ(result.Out, c.Output);
    }
}

struct HintCase {
    std::string Address;
    // With an empty Hint, the test requires that standard error contain no "dyx_host: hint: " line
    // at all.
    std::string Hint; // a part of the hint line; empty: no hint may be given
};

// Addresses as a shell leaves them when they are typed without quotes, each with the hint that must
// name the address meant; every address named is one the driver takes. dyx_host's parent here is this
// test, so this test's process id plays the shell's for '$$'.
const std::vector<HintCase> kHintCases = {
    {"DMbash100", "DMbash100 looks like DM$0100 typed without quotes: the shell replaced '$0' with its own name, "
                  "bash. Quote the address in single quotes (double quotes do not stop the shell): 'DM$0100'\n"},
    {"DM-bash100", "the shell replaced '$0' with its own name, -bash. Quote"},
    {"TM/usr/bin/zsh012", "TM/usr/bin/zsh012 looks like TM$0012 typed without quotes"},
    {"RDdash0105", "RDdash0105 looks like RD$00105 typed without quotes"},
    {"DM./run.sh100", "the shell replaced '$0' with the script's path, ./run.sh."},
    {"DMQ100", "the shell replaced '$0' with 'Q'."},
    {"DM0100", "did you mean 'DM$0100'? The driver's addresses have a '$' where the simulator's item names have"},
    {"m00000", "did you mean 'm$$00000'?"},
    {"M" + std::to_string(getpid()) + "00000",
     "looks like M$$00000 typed without quotes: the shell replaced '$$' with its process id, " +
         std::to_string(getpid()) + "."},
    {"DM234", "DM234 looks like DM$N234 typed without quotes: the shell replaced '$N' (N a digit from 1 to 9) with "
              "its N-th argument, usually nothing. Quote the address in single quotes (double quotes do not stop "
              "the shell): 'DM$N234', such as 'DM$1234'\n"},
    {"XX$0100", ""},
    {"DM 0100", ""},
    {"DM$X100", ""},
    {"DMbash10", ""},
    {"garbage", ""},
    {"12345", ""},
};

// This test has no simulator. `read` is given a port that does not exist and must still exit with
// 1, not the 10 that a missing port gives, which shows the address is judged first.
TEST(HostAddressHintTest, ARefusedAddressGetsAHintWhenTheShellAteItsDollar) {
    for (const HintCase& c : kHintCases) {
        SCOPED_TRACE(c.Address);
        // Both commands must produce the same hint, so the hint does not depend on which command
        // refused the address.
        for (const char* command : {"check", "read"}) {
            SCOPED_TRACE(command);
            std::vector<std::string> arguments{command, c.Address};
            // The address is checked before the port is touched, so the port need not exist.
            if (std::string(command) == "read") arguments.insert(arguments.end(), {"--port", "/dev/ttyNoSuchPort9"});
            const ProgramResult result = RunProgram(Host(arguments));
            EXPECT_EQ(result.ExitStatus, 1) << result.Err;
            const std::size_t hint = result.Err.find("dyx_host: hint: ");
            if (c.Hint.empty()) {
                EXPECT_EQ(hint, std::string::npos) << result.Err;
            } else {
                // The search starts at the hint prefix, so the text must follow "dyx_host: hint:
                // ". If the prefix is missing, hint is npos, find from npos returns npos, and the
                // check fails.
                EXPECT_NE(result.Err.find(c.Hint, hint), std::string::npos)
                    << "wanted: " << c.Hint << "\ngot: " << result.Err;
            }
        }
    }
}

// Three polls at 10 ms all see 1234 because nothing writes DM$0100 in between. The value line
// therefore appears once, and then the count ends the watch with status 0.
TEST_F(HostEndToEndTest, WatchPrintsAValueOnceAndEndsAfterItsCount) {
    const ProgramResult result = OnPort({"watch", "DM$0100", "--interval", "10", "--count", "3"});
    EXPECT_EQ(result.ExitStatus, 0) << result.Err;
    EXPECT_NE(result.Out.find("] DM$0100 = 1234\n"), std::string::npos) << result.Out;
    // Searches again from one character past the first match; finding nothing there proves the
    // value was printed only once.
    EXPECT_EQ(result.Out.find("DM$0100 = 1234", result.Out.find("DM$0100 = 1234") + 1), std::string::npos)
        << "an unchanged value is printed once";
    EXPECT_NE(result.Out.find("watch ended after 3 polls\n"), std::string::npos);
}

TEST_F(HostEndToEndTest, WatchEndsCleanlyOnSigterm) {
    // No --count is given, so the watch runs until the signal arrives.
    ChildProcess watch(HostCommandOn(Simulator.DevicePath(), {"watch", "DM$0100", "--interval", "20"}));
    // The test waits for the first value line before signalling, so SIGTERM arrives while the
    // watch is already polling.
    const std::optional<std::string> first = watch.ReadLine();
    ASSERT_TRUE(first.has_value()) << watch.ErrorOutput();
    EXPECT_NE(first->find("DM$0100 = 1234"), std::string::npos);
    const std::optional<int> status = watch.StopWith(SIGTERM);
    ASSERT_TRUE(status.has_value());
    // Expects a normal exit with status 0 and the "(stopped by signal)" note, rather than death by
    // the signal.
    EXPECT_TRUE(ExitedWith(*status, 0));
    EXPECT_NE(watch.OutputSoFar().find("(stopped by signal)"), std::string::npos) << watch.OutputSoFar();
}

// The simulator never answers. The 20 ms time-out keeps the wait short, and the failure must be
// status 2 and name the link handshake stage.
TEST(HostFailureTest, SilentControllerIsACommunicationFailure) {
    RunningSimulator simulator({"--silent-always"});
    ASSERT_TRUE(simulator.Ready());
    const ProgramResult result = RunProgram(HostCommandOn(simulator.DevicePath(), {"read", "DM$0100"}, "20"));
    EXPECT_EQ(result.ExitStatus, 2);
    EXPECT_NE(result.Err.find("link handshake"), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("no reply from the controller"), std::string::npos) << result.Err;
}

// No simulator is needed. A missing device gives status 10, and the message names the path both in
// the open step and in the reason.
TEST(HostFailureTest, PortThatDoesNotExistIsNamed) {
    const ProgramResult result = RunProgram(HostCommandOn("/dev/nope99", {"read", "DM$0100"}));
    EXPECT_EQ(result.ExitStatus, 10);
    EXPECT_NE(result.Err.find("open /dev/nope99: no such device: /dev/nope99 does not exist"), std::string::npos)
        << result.Err;
}

// The expected message quotes the reply bytes with \r\n escaped, and the request as sent: "RD
// DM0100", without the '$' of the address typed.
TEST(HostFailureTest, WrongLengthReplyIsShownWithItsBytes) {
    RunningSimulator simulator({"--set", "DM0100=1234", "--faults-after", "1", "--wrong-length-always"});
    ASSERT_TRUE(simulator.Ready());
    const ProgramResult result = RunProgram(HostCommandOn(simulator.DevicePath(), {"read", "DM$0100"}));
    // Status 3, with nothing on standard output, so a wrong-length reply never produces a value
    // line.
    EXPECT_EQ(result.ExitStatus, 3) << result.Err;
    EXPECT_EQ(result.Out, "");
    EXPECT_NE(result.Err.find("DM$0100: the reply \"0123\\r\\n\" to \"RD DM0100\""), std::string::npos) << result.Err;
}

} // namespace
} // namespace toolstest
