// dyx_host's relay between the driver and the device, end to end against the simulator: the relay
// never changes the line (every byte the device gets is one the trace shows, in order, and every
// value read is right) under flow control held by the device and on a slow line; a Ctrl-C ends it
// within one read time-out while the device holds its input; the device is given back as it was.
#include <gtest/gtest.h>

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HostTestSupport.h"
#include "RunningSimulator.h"

namespace toolstest {
namespace {

using Clock = std::chrono::steady_clock;

// The escaped bytes of every line of `text` that starts with `prefix` and goes in `direction` ("TX" or
// "RX"), one after the other: what crossed the line that way, in order, however it was cut in lines.
std::string Crossed(const std::string& text, const std::string& prefix, const std::string& direction) {
    std::string bytes;
    for (const TracedLine& line : TracedLines(text, prefix)) {
        if (line.Direction == direction) bytes += line.Bytes;
    }
    return bytes;
}

struct RelayCase {
    const char* Name;
    std::vector<std::string> Simulator;
    std::vector<std::string> Command; // the device and --trace are added
    int ExitStatus;
    const char* Out;
};

const RelayCase kRelayCases[] = {
    // The device holds its input from the first read on for longer than the whole call: the held
    // attempts never reach it, so the trace must not show them.
    {"flow control held past the call",
     {"--set", "DM0100=1234", "--faults-after", "1", "--stuck-input", "1", "--stuck-ms", "6000"},
     {"read", "DM$0100", "--timeout", "500"},
     2,
     ""},
    // Held for part of a call: the held attempt is delivered once the device takes input again, and
    // every value still belongs to its address.
    {"flow control held within a call",
     {"--set", "DM0100=100", "--set", "DM0101=101", "--set", "DM0102=102", "--faults-after", "2", "--stuck-input", "1",
      "--stuck-ms", "700"},
     {"read", "DM$0100..DM$0102", "--timeout", "500"},
     0,
     "DM$0100 = 100\nDM$0101 = 101\nDM$0102 = 102\n"},
    {"a slow line",
     {"--baud", "1200", "--set", "DM0100=7", "--set", "DM0101=8"},
     {"read", "DM$0100", "DM$0101", "--baud", "1200", "--timeout", "500"},
     0,
     "DM$0100 = 7\nDM$0101 = 8\n"},
};

TEST(HostRelayTest, EveryByteTheDeviceGetsIsTracedInOrderAndNoneIsAddedOrLost) {
    for (const RelayCase& c : kRelayCases) {
        SCOPED_TRACE(c.Name);
        const std::string transcript = TemporaryPath("transcript.log");
        std::vector<std::string> simulatorArguments = c.Simulator;
        simulatorArguments.insert(simulatorArguments.end(), {"--log", transcript});
        RunningSimulator simulator(simulatorArguments);
        ASSERT_TRUE(simulator.Ready());
        std::vector<std::string> command = c.Command;
        command.insert(command.end(), {"--port", simulator.DevicePath(), "--parity", "none", "--trace"});
        const ProgramResult result = RunProgram(Host(command));
        simulator.Process().StopWith(SIGTERM);
        EXPECT_EQ(result.ExitStatus, c.ExitStatus) << result.Err;
        EXPECT_EQ(result.Out, c.Out);

        // The transcript's RX is what the controller received, its TX what it sent.
        const std::string log = FileText(transcript);
        const std::string sent = Crossed(result.Err, "trace ", "TX");
        EXPECT_EQ(sent, Crossed(log, "", "RX")) << result.Err << "\n" << log;
        EXPECT_NE(sent.find("RD DM0100\\r"), std::string::npos) << result.Err;
        // What the driver received is what the controller sent, as far as it came before the end.
        const std::string received = Crossed(result.Err, "trace ", "RX");
        EXPECT_EQ(received, Crossed(log, "", "TX").substr(0, received.size())) << result.Err << "\n" << log;
        std::remove(transcript.c_str());
    }
}

TEST(HostRelayTest, CtrlCWhileTheDeviceHoldsItsInputEndsWithinOneTimeOut) {
    RunningSimulator simulator({"--faults-after", "1", "--stuck-input", "1", "--stuck-ms", "30000"});
    ASSERT_TRUE(simulator.Ready());
    ChildProcess read(Host(
        {"read", "DM$0100", "--port", simulator.DevicePath(), "--parity", "none", "--timeout", "2000", "--trace"}));
    // The second attempt finds the device holding its input, and the relay holds it back.
    ASSERT_TRUE(read.WaitForError("the device takes no more bytes for now")) << read.ErrorOutput();
    const Clock::time_point asked = Clock::now();
    const std::optional<int> status = read.StopWith(SIGINT, std::chrono::milliseconds(2000));
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    ASSERT_TRUE(status.has_value()) << "still running one time-out after Ctrl-C: " << read.ErrorOutput();
    EXPECT_TRUE(ExitedWith(*status, 130)) << *status;
    EXPECT_NE(read.ErrorOutput().find("stopped by the user"), std::string::npos) << read.ErrorOutput();
    std::printf("Ctrl-C while held: ended after %lld ms\n", static_cast<long long>(tookMs));
}

termios2 DeviceSettings(const std::string& path, int& exclusive) {
    termios2 settings{};
    exclusive = -1;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return settings;
    ioctl(fd, TCGETS2, &settings);
    ioctl(fd, TIOCGEXCL, &exclusive);
    close(fd);
    return settings;
}

struct GivenBackCase {
    const char* Name;
    std::vector<std::string> Simulator;
    int ExitStatus;
};

const GivenBackCase kGivenBackCases[] = {
    {"after a read", {"--set", "DM0100=5"}, 0},
    {"after a read that ends while the device holds its input",
     {"--faults-after", "1", "--stuck-input", "1", "--stuck-ms", "30000"},
     2},
};

TEST(HostRelayTest, TheDeviceIsGivenBackWithItsSettingsAndNotExclusive) {
    for (const GivenBackCase& c : kGivenBackCases) {
        SCOPED_TRACE(c.Name);
        RunningSimulator simulator(c.Simulator);
        ASSERT_TRUE(simulator.Ready());
        int exclusive = -1;
        const termios2 before = DeviceSettings(simulator.DevicePath(), exclusive);
        ASSERT_EQ(exclusive, 0) << "the device must start free";
        const ProgramResult result = RunProgram(Host({"read", "DM$0100", "--port", simulator.DevicePath(), "--baud",
                                                      "4800", "--parity", "none", "--timeout", "100"}));
        EXPECT_EQ(result.ExitStatus, c.ExitStatus) << result.Err;
        const termios2 after = DeviceSettings(simulator.DevicePath(), exclusive);
        EXPECT_EQ(exclusive, 0) << "the exclusive flag stayed set";
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_ispeed, before.c_ispeed);
        EXPECT_EQ(after.c_ospeed, before.c_ospeed);
        simulator.Process().StopWith(SIGTERM);
    }
}

} // namespace
} // namespace toolstest
