// dyx_gateway with a configuration file, as a program against the simulator: --check-config's answers,
// SIGHUP restarting with the file read again, or going on as it was when the new file is bad, and
// allow and writable deciding who may connect and what may be written.
#include <gtest/gtest.h>
#include <modbus.h>
#include <signal.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "RunningSimulator.h"

namespace {

using toolstest::ChildProcess;
using toolstest::RunningSimulator;

constexpr char kListeningPrefix[] = "LISTENING 127.0.0.1:";

class TempDirectory {
public:
    TempDirectory() {
        char pattern[] = "/tmp/gateway-config-test-XXXXXX";
        Path = mkdtemp(pattern);
    }
    ~TempDirectory() { toolstest::RunProgram({"/bin/rm", "-rf", Path}); }
    std::string File(const std::string& name) const { return Path + "/" + name; }

private:
    std::string Path;
};

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// The port of a LISTENING line, 0 for any other line or none.
int ListeningPort(const std::optional<std::string>& line) {
    if (!line || line->rfind(kListeningPrefix, 0) != 0) return 0;
    return std::stoi(line->substr(sizeof kListeningPrefix - 1));
}

// Writes `value` to holding register `address` through the gateway at `port`: 0 done, the Modbus
// exception code, or -1 for any other failure.
int WriteRegister(int port, int address, std::uint16_t value) {
    modbus_t* context = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(context, 5, 0);
    int result = -1;
    if (modbus_connect(context) == 0) {
        if (modbus_write_register(context, address, value) == 1) {
            result = 0;
        } else if (errno > MODBUS_ENOBASE && errno <= MODBUS_ENOBASE + MODBUS_EXCEPTION_GATEWAY_TARGET) {
            result = errno - MODBUS_ENOBASE;
        }
    }
    modbus_close(context);
    modbus_free(context);
    return result;
}

// Reads holding register `address` through the gateway at `port`; -1 when the read fails.
int ReadRegister(int port, int address) {
    modbus_t* context = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(context, 5, 0);
    std::uint16_t value = 0;
    const bool done = modbus_connect(context) == 0 && modbus_read_registers(context, address, 1, &value) == 1;
    modbus_close(context);
    modbus_free(context);
    return done ? value : -1;
}

// Connects from `source` (a loopback address other than 127.0.0.1, which Linux routes to lo) to the
// gateway at 127.0.0.1:`port` and waits at most 5 s for the gateway to close the connection with no
// byte sent: true when it did.
bool ClosedAtOnceFrom(const char* source, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    bool closed = false;
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        pollfd readable{fd, POLLIN, 0};
        char byte = 0;
        closed = poll(&readable, 1, 5000) == 1 && recv(fd, &byte, 1, 0) <= 0;
    }
    close(fd);
    return closed;
}

// The links in /tmp that point to `target`.
std::vector<std::string> LinksTo(const std::string& target) {
    std::vector<std::string> links;
    DIR* directory = opendir("/tmp");
    while (const dirent* entry = directory != nullptr ? readdir(directory) : nullptr) {
        const std::string path = std::string("/tmp/") + entry->d_name;
        char pointed[4096];
        const ssize_t length = readlink(path.c_str(), pointed, sizeof pointed);
        if (length > 0 && target == std::string(pointed, static_cast<std::size_t>(length))) links.push_back(path);
    }
    if (directory != nullptr) closedir(directory);
    return links;
}

std::string LineConfig(const std::string& device, const std::string& extra) {
    return "listen = \"127.0.0.1:0\"\n" + extra + "[[line]]\ndevice = \"" + device +
           "\"\nparity = \"none\"\ntimeout = 100\n";
}

TEST(GatewayConfigProgramTest, CheckConfigSummarisesAGoodFileAndListsEveryMistakeOfABadOne) {
    TempDirectory directory;
    const std::string good = directory.File("good.toml");
    const std::string bad = directory.File("bad.toml");
    WriteFile(good, LineConfig("/dev/ttyS0", "read_only = true\n"));
    WriteFile(bad, "max_age = 0\n[[line]]\ndevice = \"/dev/ttyS0\"\nparity = \"sideways\"\n");

    const toolstest::ProgramResult fine = toolstest::RunProgram({DYX_GATEWAY_PATH, "--check-config", good});
    EXPECT_TRUE(fine.Exited);
    EXPECT_EQ(fine.ExitStatus, 0) << fine.Err;
    EXPECT_EQ(fine.Out, good + ": 1 line (every unit), 0 poll groups, listening on 127.0.0.1:0, read-only\n");

    const toolstest::ProgramResult refused = toolstest::RunProgram({DYX_GATEWAY_PATH, "--check-config", bad});
    EXPECT_EQ(refused.ExitStatus, 64);
    EXPECT_EQ(refused.Out, "");
    EXPECT_EQ(refused.Err, bad + ":1: max_age takes milliseconds from 1 to 86400000\n" + bad +
                               ":4: parity takes none, odd, even, mark or space\n");
}

TEST(GatewayConfigProgramTest, SighupRestartsWithTheFileReadAgainAndKeepsServingWhenTheNewFileIsBad) {
    TempDirectory directory;
    RunningSimulator simulator({"--set", "DM0100=1234"});
    ASSERT_TRUE(simulator.Ready()) << simulator.ReadyLine();
    const std::string config = directory.File("gateway.toml");
    WriteFile(config, LineConfig(simulator.DevicePath(), ""));
    ChildProcess gateway({DYX_GATEWAY_PATH, "--library", DYX_LIBRARY_PATH, "--config", config});
    const int firstPort = ListeningPort(gateway.ReadLine());
    ASSERT_GT(firstPort, 0) << gateway.ErrorOutput();
    EXPECT_EQ(WriteRegister(firstPort, 100, 4321), 0);

    // A good file: the lines and the listener start again with it, here refusing writes.
    WriteFile(config, LineConfig(simulator.DevicePath(), "read_only = true\n"));
    ASSERT_EQ(kill(gateway.Pid(), SIGHUP), 0);
    const int secondPort = ListeningPort(gateway.ReadLine());
    ASSERT_GT(secondPort, 0) << gateway.ErrorOutput();
    EXPECT_EQ(WriteRegister(secondPort, 100, 1111), MODBUS_EXCEPTION_ILLEGAL_FUNCTION);

    // A bad file: refused with its reason, and the gateway goes on serving as it was.
    WriteFile(config, LineConfig(simulator.DevicePath(), "max_clients = 0\n"));
    ASSERT_EQ(kill(gateway.Pid(), SIGHUP), 0);
    EXPECT_TRUE(gateway.WaitForError("the configuration is refused, going on with the one in use: " + config +
                                     ":2: max_clients takes a number from 1 to 1000"))
        << gateway.ErrorOutput();
    EXPECT_EQ(WriteRegister(secondPort, 100, 1111), MODBUS_EXCEPTION_ILLEGAL_FUNCTION);

    const std::optional<int> status = gateway.StopWith(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(GatewayConfigProgramTest, ServesADevicePathTooLongForTheDriverThroughAShortLinkRemovedAtExit) {
    TempDirectory directory;
    RunningSimulator simulator({"--set", "DM0100=1234"});
    ASSERT_TRUE(simulator.Ready()) << simulator.ReadyLine();
    // A path of more than 40 characters, as /dev/serial/by-id/ names are.
    std::string deep = directory.File("serial");
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    deep += "/by-id";
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    const std::string device = deep + "/usb-plant-controller-line-1-if00-port0";
    ASSERT_GT(device.size(), 40u);
    ASSERT_EQ(symlink(simulator.DevicePath().c_str(), device.c_str()), 0);
    const std::string config = directory.File("gateway.toml");
    WriteFile(config, LineConfig(device, ""));

    ChildProcess gateway({DYX_GATEWAY_PATH, "--library", DYX_LIBRARY_PATH, "--config", config});
    const int port = ListeningPort(gateway.ReadLine());
    ASSERT_GT(port, 0) << gateway.ErrorOutput();
    EXPECT_EQ(ReadRegister(port, 100), 1234);
    const std::vector<std::string> links = LinksTo(device);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_LE(links.front().size(), 11u);

    const std::optional<int> status = gateway.StopWith(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(LinksTo(device).empty());
}

TEST(GatewayConfigProgramTest, ClientOutsideTheAllowNetworksIsClosedAtOnceLoggedOnceAndCountedAsRefused) {
    TempDirectory directory;
    RunningSimulator simulator({"--set", "DM0100=1234"});
    ASSERT_TRUE(simulator.Ready()) << simulator.ReadyLine();
    const std::string config = directory.File("gateway.toml");
    WriteFile(config, LineConfig(simulator.DevicePath(), "allow = [\"127.0.0.1/32\"]\n"));
    ChildProcess gateway({DYX_GATEWAY_PATH, "--library", DYX_LIBRARY_PATH, "--config", config});
    const int port = ListeningPort(gateway.ReadLine());
    ASSERT_GT(port, 0) << gateway.ErrorOutput();

    constexpr int kRefusals = 5;
    for (int i = 0; i < kRefusals; ++i) EXPECT_TRUE(ClosedAtOnceFrom("127.0.0.2", port)) << i;
    EXPECT_TRUE(gateway.WaitForError("refused a connection from 127.0.0.2:")) << gateway.ErrorOutput();
    EXPECT_EQ(ReadRegister(port, 100), 1234); // 127.0.0.1 is in the allow networks

    ASSERT_EQ(kill(gateway.Pid(), SIGUSR1), 0);
    std::optional<std::string> line;
    while ((line = gateway.ReadLine()) && line->rfind("CLIENTS ", 0) != 0) {
    }
    ASSERT_TRUE(line) << gateway.ErrorOutput();
    EXPECT_NE(line->find("refused " + std::to_string(kRefusals)), std::string::npos) << *line;
    EXPECT_EQ(gateway.ErrorOutput().find("note:"), std::string::npos) << gateway.ErrorOutput();

    const std::optional<int> status = gateway.StopWith(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // The first refusal is logged in full, the others in one summary (told as the gateway stops, since
    // the run of refusals had not been quiet long enough to end before).
    const std::string log = gateway.ErrorOutput();
    const std::string first = "refused a connection from 127.0.0.2:";
    EXPECT_EQ(log.find(first, log.find(first) + 1), std::string::npos) << log;
    EXPECT_NE(log.find("refused connections from outside the allow networks: " + std::to_string(kRefusals - 1) +
                       " more times in the last"),
              std::string::npos)
        << log;
}

TEST(GatewayConfigProgramTest, WritesOutsideTheWritableRangesGetIllegalDataAddressAndReadsStayPossible) {
    TempDirectory directory;
    RunningSimulator simulator({"--set", "DM0110=2468"});
    ASSERT_TRUE(simulator.Ready()) << simulator.ReadyLine();
    const std::string config = directory.File("gateway.toml");
    WriteFile(config,
              LineConfig(simulator.DevicePath(), "trace = true\nwritable = [\"holding:100-109\", \"coil:21\"]\n"));
    ChildProcess gateway({DYX_GATEWAY_PATH, "--library", DYX_LIBRARY_PATH, "--config", config});
    const int port = ListeningPort(gateway.ReadLine());
    ASSERT_GT(port, 0) << gateway.ErrorOutput();

    EXPECT_EQ(WriteRegister(port, 109, 4321), 0);
    EXPECT_EQ(ReadRegister(port, 109), 4321);
    EXPECT_EQ(WriteRegister(port, 110, 1111), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    EXPECT_TRUE(gateway.WaitForError("holding register 110 (DM$0110) is not writable through this gateway"))
        << gateway.ErrorOutput();
    EXPECT_EQ(ReadRegister(port, 110), 2468); // read, and not written
    EXPECT_EQ(WriteRegister(port, 99, 1111), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);

    const std::optional<int> status = gateway.StopWith(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// One transaction of the driver as the simulator's transcript shows it: when its first command
// arrived and when its last answer went out. The connect command the driver sends first after the
// port is opened ("CR", answered "CC") belongs to the transaction it opens.
struct LineTransaction {
    double FirstCommand = 0;
    double LastAnswer = 0;
};

std::vector<LineTransaction> TranscriptTransactions(const std::string& path) {
    std::ifstream file(path);
    std::vector<LineTransaction> transactions;
    bool connecting = false;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        double seconds = 0;
        std::string direction;
        std::string bytes;
        if (!(fields >> seconds >> direction >> bytes)) continue;
        if (direction == "RX") {
            if (!connecting) transactions.push_back(LineTransaction{seconds, seconds});
            connecting = bytes == "\"CR\\r\"";
        } else if (direction == "TX" && !transactions.empty()) {
            transactions.back().LastAnswer = seconds;
        }
    }
    return transactions;
}

TEST(GatewayConfigProgramTest, LineIdleLeavesTheLineQuietBetweenTransactions) {
    constexpr double kIdleSeconds = 0.1;
    constexpr std::size_t kTransactionsSeen = 6;
    TempDirectory directory;
    const std::string transcript = directory.File("line.log");
    RunningSimulator simulator({"--set", "DM0100=1234", "--log", transcript});
    ASSERT_TRUE(simulator.Ready()) << simulator.ReadyLine();
    const std::string config = directory.File("gateway.toml");
    WriteFile(config, LineConfig(simulator.DevicePath(), "") + "idle = 100\n");
    ChildProcess gateway({DYX_GATEWAY_PATH, "--library", DYX_LIBRARY_PATH, "--config", config});
    const int port = ListeningPort(gateway.ReadLine());
    ASSERT_GT(port, 0) << gateway.ErrorOutput();
    // Two items fetched by one request, then polled: each transaction follows the last one's answer.
    modbus_t* context = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(context, 5, 0);
    std::uint16_t values[2] = {};
    ASSERT_EQ(modbus_connect(context), 0);
    EXPECT_EQ(modbus_read_registers(context, 100, 2, values), 2);
    EXPECT_EQ(values[0], 1234);
    modbus_close(context);
    modbus_free(context);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (TranscriptTransactions(transcript).size() < kTransactionsSeen && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    simulator.Process().StopWith(SIGTERM);

    const std::vector<LineTransaction> transactions = TranscriptTransactions(transcript);
    ASSERT_GE(transactions.size(), kTransactionsSeen);
    // A transaction's first command arrives at least the idle time after the last answer before it
    // began to go out; the transcript's times are to the microsecond.
    for (std::size_t i = 1; i < transactions.size(); ++i) {
        SCOPED_TRACE("transaction " + std::to_string(i));
        EXPECT_GE(transactions[i].FirstCommand - transactions[i - 1].LastAnswer, kIdleSeconds - 0.000001);
    }
    gateway.StopWith(SIGTERM);
}

TEST(GatewayConfigProgramTest, PollGroupIsReadFromTheStartAndServedFromTheCacheBeforeAnyClientAsks) {
    TempDirectory directory;
    const std::string transcript = directory.File("line.log");
    RunningSimulator simulator({"--set", "DM0100=1234", "--set", "DM0101=5678", "--log", transcript});
    ASSERT_TRUE(simulator.Ready()) << simulator.ReadyLine();
    const std::string config = directory.File("gateway.toml");
    WriteFile(config,
              LineConfig(simulator.DevicePath(), "") + "[[line.poll]]\nitems = [\"holding:100-101\"]\ninterval = 50\n");
    ChildProcess gateway({DYX_GATEWAY_PATH, "--library", DYX_LIBRARY_PATH, "--config", config});
    const int port = ListeningPort(gateway.ReadLine());
    ASSERT_GT(port, 0) << gateway.ErrorOutput();
    // No client has connected: the line reads the group's items on its own, again and again.
    const auto readsOf = [&](const std::string& command) {
        std::ifstream file(transcript);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::size_t count = 0;
        for (std::size_t at = text.find(command); at != std::string::npos; at = text.find(command, at + 1)) ++count;
        return count;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readsOf("RX \"RD DM0101\\r\"") < 2 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(readsOf("RX \"RD DM0101\\r\""), 2u);

    // The first request is answered from the cache: the line fetched nothing for it.
    EXPECT_EQ(ReadRegister(port, 100), 1234);
    EXPECT_EQ(ReadRegister(port, 101), 5678);
    ASSERT_EQ(kill(gateway.Pid(), SIGUSR1), 0);
    std::optional<std::string> line;
    while ((line = gateway.ReadLine()) && line->rfind("COUNTERS ", 0) != 0) {
    }
    ASSERT_TRUE(line) << gateway.ErrorOutput();
    EXPECT_NE(line->find(" fetches 0,"), std::string::npos) << *line;
    EXPECT_NE(line->find(" items polled 2,"), std::string::npos) << *line;
    EXPECT_EQ(gateway.ErrorOutput().find("note:"), std::string::npos) << gateway.ErrorOutput();

    const std::optional<int> status = gateway.StopWith(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// What a libmodbus client gets for one request to the unit `unit` of the gateway at `port`: the
// values, or the Modbus exception code (-1 for any other failure).
struct UnitAnswer {
    int Exception = -1;
    std::vector<std::uint16_t> Values;
    bool Served() const { return Exception == 0; }
};

UnitAnswer ReadUnit(int port, int unit, bool input, int address, int count) {
    modbus_t* context = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(context, 5, 0);
    modbus_set_slave(context, unit);
    UnitAnswer answer;
    answer.Values.resize(static_cast<std::size_t>(count));
    if (modbus_connect(context) == 0) {
        const int read = input ? modbus_read_input_registers(context, address, count, answer.Values.data())
                               : modbus_read_registers(context, address, count, answer.Values.data());
        if (read == count) {
            answer.Exception = 0;
        } else if (errno > MODBUS_ENOBASE && errno <= MODBUS_ENOBASE + MODBUS_EXCEPTION_GATEWAY_TARGET) {
            answer.Exception = errno - MODBUS_ENOBASE;
        }
    }
    modbus_close(context);
    modbus_free(context);
    return answer;
}

// The "controller answering" health register of unit `unit` (low word of 30026-30027); -1 when unread.
int ControllerAnswering(int port, int unit) {
    const UnitAnswer health = ReadUnit(port, unit, true, 30026, 2);
    return health.Served() ? (health.Values[0] << 16 | health.Values[1]) : -1;
}

std::string FileText(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A plant: line 1 on a simulator with a poll group, line 2 on a silent controller, line 3 on a deep
// path of more than 40 characters to a simulator paced at 9600 baud.
std::string PlantConfig(const std::string& first, const std::string& silent, const std::string& deep, int deepBaud) {
    return "listen = \"127.0.0.1:0\"\n"
           "[[line]]\nunit = 1\ndevice = \"" +
           first +
           "\"\nparity = \"none\"\ntimeout = 100\n"
           "[[line.poll]]\nitems = [\"holding:200-201\"]\ninterval = 50\n"
           "[[line]]\nunit = 2\ndevice = \"" +
           silent +
           "\"\nparity = \"none\"\ntimeout = 100\n"
           "[[line]]\nunit = 3\ndevice = \"" +
           deep + "\"\nparity = \"none\"\ntimeout = 100\nbaud = " + std::to_string(deepBaud) + "\n";
}

TEST(GatewayConfigProgramTest, PlantOfThreeLinesServesEachAloneAndRestartsWithAChangedBaudOnSighup) {
    TempDirectory directory;
    RunningSimulator first({"--set", "DM0100=1111", "--set", "DM0200=2001", "--set", "DM0201=2002"});
    RunningSimulator silent({"--silent-always"});
    const std::string transcript = directory.File("deep.log");
    RunningSimulator paced({"--baud", "9600", "--set", "DM0100=3333", "--log", transcript});
    ASSERT_TRUE(first.Ready()) << first.ReadyLine();
    ASSERT_TRUE(silent.Ready()) << silent.ReadyLine();
    ASSERT_TRUE(paced.Ready()) << paced.ReadyLine();
    std::string deep = directory.File("dev");
    for (const char* folder : {"serial", "by-path", "platform-plant-hall-2-cabinet-7"}) {
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep;
        deep += std::string("/") + folder;
    }
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep;
    const std::string device = deep + "/usb-controller-line-3-port0";
    ASSERT_GT(device.size(), 40u);
    ASSERT_EQ(symlink(paced.DevicePath().c_str(), device.c_str()), 0);
    const std::string config = directory.File("plant.toml");
    WriteFile(config, PlantConfig(first.DevicePath(), silent.DevicePath(), device, 9600));

    ChildProcess gateway({DYX_GATEWAY_PATH, "--library", DYX_LIBRARY_PATH, "--config", config});
    const int port = ListeningPort(gateway.ReadLine());
    ASSERT_GT(port, 0) << gateway.ErrorOutput();

    // Each line served on its own unit; the poll group's items come from the cache of line 1.
    UnitAnswer answer = ReadUnit(port, 1, false, 100, 1);
    ASSERT_TRUE(answer.Served()) << answer.Exception;
    EXPECT_EQ(answer.Values[0], 1111);
    answer = ReadUnit(port, 1, false, 200, 2);
    ASSERT_TRUE(answer.Served()) << answer.Exception;
    EXPECT_EQ(answer.Values, (std::vector<std::uint16_t>{2001, 2002}));
    answer = ReadUnit(port, 3, false, 100, 1);
    ASSERT_TRUE(answer.Served()) << answer.Exception;
    EXPECT_EQ(answer.Values[0], 3333);

    // The silent controller: 0B, and its health says so; the others answer as before.
    EXPECT_EQ(ReadUnit(port, 2, false, 100, 1).Exception, MODBUS_EXCEPTION_GATEWAY_TARGET);
    EXPECT_EQ(ControllerAnswering(port, 2), 0);
    EXPECT_EQ(ControllerAnswering(port, 1), 1);
    EXPECT_EQ(ControllerAnswering(port, 3), 1);
    answer = ReadUnit(port, 1, false, 100, 1);
    ASSERT_TRUE(answer.Served()) << answer.Exception;
    EXPECT_EQ(answer.Values[0], 1111);
    answer = ReadUnit(port, 3, false, 100, 1);
    ASSERT_TRUE(answer.Served()) << answer.Exception;
    EXPECT_EQ(answer.Values[0], 3333);
    EXPECT_EQ(FileText(transcript).find("host at"), std::string::npos) << FileText(transcript);

    // Line 3's baud changed in the file: after SIGHUP the gateway sets the device to 19200 baud, which
    // the controller paced at 9600 notes as a host at another speed; line 1 is served again.
    WriteFile(config, PlantConfig(first.DevicePath(), silent.DevicePath(), device, 19200));
    ASSERT_EQ(kill(gateway.Pid(), SIGHUP), 0);
    EXPECT_TRUE(gateway.WaitForError("SIGHUP: restarting with the configuration read again")) << gateway.ErrorOutput();
    const int secondPort = ListeningPort(gateway.ReadLine());
    ASSERT_GT(secondPort, 0) << gateway.ErrorOutput();
    answer = ReadUnit(secondPort, 1, false, 100, 1);
    ASSERT_TRUE(answer.Served()) << answer.Exception;
    EXPECT_EQ(answer.Values[0], 1111);
    EXPECT_FALSE(ReadUnit(secondPort, 3, false, 100, 1).Served());
    EXPECT_NE(FileText(transcript).find("host at 19200 baud, line at 9600"), std::string::npos) << FileText(transcript);

    // Back to 9600 in the file: line 3 is served again after the next SIGHUP.
    WriteFile(config, PlantConfig(first.DevicePath(), silent.DevicePath(), device, 9600));
    ASSERT_EQ(kill(gateway.Pid(), SIGHUP), 0);
    const int thirdPort = ListeningPort(gateway.ReadLine());
    ASSERT_GT(thirdPort, 0) << gateway.ErrorOutput();
    answer = ReadUnit(thirdPort, 3, false, 100, 1);
    ASSERT_TRUE(answer.Served()) << answer.Exception;
    EXPECT_EQ(answer.Values[0], 3333);
    EXPECT_EQ(ReadUnit(thirdPort, 2, false, 100, 1).Exception, MODBUS_EXCEPTION_GATEWAY_TARGET);

    const std::optional<int> status = gateway.StopWith(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

} // namespace
