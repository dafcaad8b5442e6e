// dyx_gateway as a process, with the built driver library, in front of kv_simulator on
// pseudo-terminals, driven by real Modbus clients: mbpoll and a libmodbus client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "LineCounters.h"
#include "RunningSimulator.h"

namespace {

using toolstest::ChildProcess;
using toolstest::RunningSimulator;

constexpr char kListeningPrefix[] = "LISTENING 127.0.0.1:";
// Bounds for waiting on a state change of the gateway; passing runs take a fraction of them.
constexpr auto kStateChangeLimit = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::milliseconds(20);

// A temporary directory for one test's transcripts, removed with its files at the end.
class TempDirectory {
public:
    TempDirectory() {
        char pattern[] = "/tmp/gateway-test-XXXXXX";
        Path = mkdtemp(pattern);
    }
    ~TempDirectory() { toolstest::RunProgram({"/bin/rm", "-rf", Path}); }
    std::string File(const std::string& name) const { return Path + "/" + name; }

private:
    std::string Path;
};

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A short link path for the simulator's device: the driver's port name holds at most 11 characters.
std::string ShortLinkPath(char letter) {
    return "/tmp/g" + std::to_string(getpid() % 10000) + letter;
}

class RunningGateway {
public:
    explicit RunningGateway(const std::vector<std::string>& arguments) : Child(Command(arguments)) {
        const std::optional<std::string> line = Child.ReadLine();
        if (line && line->rfind(kListeningPrefix, 0) == 0) Port = std::stoi(line->substr(sizeof kListeningPrefix - 1));
    }
    bool Ready() const { return Port > 0; }
    ChildProcess& Process() { return Child; }
    int Port = 0;

private:
    static std::vector<std::string> Command(const std::vector<std::string>& arguments) {
        std::vector<std::string> command{DYX_GATEWAY_PATH, "--library", DYX_LIBRARY_PATH, "--listen", "127.0.0.1:0"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return command;
    }
    ChildProcess Child;
};

// Result of a client call: 0 done, a Modbus exception code, or -1 for any other failure.
int ResultOf(int returned) {
    if (returned != -1) return 0;
    if (errno > MODBUS_ENOBASE && errno <= MODBUS_ENOBASE + MODBUS_EXCEPTION_GATEWAY_TARGET) {
        return errno - MODBUS_ENOBASE;
    }
    return -1;
}

// Which response time-out a test client waits with.
enum class Patience : std::uint8_t { Long, LibraryDefault };

class ModbusClient {
public:
    explicit ModbusClient(int port, int unit = 1, Patience patience = Patience::Long)
        : Context(modbus_new_tcp("127.0.0.1", port)) {
        modbus_set_slave(Context, unit);
        if (patience == Patience::Long) modbus_set_response_timeout(Context, 10, 0);
        Connected = modbus_connect(Context) == 0;
    }
    ModbusClient(const ModbusClient&) = delete;
    ModbusClient& operator=(const ModbusClient&) = delete;
    ~ModbusClient() {
        modbus_close(Context);
        modbus_free(Context);
    }

    int Read(int function, int address, int count, std::vector<std::uint16_t>& values) {
        values.assign(static_cast<std::size_t>(count), 0);
        std::vector<std::uint8_t> bits(static_cast<std::size_t>(count), 0);
        int returned = -1;
        switch (function) {
        case 1: returned = modbus_read_bits(Context, address, count, bits.data()); break;
        case 2: returned = modbus_read_input_bits(Context, address, count, bits.data()); break;
        case 3: returned = modbus_read_registers(Context, address, count, values.data()); break;
        default: returned = modbus_read_input_registers(Context, address, count, values.data()); break;
        }
        if (function <= 2) {
            for (int i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = bits[static_cast<std::size_t>(i)];
        }
        return ResultOf(returned);
    }
    int ReadOne(int function, int address, std::uint16_t& value) {
        std::vector<std::uint16_t> values;
        const int result = Read(function, address, 1, values);
        value = values[0];
        return result;
    }
    int WriteRegister(int address, std::uint16_t value) {
        return ResultOf(modbus_write_register(Context, address, value));
    }
    int WriteCoil(int address, int value) { return ResultOf(modbus_write_bit(Context, address, value)); }
    int WriteRegisters(int address, const std::vector<std::uint16_t>& values) {
        return ResultOf(modbus_write_registers(Context, address, static_cast<int>(values.size()), values.data()));
    }
    // Sends a request PDU as it stands (function code first) and returns the exception code of the
    // answer, 0 for a normal answer, -1 for none.
    int Raw(const std::vector<std::uint8_t>& pdu) {
        std::vector<std::uint8_t> request{static_cast<std::uint8_t>(modbus_get_slave(Context))};
        request.insert(request.end(), pdu.begin(), pdu.end());
        if (modbus_send_raw_request(Context, request.data(), static_cast<int>(request.size())) == -1) return -1;
        std::uint8_t answer[MODBUS_TCP_MAX_ADU_LENGTH];
        return ResultOf(modbus_receive_confirmation(Context, answer)) == -1 ? -1
               : (answer[7] & 0x80) != 0                                    ? answer[8]
                                                                            : 0;
    }
    bool Connected = false;

private:
    modbus_t* Context;
};

// Reads until `accept` holds for the result and value, at most kStateChangeLimit.
template <typename Accept> bool ReadUntil(ModbusClient& client, int function, int address, Accept accept) {
    const auto end = std::chrono::steady_clock::now() + kStateChangeLimit;
    while (std::chrono::steady_clock::now() < end) {
        std::uint16_t value = 0;
        const int result = client.ReadOne(function, address, value);
        if (accept(result, value)) return true;
        std::this_thread::sleep_for(kRetryPause);
    }
    return false;
}

// Reads the line's whole counters block.
bool ReadCounterBlock(ModbusClient& client, std::vector<std::uint16_t>& block) {
    return client.Read(4, gateway::kCounterBlockStart, gateway::kCounterBlockRegisters, block) == 0;
}

// The counter called `name` in the gateway's name table (tools/README.md lists them), out of a block.
std::uint32_t CounterNamed(const std::vector<std::uint16_t>& block, const std::string& name) {
    for (const gateway::CounterName& row : gateway::kCounterNames) {
        if (name != row.Name) continue;
        const std::size_t first = 2 * gateway::CounterSlot(row.Which);
        return static_cast<std::uint32_t>(block.at(first) << 16 | block.at(first + 1));
    }
    ADD_FAILURE() << "no counter is called " << name;
    return 0;
}

std::string Transcript(RunningSimulator& simulator, const std::string& path) {
    simulator.Process().StopWith(SIGTERM);
    return ReadFile(path);
}

bool HasLine(const std::string& transcript, const std::string& received) {
    return transcript.find("RX \"" + received + "\\r\"") != std::string::npos;
}

TEST(GatewayMbpollTest, MbpollReadsAndWritesARegisterAndACoilThroughTheLine) {
    ASSERT_STRNE(MBPOLL_PATH, "") << "mbpoll is not installed: scripts/install-deps modbus";
    TempDirectory directory;
    RunningSimulator simulator({"--set", "DM0100=1234", "--log", directory.File("line.log")});
    ASSERT_TRUE(simulator.Ready());
    RunningGateway gateway({"--port", simulator.DevicePath(), "--parity", "none", "--timeout", "200"});
    ASSERT_TRUE(gateway.Ready());
    const std::string port = std::to_string(gateway.Port);
    const auto mbpoll = [&](std::vector<std::string> arguments) {
        std::vector<std::string> command{MBPOLL_PATH, "-m", "tcp", "-p", port, "-0", "-1", "-o", "5"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return toolstest::RunProgram(command);
    };

    toolstest::ProgramResult run = mbpoll({"-t", "4", "-r", "100", "127.0.0.1"});
    EXPECT_EQ(run.ExitStatus, 0) << run.Out << run.Err;
    EXPECT_NE(run.Out.find("[100]: \t1234"), std::string::npos) << run.Out;
    run = mbpoll({"-t", "4", "-r", "100", "127.0.0.1", "4321"});
    EXPECT_EQ(run.ExitStatus, 0) << run.Out << run.Err;
    run = mbpoll({"-t", "4", "-r", "100", "127.0.0.1"});
    EXPECT_NE(run.Out.find("[100]: \t4321"), std::string::npos) << run.Out;
    run = mbpoll({"-t", "0", "-r", "21", "127.0.0.1", "1"}); // relay 001, bit 05
    EXPECT_EQ(run.ExitStatus, 0) << run.Out << run.Err;
    run = mbpoll({"-t", "0", "-r", "21", "127.0.0.1"});
    EXPECT_NE(run.Out.find("[21]: \t1"), std::string::npos) << run.Out;
    run = mbpoll({"-t", "0", "-r", "21", "127.0.0.1", "0"});
    EXPECT_EQ(run.ExitStatus, 0) << run.Out << run.Err;

    const std::string transcript = Transcript(simulator, directory.File("line.log"));
    EXPECT_TRUE(HasLine(transcript, "RD DM0100"));
    EXPECT_TRUE(HasLine(transcript, "WR DM0100 04321"));
    EXPECT_TRUE(HasLine(transcript, "ST 00105"));
    EXPECT_TRUE(HasLine(transcript, "RS 00105"));
    EXPECT_TRUE(HasLine(transcript, "RD 00105"));
}

// One item of every family: where it is in the map, its initial value in the simulator, and the
// value written (or -1 for a read-only item) with the command the controller must receive.
struct FamilyCase {
    int Function; // the read function: 1 coils, 2 discrete inputs, 3 holding, 4 input registers
    int Address;
    const char* Initial; // the simulator's --set
    std::uint16_t Value;
    int Written;
    const char* Received; // the command seen on the line for the write, or for the read
};

const FamilyCase kFamilies[] = {
    {3, 100, "DM0100=1234", 1234, 4321, "WR DM0100 04321"},
    {3, 10012, "TM12=77", 77, 78, "WR TM12 00078"},
    {3, 11005, "T005.current=42", 42, 41, "WR T005 00041"},
    {3, 12005, "T005.preset=100", 100, 150, "WS T005 00150"},
    {3, 13012, "C012.current=7", 7, 8, "WR C012 00008"},
    {3, 14012, "C012.preset=9", 9, 10, "WS C012 00010"},
    {3, 15003, "CTH3.current=500", 500, 501, "WR CTH3 00501"},
    {3, 15034, "CTC4.preset=600", 600, 601, "WS CTC4 00601"},
    {4, 15013, "CTH3.preset=700", 700, -1, "RD CTH3"},
    {4, 15024, "CTC4.current=800", 800, -1, "RD CTC4"},
    {4, 16000, "AT0=11", 11, -1, "RD AT"},
    {4, 16001, "AT1=22", 22, -1, "RD AT"},
    {4, 16011, "MODEL=42", 42, -1, "?K"},
    {1, 21, "00105=1", 1, 0, "RS 00105"},
    {1, 16005, "T005.contact=1", 1, 0, "RS T005"},
    {1, 17012, "C012.contact=0", 0, 1, "ST C012"},
    {1, 18024, "CTC4.contact=1", 1, 0, "RS CTC4"},
    {1, 18100, "MODE=1", 1, 0, "M0"},
    {2, 18013, "CTH3.contact=1", 1, -1, "RD CTH3"},
};

TEST(GatewayMapTest, EveryFamilyReadsItsItemAndWritesWhatTheControllerTakes) {
    TempDirectory directory;
    std::vector<std::string> arguments{"--log", directory.File("line.log"), "--set", "ERROR=5"};
    for (const FamilyCase& c : kFamilies) {
        arguments.push_back("--set");
        arguments.push_back(c.Initial);
    }
    RunningSimulator simulator(arguments);
    ASSERT_TRUE(simulator.Ready());
    RunningGateway gateway({"--port", simulator.DevicePath(), "--parity", "none", "--timeout", "200"});
    ASSERT_TRUE(gateway.Ready());
    ModbusClient client(gateway.Port);
    ASSERT_TRUE(client.Connected);

    for (const FamilyCase& c : kFamilies) {
        SCOPED_TRACE(c.Initial);
        std::uint16_t value = 0xFFFF;
        ASSERT_EQ(client.ReadOne(c.Function, c.Address, value), 0);
        EXPECT_EQ(value, c.Value);
        if (c.Written < 0) continue;
        const int result = c.Function == 1 ? client.WriteCoil(c.Address, c.Written)
                                           : client.WriteRegister(c.Address, static_cast<std::uint16_t>(c.Written));
        ASSERT_EQ(result, 0);
        ASSERT_EQ(client.ReadOne(c.Function, c.Address, value), 0);
        EXPECT_EQ(value, c.Written);
    }
    // Several registers in one request, and the error code cleared through its coil.
    ASSERT_EQ(client.WriteRegisters(200, {1, 2, 3}), 0);
    std::vector<std::uint16_t> values;
    ASSERT_EQ(client.Read(3, 199, 5, values), 0);
    EXPECT_EQ(values, (std::vector<std::uint16_t>{0, 1, 2, 3, 0}));
    std::uint16_t error = 0;
    ASSERT_EQ(client.ReadOne(4, 16010, error), 0);
    EXPECT_EQ(error, 5);
    ASSERT_EQ(client.WriteCoil(18101, 1), 0);
    ASSERT_EQ(client.ReadOne(4, 16010, error), 0);
    EXPECT_EQ(error, 0);

    const std::string transcript = Transcript(simulator, directory.File("line.log"));
    for (const FamilyCase& c : kFamilies) EXPECT_TRUE(HasLine(transcript, c.Received)) << c.Received;
    EXPECT_TRUE(HasLine(transcript, "WR DM0201 00002"));
    EXPECT_TRUE(HasLine(transcript, "?E"));
    EXPECT_TRUE(HasLine(transcript, "ER"));
}

// A request as its PDU (function code first) and the exception it gets.
struct RefusedRequest {
    const char* Name;
    std::vector<std::uint8_t> Pdu;
    int Exception;
};

const RefusedRequest kRefusedRequests[] = {
    {"holding register 10100", {0x03, 0x27, 0x74, 0x00, 0x01}, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
    {"20 from 10090: runs past TM99", {0x03, 0x27, 0x6A, 0x00, 0x14}, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
    {"input register 0", {0x04, 0x00, 0x00, 0x00, 0x01}, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
    {"coil 19000", {0x01, 0x4A, 0x38, 0x00, 0x01}, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
    {"discrete input 0", {0x02, 0x00, 0x00, 0x00, 0x01}, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
    {"write to 15013, an input register", {0x06, 0x3A, 0xA5, 0x00, 0x01}, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
    {"126 registers: too many", {0x03, 0x00, 0x00, 0x00, 126}, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
    {"coil value neither FF00 nor 0000", {0x05, 0x00, 0x15, 0x12, 0x34}, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
    {"1 to 18024: a comparator is only reset", {0x05, 0x46, 0x68, 0xFF, 0x00}, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
    {"0 to 18101: the error reset takes 1", {0x05, 0x46, 0xB5, 0x00, 0x00}, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
    {"function 2B", {0x2B, 0x0E, 0x01, 0x00}, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
};

TEST(GatewayExceptionTest, AddressesOutsideTheMapAndValuesItemsCannotTakeAreRefused) {
    RunningSimulator simulator({});
    ASSERT_TRUE(simulator.Ready());
    RunningGateway gateway({"--port", simulator.DevicePath(), "--parity", "none", "--timeout", "200"});
    ASSERT_TRUE(gateway.Ready());
    ModbusClient client(gateway.Port);
    for (const RefusedRequest& c : kRefusedRequests) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(client.Raw(c.Pdu), c.Exception);
    }
    // The connection still serves after every refusal.
    std::uint16_t value = 1;
    EXPECT_EQ(client.ReadOne(3, 0, value), 0);
    EXPECT_EQ(value, 0);
}

struct FailureCase {
    const char* Name;
    std::vector<std::string> Faults;
    int Exception;
};

TEST(GatewayExceptionTest, ControllerFailuresBecomeTheirExceptions) {
    const FailureCase cases[] = {
        {"wrong reply length: refused", {"--faults-after", "1", "--wrong-length-always"}, 0x04},
        {"silent controller: no answer", {"--silent-always"}, 0x0B},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.Name);
        RunningSimulator simulator(c.Faults);
        ASSERT_TRUE(simulator.Ready());
        RunningGateway gateway({"--port", simulator.DevicePath(), "--parity", "none", "--timeout", "30"});
        ASSERT_TRUE(gateway.Ready());
        ModbusClient client(gateway.Port);
        std::uint16_t value = 0;
        EXPECT_EQ(client.ReadOne(3, 100, value), c.Exception);
        EXPECT_EQ(client.WriteRegister(100, 5), c.Exception);
        EXPECT_EQ(client.WriteCoil(21, 1), c.Exception);
    }
}

TEST(GatewayExceptionTest, PortThatCannotBeOpenedAndUnknownUnitAreGatewayPathUnavailable) {
    RunningSimulator simulator({"--set", "DM0000=7"});
    ASSERT_TRUE(simulator.Ready());
    RunningGateway gateway(
        {"--line", "1=" + simulator.DevicePath(), "--line", "2=/tmp/nosuch", "--parity", "none", "--timeout", "100"});
    ASSERT_TRUE(gateway.Ready());
    std::uint16_t value = 0;
    ModbusClient missing(gateway.Port, 2);
    EXPECT_EQ(missing.ReadOne(3, 0, value), MODBUS_EXCEPTION_GATEWAY_PATH);
    EXPECT_EQ(missing.WriteRegister(0, 1), MODBUS_EXCEPTION_GATEWAY_PATH);
    ModbusClient unknown(gateway.Port, 3);
    EXPECT_EQ(unknown.ReadOne(3, 0, value), MODBUS_EXCEPTION_GATEWAY_PATH);
    // The line that works is not held up by the one that does not.
    ModbusClient working(gateway.Port, 1);
    EXPECT_EQ(working.ReadOne(3, 0, value), 0);
    EXPECT_EQ(value, 7);
    // Its counters are readable while the line is down.
    std::vector<std::uint16_t> counters;
    ASSERT_TRUE(ReadCounterBlock(missing, counters));
    EXPECT_GE(CounterNamed(counters, "line down"), 1u);
    EXPECT_EQ(CounterNamed(counters, "line up"), 0u);
}

TEST(GatewayExceptionTest, ReadOnlyGatewayRefusesEveryWriteAndStillReads) {
    RunningSimulator simulator({"--set", "DM0000=7"});
    ASSERT_TRUE(simulator.Ready());
    RunningGateway gateway({"--port", simulator.DevicePath(), "--parity", "none", "--read-only"});
    ASSERT_TRUE(gateway.Ready());
    ModbusClient client(gateway.Port);
    const RefusedRequest writes[] = {
        {"register 0", {0x06, 0x00, 0x00, 0x00, 0x01}, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
        {"coil 21", {0x05, 0x00, 0x15, 0xFF, 0x00}, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
        {"registers 0 and 1",
         {0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02},
         MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
    };
    for (const RefusedRequest& c : writes) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(client.Raw(c.Pdu), c.Exception);
    }
    std::uint16_t value = 0;
    EXPECT_EQ(client.ReadOne(3, 0, value), 0);
    EXPECT_EQ(value, 7);
}

TEST(GatewayLinesTest, TwoLinesAreChosenByUnitIdentifier) {
    TempDirectory directory;
    RunningSimulator first({"--set", "DM0000=111", "--log", directory.File("first.log")});
    RunningSimulator second({"--set", "DM0000=222", "--log", directory.File("second.log")});
    ASSERT_TRUE(first.Ready() && second.Ready());
    RunningGateway gateway({"--line", "1=" + first.DevicePath(), "--line", "2=" + second.DevicePath(), "--parity",
                            "none", "--timeout", "200"});
    ASSERT_TRUE(gateway.Ready());
    ModbusClient one(gateway.Port, 1);
    ModbusClient two(gateway.Port, 2);
    std::uint16_t value = 0;
    ASSERT_EQ(one.ReadOne(3, 0, value), 0);
    EXPECT_EQ(value, 111);
    ASSERT_EQ(two.ReadOne(3, 0, value), 0);
    EXPECT_EQ(value, 222);
    ASSERT_EQ(two.WriteRegister(1, 333), 0);
    ASSERT_EQ(one.ReadOne(3, 1, value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(HasLine(Transcript(first, directory.File("first.log")), "WR DM0001 00333"));
    EXPECT_TRUE(HasLine(Transcript(second, directory.File("second.log")), "WR DM0001 00333"));
}

// A controller silent for its first 40 commands, then answering: the gateway reports it silent (0B) and
// keeps probing the line in the background, and serves again as soon as the controller answers.
TEST(GatewayLinesTest, ServiceResumesWhenASilentControllerAnswersAgain) {
    RunningSimulator simulator({"--set", "DM0000=77", "--silent", "40"});
    ASSERT_TRUE(simulator.Ready());
    RunningGateway gateway({"--port", simulator.DevicePath(), "--parity", "none", "--timeout", "30"});
    ASSERT_TRUE(gateway.Ready());
    ModbusClient client(gateway.Port);
    std::uint16_t value = 0;
    // The gateway's log tells why, should a read get another answer than these.
    const auto log = [&] { return "gateway log:\n" + gateway.Process().ErrorOutput(); };
    EXPECT_EQ(client.ReadOne(3, 0, value), MODBUS_EXCEPTION_GATEWAY_TARGET) << log();
    // 40 silent commands take the probing some seven calls of 210 ms; the loop gives it far more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int result = -1;
    while ((result = client.ReadOne(3, 0, value)) != 0 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(result, MODBUS_EXCEPTION_GATEWAY_TARGET) << "a silent controller is reported as such; " << log();
        usleep(50000);
    }
    EXPECT_EQ(result, 0) << "the gateway did not serve again once the controller answered; " << log();
    EXPECT_EQ(value, 77);
}

TEST(GatewayLinesTest, SilentLineDoesNotHoldUpAnotherLine) {
    RunningSimulator working({"--set", "DM0000=111"});
    RunningSimulator silent({"--silent-always"});
    ASSERT_TRUE(working.Ready() && silent.Ready());
    // Six read time-outs of 300 ms: the silent line's answer takes seconds.
    RunningGateway gateway({"--line", "1=" + working.DevicePath(), "--line", "2=" + silent.DevicePath(), "--parity",
                            "none", "--timeout", "300"});
    ASSERT_TRUE(gateway.Ready());
    std::atomic<bool> silentAnswered{false};
    int silentResult = 0;
    std::thread waiting([&] {
        ModbusClient client(gateway.Port, 2);
        std::uint16_t value = 0;
        silentResult = client.ReadOne(3, 0, value);
        silentAnswered = true;
    });
    ModbusClient client(gateway.Port, 1);
    int served = 0;
    for (int i = 0; i < 20; ++i) {
        std::uint16_t value = 0;
        served += client.ReadOne(3, i, value) == 0 ? 1 : 0;
    }
    EXPECT_EQ(served, 20);
    EXPECT_FALSE(silentAnswered); // every read on line 1 was answered while line 2 was still waiting
    waiting.join();
    EXPECT_EQ(silentResult, MODBUS_EXCEPTION_GATEWAY_TARGET);
}

// Bytes that are no Modbus request: a frame claiming 65535 bytes, text, and a frame cut short.
void SendGarbage(int port, std::atomic<bool>& sent) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const unsigned char overlong[] = {0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x03, 0x00, 0x00};
        const char text[] = "GET / HTTP/1.0\r\n\r\n";
        const unsigned char cut[] = {0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03};
        send(fd, overlong, sizeof overlong, MSG_NOSIGNAL);
        send(fd, text, sizeof text - 1, MSG_NOSIGNAL);
        send(fd, cut, sizeof cut, MSG_NOSIGNAL);
        sent = true;
    }
    close(fd); // in the middle of a request
}

TEST(GatewayClientsTest, FiftyClientsReadBackWhatTheyWroteWhileAnotherSendsGarbage) {
    RunningSimulator simulator({"--baud", "38400"});
    ASSERT_TRUE(simulator.Ready());
    // Fifty writes at once queue up for longer than the default answer bound; this test is about their
    // values, so every client waits for its own.
    RunningGateway gateway({"--port", simulator.DevicePath(), "--baud", "38400", "--parity", "none", "--timeout", "200",
                            "--answer-within", "10000"});
    ASSERT_TRUE(gateway.Ready());
    constexpr int kClients = 50;
    constexpr int kRounds = 6;
    constexpr int kFirstRegister = 300;

    // One client connects and never sends anything, for the whole test.
    ModbusClient silent(gateway.Port);
    ASSERT_TRUE(silent.Connected);
    std::atomic<int> failures{0};
    std::atomic<bool> garbageSent{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            ModbusClient client(gateway.Port);
            if (!client.Connected) {
                ++failures;
                return;
            }
            for (int round = 0; round < kRounds; ++round) {
                const auto value = static_cast<std::uint16_t>(i * 100 + round);
                std::uint16_t back = 0;
                std::vector<std::uint16_t> shared;
                if (client.WriteRegister(kFirstRegister + i, value) != 0 ||
                    client.ReadOne(3, kFirstRegister + i, back) != 0 || back != value ||
                    client.Read(3, kFirstRegister, kClients, shared) != 0) {
                    ++failures;
                }
            }
        });
        if (i == kClients / 2) clients.emplace_back([&] { SendGarbage(gateway.Port, garbageSent); });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(garbageSent);

    ModbusClient checker(gateway.Port);
    std::vector<std::uint16_t> values;
    ASSERT_EQ(checker.Read(3, kFirstRegister, kClients, values), 0);
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(values[static_cast<std::size_t>(i)], i * 100 + kRounds - 1) << i;
}

TEST(GatewayClientsTest, AtTheLimitTheLongestIdleConnectionGivesWayToANewClient) {
    RunningSimulator simulator({"--set", "DM0000=9"});
    ASSERT_TRUE(simulator.Ready());
    RunningGateway gateway({"--port", simulator.DevicePath(), "--parity", "none", "--max-clients", "2"});
    ASSERT_TRUE(gateway.Ready());
    std::uint16_t value = 0;
    ModbusClient first(gateway.Port);
    ModbusClient second(gateway.Port);
    ASSERT_EQ(first.ReadOne(3, 0, value), 0);
    ASSERT_EQ(second.ReadOne(3, 0, value), 0);
    // Both stay connected while idle; the third client takes the place of the first, idle longest.
    ModbusClient third(gateway.Port);
    EXPECT_EQ(third.ReadOne(3, 0, value), 0);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(second.ReadOne(3, 0, value), 0);
    EXPECT_EQ(first.ReadOne(3, 0, value), -1);
}

// A historian that polls once a minute, or an HMI that holds its connection for occasional writes:
// an idle connection is not closed while the limit has room (it used to be after 60 s).
TEST(GatewayClientsTest, AConnectionIdleForMoreThanAMinuteStaysOpen) {
    RunningSimulator simulator({"--set", "DM0000=9"});
    ASSERT_TRUE(simulator.Ready());
    RunningGateway gateway({"--port", simulator.DevicePath(), "--parity", "none"});
    ASSERT_TRUE(gateway.Ready());
    ModbusClient client(gateway.Port);
    std::uint16_t value = 0;
    ASSERT_EQ(client.ReadOne(3, 0, value), 0);
    std::this_thread::sleep_for(std::chrono::seconds(65));
    value = 0;
    EXPECT_EQ(client.ReadOne(3, 0, value), 0); // the same connection: libmodbus does not reconnect
    EXPECT_EQ(value, 9);
}

TEST(GatewayClientsTest, ThreeHundredBackToBackReconnectsWithALimitOfOneAreAllServed) {
    RunningSimulator simulator({"--set", "DM0000=9", "--baud", "38400"});
    ASSERT_TRUE(simulator.Ready());
    RunningGateway gateway(
        {"--port", simulator.DevicePath(), "--baud", "38400", "--parity", "none", "--max-clients", "1"});
    ASSERT_TRUE(gateway.Ready());
    constexpr int kReconnects = 300;
    int served = 0;
    for (int i = 0; i < kReconnects; ++i) {
        ModbusClient client(gateway.Port, 1, Patience::LibraryDefault);
        std::uint16_t value = 0;
        served += client.ReadOne(3, 0, value) == 0 && value == 9 ? 1 : 0;
    }
    EXPECT_EQ(served, kReconnects);
}

// A socket to the gateway that sends what the test gives it and reads only when asked.
class RawConnection {
public:
    explicit RawConnection(int port, int receiveBuffer = 0) : Fd(socket(AF_INET, SOCK_STREAM, 0)) {
        if (receiveBuffer > 0) {
            // Small buffers both ways: a client that stops reading blocks the gateway after few answers,
            // and the gateway that stops reading blocks this side after few requests.
            setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
            setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Connected = connect(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection() { close(Fd); }
    // Sends `bytes`, waiting at most `limit` for room; false when they did not all go.
    bool Send(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds limit) {
        pollfd writable{Fd, POLLOUT, 0};
        if (poll(&writable, 1, static_cast<int>(limit.count())) <= 0) return false;
        return send(Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
    }
    // What the gateway sends within `limit`: the bytes, or nothing (empty) when it sends nothing; `closed`
    // tells whether it closed the connection.
    std::vector<std::uint8_t> Receive(std::chrono::milliseconds limit, bool& closed) {
        closed = false;
        pollfd readable{Fd, POLLIN, 0};
        std::vector<std::uint8_t> bytes(MODBUS_TCP_MAX_ADU_LENGTH);
        if (poll(&readable, 1, static_cast<int>(limit.count())) <= 0) return {};
        const ssize_t got = recv(Fd, bytes.data(), bytes.size(), 0);
        closed = got <= 0;
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return bytes;
    }
    bool Connected = false;

private:
    int Fd;
};

// Reads 125 holding registers from 0, as an MBAP frame.
const std::vector<std::uint8_t> kRead125 = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x7D};

TEST(GatewayClientsTest, ClientThatStopsReadingItsAnswersLosesItsConnectionAndItsPlace) {
    RunningSimulator simulator({"--baud", "38400"});
    ASSERT_TRUE(simulator.Ready());
    RunningGateway gateway(
        {"--port", simulator.DevicePath(), "--baud", "38400", "--parity", "none", "--max-clients", "1"});
    ASSERT_TRUE(gateway.Ready());
    {
        ModbusClient warm(gateway.Port);
        std::vector<std::uint16_t> values;
        ASSERT_TRUE(ReadUntil(warm, 3, 0, [&](int, std::uint16_t) { return warm.Read(3, 0, 125, values) == 0; }));
    }
    // Requests go out until the gateway, blocked sending answers nobody reads, takes no more.
    RawConnection hog(gateway.Port, 4096);
    ASSERT_TRUE(hog.Connected);
    constexpr int kMostRequests = 200000;
    int sent = 0;
    while (sent < kMostRequests && hog.Send(kRead125, std::chrono::milliseconds(200))) ++sent;
    ASSERT_LT(sent, kMostRequests);
    // Its place comes free after the gateway's send time-out (2 s), although it never closed; until
    // then a new client is turned away, since that connection is in the middle of an answer.
    bool served = false;
    const auto end = std::chrono::steady_clock::now() + kStateChangeLimit;
    while (!served && std::chrono::steady_clock::now() < end) {
        ModbusClient next(gateway.Port);
        std::uint16_t value = 0;
        served = next.ReadOne(3, 0, value) == 0;
        if (!served) std::this_thread::sleep_for(kRetryPause);
    }
    EXPECT_TRUE(served);
}

// A raw Modbus TCP frame, and whether the gateway answers it, drops it, or closes the connection.
struct FrameCase {
    const char* Name;
    std::vector<std::uint8_t> Frame;
    int Verdict; // 0 an answer that is no exception, 1 an exception, 2 nothing, 3 the connection closed
};

TEST(GatewayFramingTest, FramesThatAreNoModbusRequestsAreNotAnsweredAsModbus) {
    RunningSimulator simulator({"--set", "DM0000=7"});
    ASSERT_TRUE(simulator.Ready());
    RunningGateway gateway({"--port", simulator.DevicePath(), "--parity", "none"});
    ASSERT_TRUE(gateway.Ready());
    const FrameCase cases[] = {
        {"a read", {0, 1, 0, 0, 0, 6, 1, 0x03, 0, 0, 0, 1}, 0},
        {"an unknown function", {0, 1, 0, 0, 0, 2, 1, 0x2B}, 1},
        {"protocol identifier 1", {0, 1, 0, 1, 0, 6, 1, 0x03, 0, 0, 0, 1}, 3},
        {"protocol identifier 0x8000", {0, 1, 0x80, 0, 0, 6, 1, 0x03, 0, 0, 0, 1}, 3},
        {"length field 0", {0, 1, 0, 0, 0, 0, 1, 0x03, 0, 0, 0, 1}, 3},
        {"length field 1", {0, 1, 0, 0, 0, 1, 1, 0x03, 0, 0, 0, 1}, 3},
        {"function 0x83", {0, 1, 0, 0, 0, 3, 1, 0x83, 0x02}, 2},
        {"function 0x80", {0, 1, 0, 0, 0, 2, 1, 0x80}, 2},
        {"function 0xFF", {0, 1, 0, 0, 0, 6, 1, 0xFF, 0, 0, 0, 1}, 2},
    };
    // Another client, served throughout.
    ModbusClient bystander(gateway.Port);
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.Name);
        RawConnection connection(gateway.Port);
        ASSERT_TRUE(connection.Connected);
        ASSERT_TRUE(connection.Send(c.Frame, std::chrono::milliseconds(500)));
        bool closed = false;
        // Nothing within 300 ms: the gateway answers a read from its cache in microseconds.
        const std::vector<std::uint8_t> answer = connection.Receive(std::chrono::milliseconds(300), closed);
        const int verdict = closed ? 3 : answer.empty() ? 2 : (answer.at(7) & 0x80) != 0 ? 1 : 0;
        EXPECT_EQ(verdict, c.Verdict);
        if (verdict == 2) {
            // The connection still serves the next request.
            ASSERT_TRUE(connection.Send(kRead125, std::chrono::milliseconds(500)));
            EXPECT_FALSE(connection.Receive(std::chrono::milliseconds(2000), closed).empty());
        }
        std::uint16_t value = 0;
        EXPECT_EQ(bystander.ReadOne(3, 0, value), 0);
        EXPECT_EQ(value, 7);
    }
}

TEST(GatewayLinesTest, LineThatHangsUpAnswersGatewayPathUnavailableAndServesAgainWhenItReturns) {
    const std::string link = ShortLinkPath('h');
    auto first = std::make_unique<RunningSimulator>(
        std::vector<std::string>{"--link", link, "--set", "DM0000=1", "--hang-up-at", "8"});
    ASSERT_TRUE(first->Ready());
    RunningGateway gateway({"--port", link, "--parity", "none", "--timeout", "50"});
    ASSERT_TRUE(gateway.Ready());
    ModbusClient client(gateway.Port);
    std::uint16_t value = 0;
    ASSERT_EQ(client.ReadOne(3, 0, value), 0);
    EXPECT_EQ(value, 1);
    // Polling reaches the command at which the simulator hangs up and exits.
    EXPECT_TRUE(first->Process().WaitForExit(kStateChangeLimit).has_value());
    EXPECT_TRUE(
        ReadUntil(client, 3, 0, [](int result, std::uint16_t) { return result == MODBUS_EXCEPTION_GATEWAY_PATH; }));

    RunningSimulator second({"--link", link, "--set", "DM0000=2"});
    ASSERT_TRUE(second.Ready());
    EXPECT_TRUE(ReadUntil(client, 3, 0, [](int result, std::uint16_t read) { return result == 0 && read == 2; }));
    std::vector<std::uint16_t> counters;
    ASSERT_TRUE(ReadCounterBlock(client, counters));
    EXPECT_GE(CounterNamed(counters, "line down"), 1u);
    EXPECT_GE(CounterNamed(counters, "reopens"), 1u);
    EXPECT_EQ(CounterNamed(counters, "line up"), 1u);
}

// The line's counters, each as one number (see the counters block in tools/README.md).
struct LineCounters {
    std::uint32_t Transactions = 0, ItemsPolled = 0, PollReads = 0, Fetches = 0;
};

bool ReadCounters(ModbusClient& client, LineCounters& counters) {
    std::vector<std::uint16_t> block;
    if (!ReadCounterBlock(client, block)) return false;
    counters.Transactions = CounterNamed(block, "transactions");
    counters.ItemsPolled = CounterNamed(block, "items polled");
    counters.PollReads = CounterNamed(block, "poll reads");
    counters.Fetches = CounterNamed(block, "fetches");
    return true;
}

TEST(GatewayCacheTest, ReadsComeFromTheCacheWhilePolledAndPollingStopsWhenNobodyAsks) {
    RunningSimulator simulator({"--baud", "38400", "--set", "DM0003=33"});
    ASSERT_TRUE(simulator.Ready());
    RunningGateway gateway(
        {"--port", simulator.DevicePath(), "--baud", "38400", "--parity", "none", "--poll-idle", "300"});
    ASSERT_TRUE(gateway.Ready());
    ModbusClient client(gateway.Port);
    std::vector<std::uint16_t> values;
    ASSERT_EQ(client.Read(3, 0, 5, values), 0);
    EXPECT_EQ(values[3], 33);
    LineCounters counters;
    ASSERT_TRUE(ReadCounters(client, counters));
    EXPECT_EQ(counters.Fetches, 5u);
    EXPECT_EQ(counters.ItemsPolled, 5u);
    // While the items are polled, reads are answered from the cache: no read fetches again.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(client.Read(3, 0, 5, values), 0);
    ASSERT_TRUE(ReadCounters(client, counters));
    EXPECT_EQ(counters.Fetches, 5u);
    // Nobody asks any more: once --poll-idle has passed, the items are no longer polled.
    const auto end = std::chrono::steady_clock::now() + kStateChangeLimit;
    while (counters.ItemsPolled != 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(kRetryPause);
        ASSERT_TRUE(ReadCounters(client, counters));
    }
    EXPECT_EQ(counters.ItemsPolled, 0u);
    EXPECT_GT(counters.PollReads, 0u);
    // A poll under way when the last item went idle ends within a transaction (5 ms at 38400 baud);
    // after that the line stays quiet, where polling would make four transactions in 20 ms.
    constexpr auto kQuietCheck = std::chrono::milliseconds(100);
    std::this_thread::sleep_for(kQuietCheck);
    ASSERT_TRUE(ReadCounters(client, counters));
    const std::uint32_t transactions = counters.Transactions;
    std::this_thread::sleep_for(kQuietCheck);
    ASSERT_TRUE(ReadCounters(client, counters));
    EXPECT_EQ(counters.Transactions, transactions);
}

TEST(GatewayCacheTest, ValueOlderThanTheBoundIsReadAgainBeforeItIsServed) {
    // At 38400 baud two items make a round of about 26 ms; the bound stays --max-age, 200 ms.
    RunningSimulator simulator({"--baud", "38400"});
    ASSERT_TRUE(simulator.Ready());
    RunningGateway gateway(
        {"--port", simulator.DevicePath(), "--baud", "38400", "--parity", "none", "--max-age", "200"});
    ASSERT_TRUE(gateway.Ready());
    ModbusClient client(gateway.Port);
    std::vector<std::uint16_t> values;
    ASSERT_EQ(client.Read(3, 0, 2, values), 0);
    std::vector<std::uint16_t> block;
    ASSERT_TRUE(ReadCounterBlock(client, block));
    EXPECT_LT(CounterNamed(block, "polling round ms"), 200u);
    // Every answer is made from values younger than the bound, read by polling.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(client.Read(3, 0, 2, values), 0);
    ASSERT_TRUE(ReadCounterBlock(client, block));
    EXPECT_LE(CounterNamed(block, "oldest served ms"), 200u);
}

TEST(GatewayCacheTest, RoundLongerThanTheBoundIsLoggedOnceAndServedFromTheCache) {
    // At 9600 baud a round of 20 polled items takes about 0.4 s, far longer than the 20 ms bound.
    RunningSimulator simulator({"--baud", "9600"});
    ASSERT_TRUE(simulator.Ready());
    RunningGateway gateway({"--port", simulator.DevicePath(), "--parity", "none", "--max-age", "20"});
    ASSERT_TRUE(gateway.Ready());
    ModbusClient client(gateway.Port);
    std::vector<std::uint16_t> values;
    ASSERT_TRUE(ReadUntil(client, 3, 0, [&](int, std::uint16_t) { return client.Read(3, 0, 20, values) == 0; }));
    LineCounters before;
    ASSERT_TRUE(ReadCounters(client, before));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(client.Read(3, 0, 20, values), 0);
    LineCounters after;
    ASSERT_TRUE(ReadCounters(client, after));
    EXPECT_EQ(after.Fetches, before.Fetches); // served from what polling keeps
    std::vector<std::uint16_t> block;
    ASSERT_TRUE(ReadCounterBlock(client, block));
    EXPECT_GT(CounterNamed(block, "polling round ms"), 300u);
    EXPECT_LE(CounterNamed(block, "oldest served ms"), 2 * CounterNamed(block, "polling round ms") + 100);
    gateway.Process().StopWith(SIGTERM);
    const std::string errors = gateway.Process().ErrorOutput();
    const std::string said = "longer than --max-age 20 ms; values up to 2 rounds old are served";
    EXPECT_NE(errors.find(said), std::string::npos) << errors;
    EXPECT_EQ(errors.find(said), errors.rfind(said)) << errors;
}

// Polling a cold line at 9600 baud once a second at the clients' default time-outs.
struct PatienceCase {
    int Registers;
};

TEST(GatewayPatienceTest, LibmodbusClientPollingOnceASecondIsNeverTimedOutNorOutOfStep) {
    const PatienceCase cases[] = {{60}, {125}};
    for (const PatienceCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Registers) + " registers");
        RunningSimulator simulator({"--baud", "9600", "--set", "DM0000=4242"});
        ASSERT_TRUE(simulator.Ready());
        RunningGateway gateway({"--port", simulator.DevicePath(), "--parity", "none"});
        ASSERT_TRUE(gateway.Ready());
        ModbusClient client(gateway.Port, 1, Patience::LibraryDefault);
        constexpr int kPolls = 6;
        int withData = 0;
        for (int poll = 0; poll < kPolls; ++poll) {
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::uint16_t> values;
            const int result = client.Read(3, 0, c.Registers, values);
            SCOPED_TRACE("poll " + std::to_string(poll));
            // Data, or the documented "busy" while the line is still reading: never a time-out (-1),
            // and data always the controller's (a reply out of step would carry other values).
            EXPECT_TRUE(result == 0 || result == MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY) << result;
            if (result == 0) {
                EXPECT_EQ(values[0], 4242);
                ++withData;
            }
            std::this_thread::sleep_until(start + std::chrono::seconds(1));
        }
        EXPECT_GE(withData, 2);
    }
}

TEST(GatewayPatienceTest, MbpollPollingOnceASecondIsNeverTimedOut) {
    ASSERT_STRNE(MBPOLL_PATH, "") << "mbpoll is not installed: scripts/install-deps modbus";
    const PatienceCase cases[] = {{60}, {125}};
    for (const PatienceCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Registers) + " registers");
        RunningSimulator simulator({"--baud", "9600", "--set", "DM0000=4242"});
        ASSERT_TRUE(simulator.Ready());
        RunningGateway gateway({"--port", simulator.DevicePath(), "--parity", "none"});
        ASSERT_TRUE(gateway.Ready());
        // mbpoll at its own 1 s time-out and 1 s poll rate, stopped after six polls.
        const toolstest::ProgramResult run = toolstest::RunProgram(
            {"/usr/bin/timeout", "-s", "INT", "6.5", MBPOLL_PATH, "-m", "tcp", "-p", std::to_string(gateway.Port), "-0",
             "-a", "1", "-t", "4", "-r", "0", "-c", std::to_string(c.Registers), "127.0.0.1"});
        EXPECT_EQ(run.Out.find("timed out"), std::string::npos) << run.Out << run.Err;
        EXPECT_EQ(run.Err.find("timed out"), std::string::npos) << run.Err;
        EXPECT_EQ(run.Err.find("Invalid"), std::string::npos) << run.Err;
        EXPECT_NE(run.Out.find("[0]: \t4242"), std::string::npos) << run.Out << run.Err;
    }
}

TEST(GatewayPatienceTest, SilentControllerIsReportedWithinTheBoundAndThenAtOnce) {
    RunningSimulator simulator({"--silent-always"});
    ASSERT_TRUE(simulator.Ready());
    // The driver's default time-out: six of them make 7.2 s, far beyond any client's patience.
    RunningGateway gateway({"--port", simulator.DevicePath(), "--parity", "none"});
    ASSERT_TRUE(gateway.Ready());
    ModbusClient client(gateway.Port, 1, Patience::LibraryDefault);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::uint16_t value = 0;
        EXPECT_EQ(client.ReadOne(3, 0, value), MODBUS_EXCEPTION_GATEWAY_TARGET);
        EXPECT_EQ(client.WriteRegister(0, 1), MODBUS_EXCEPTION_GATEWAY_TARGET);
    }
    std::vector<std::uint16_t> block;
    ASSERT_TRUE(ReadCounterBlock(client, block));
    EXPECT_EQ(CounterNamed(block, "controller answering"), 0u);
}

TEST(GatewayPatienceTest, LargeColdReadIsAnsweredBusyAndDoesNotHoldUpAnotherClient) {
    RunningSimulator simulator({"--baud", "9600", "--set", "DM0500=55"});
    ASSERT_TRUE(simulator.Ready());
    RunningGateway gateway({"--port", simulator.DevicePath(), "--parity", "none"});
    ASSERT_TRUE(gateway.Ready());
    ModbusClient large(gateway.Port, 1, Patience::LibraryDefault);
    ModbusClient small(gateway.Port, 1, Patience::LibraryDefault);
    std::vector<std::uint16_t> values;
    // 2,000 coils take some 40 s at 9600 baud: the answer is "busy", at once.
    EXPECT_EQ(large.Read(1, 0, 2000, values), MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
    // A small cold read meanwhile is read between the large one's items.
    std::uint16_t value = 0;
    EXPECT_EQ(small.ReadOne(3, 500, value), 0);
    EXPECT_EQ(value, 55);
}

TEST(GatewayDiagnosticsTest, CountersTraceAndStopSignal) {
    RunningSimulator simulator({"--set", "DM0100=1234"});
    ASSERT_TRUE(simulator.Ready());
    RunningGateway gateway({"--port", simulator.DevicePath(), "--parity", "none", "--trace"});
    ASSERT_TRUE(gateway.Ready());
    {
        ModbusClient client(gateway.Port);
        std::uint16_t value = 0;
        ASSERT_EQ(client.ReadOne(3, 100, value), 0);
        ASSERT_EQ(client.WriteRegister(101, 55), 0);
        std::vector<std::uint16_t> counters;
        ASSERT_TRUE(ReadCounterBlock(client, counters));
        EXPECT_GE(CounterNamed(counters, "transactions"), 2u);
        EXPECT_EQ(CounterNamed(counters, "writes"), 1u);
        EXPECT_GE(CounterNamed(counters, "fetches"), 1u);
        EXPECT_EQ(CounterNamed(counters, "items polled"), 1u);
        EXPECT_EQ(CounterNamed(counters, "line up"), 1u);
        // Every exception is traced with its reason.
        ASSERT_EQ(client.ReadOne(3, 10100, value), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    ASSERT_EQ(kill(gateway.Process().Pid(), SIGUSR1), 0);
    const std::optional<std::string> line = gateway.Process().ReadLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->rfind("COUNTERS " + simulator.DevicePath() + ": transactions ", 0), 0u) << *line;
    EXPECT_NE(line->find("writes 1,"), std::string::npos) << *line;

    const std::optional<int> status = gateway.Process().StopWith(SIGTERM);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(toolstest::ExitedWith(*status, 0));
    const std::string errors = gateway.Process().ErrorOutput();
    EXPECT_NE(errors.find("read DM$0100: \"RD DM0100\\r\" -> \"01234\" done"), std::string::npos) << errors;
    EXPECT_NE(errors.find("write DM$0101: \"WR DM0101 00055\\r\" -> \"OK\" done"), std::string::npos);
    EXPECT_NE(errors.find("exception 02 unit 1: function 0x03: holding register 10100 is outside the map"),
              std::string::npos)
        << errors;
}

// Reads the simulator's transcript until it received `command`, at most kStateChangeLimit.
bool WaitForReceived(const std::string& transcriptPath, const std::string& command) {
    const auto end = std::chrono::steady_clock::now() + kStateChangeLimit;
    while (std::chrono::steady_clock::now() < end) {
        if (HasLine(ReadFile(transcriptPath), command)) return true;
        std::this_thread::sleep_for(kRetryPause);
    }
    return false;
}

TEST(GatewayShutdownTest, StopSignalAnswersTheWriteUnderWayAndQueuedJobsWithPathUnavailable) {
    TempDirectory directory;
    // Every reply comes 1.5 s after its command, so the stop signal comes while the write is on the line.
    RunningSimulator simulator({"--reply-delay", "1500", "--log", directory.File("line.log")});
    ASSERT_TRUE(simulator.Ready());
    RunningGateway gateway(
        {"--port", simulator.DevicePath(), "--parity", "none", "--timeout", "3000", "--answer-within", "5000"});
    ASSERT_TRUE(gateway.Ready());
    int writeResult = -2;
    int readResult = -2;
    std::thread writer([&] {
        ModbusClient client(gateway.Port);
        writeResult = client.WriteRegister(5, 77);
    });
    const bool writeOnLine = WaitForReceived(directory.File("line.log"), "WR DM0005 00077");
    std::thread reader([&] {
        ModbusClient client(gateway.Port);
        std::uint16_t value = 0;
        readResult = client.ReadOne(3, 200, value);
    });
    // The read is queued behind the write once the line's cache counts its item.
    ModbusClient observer(gateway.Port);
    const bool readQueued = ReadUntil(observer, 4, gateway::kCounterBlockStart, [&](int, std::uint16_t) {
        std::vector<std::uint16_t> block;
        return ReadCounterBlock(observer, block) && CounterNamed(block, "items polled") == 1;
    });
    EXPECT_EQ(kill(gateway.Process().Pid(), SIGTERM), 0);
    writer.join();
    reader.join();
    ASSERT_TRUE(writeOnLine);
    ASSERT_TRUE(readQueued);
    EXPECT_EQ(writeResult, 0);
    EXPECT_EQ(readResult, MODBUS_EXCEPTION_GATEWAY_PATH);
    const std::optional<int> status = gateway.Process().WaitForExit(kStateChangeLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(toolstest::ExitedWith(*status, 0));
    EXPECT_FALSE(HasLine(Transcript(simulator, directory.File("line.log")), "RD DM0200"));
}

// The lines of `text` that contain `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (line.find(part) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

TEST(GatewayLogTest, SilentControllerIsLoggedOnceAndItsRepeatsInOneSummaryNotOnePerPoll) {
    RunningSimulator simulator({"--silent-always"});
    ASSERT_TRUE(simulator.Ready());
    unsetenv("JOURNAL_STREAM");
    RunningGateway gateway({"--port", simulator.DevicePath(), "--parity", "none", "--timeout", "30"});
    ASSERT_TRUE(gateway.Ready());
    ModbusClient client(gateway.Port);
    std::uint16_t value = 0;
    EXPECT_EQ(client.ReadOne(3, 0, value), MODBUS_EXCEPTION_GATEWAY_TARGET);
    // The line asks the controller again and again; wait for several unanswered probes.
    constexpr std::uint64_t kProbes = 4;
    std::vector<std::uint16_t> block;
    const auto limit = std::chrono::steady_clock::now() + kStateChangeLimit;
    while (ReadCounterBlock(client, block) && CounterNamed(block, "no answer") < kProbes &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(kRetryPause);
    }
    ASSERT_GE(CounterNamed(block, "no answer"), kProbes);
    gateway.Process().StopWith(SIGTERM);
    const std::string errors = gateway.Process().ErrorOutput();
    const std::vector<std::string> first = LinesWith(errors, "the controller does not answer (");
    ASSERT_EQ(first.size(), 1u) << errors;
    const std::vector<std::string> summaries = LinesWith(errors, ": the controller did not answer: ");
    ASSERT_EQ(summaries.size(), 1u) << errors;
    std::smatch repeats;
    ASSERT_TRUE(std::regex_search(summaries[0], repeats, std::regex(R"(: (\d+) more times in the last \d+ s$)")))
        << summaries[0];
    EXPECT_GE(std::stoull(repeats[1]), kProbes - 1) << summaries[0];
    EXPECT_EQ(LinesWith(errors, "controller").size(), 2u) << errors;
}

struct JournalCase {
    const char* Name;
    const char* JournalStream; // nullptr: not set
    const char* LineStart;     // a pattern for the start of each log line
};

TEST(GatewayLogTest, LinesCarryTheUtcTimeExceptUnderTheJournalAndOpenFailuresTheirCause) {
    const JournalCase cases[] = {
        {"on a terminal or a file", nullptr, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z dyx_gateway: )"},
        {"under the journal", "8:12345", "dyx_gateway: "},
    };
    for (const JournalCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.JournalStream != nullptr) {
            setenv("JOURNAL_STREAM", c.JournalStream, 1);
        } else {
            unsetenv("JOURNAL_STREAM");
        }
        RunningGateway gateway({"--port", "/tmp/nosuch", "--parity", "none"});
        unsetenv("JOURNAL_STREAM");
        ASSERT_TRUE(gateway.Ready());
        EXPECT_TRUE(gateway.Process().WaitForError("cannot be opened"));
        gateway.Process().StopWith(SIGTERM);
        const std::string errors = gateway.Process().ErrorOutput();
        const std::vector<std::string> lines = LinesWith(errors, "cannot be opened");
        ASSERT_EQ(lines.size(), 1u) << errors;
        EXPECT_TRUE(std::regex_search(lines[0], std::regex(std::string("^") + c.LineStart))) << lines[0];
        // The cause, in dyx_host's words.
        EXPECT_NE(lines[0].find("(no such device: /tmp/nosuch does not exist; is the adapter plugged in?"),
                  std::string::npos)
            << lines[0];
    }
}

// A pseudo-terminal opens but cannot carry the driver's default even parity: the log says so rather
// than leave the driver's bare refusal.
TEST(GatewayLogTest, PseudoTerminalAskedForParityIsNamedAsTheCause) {
    RunningSimulator simulator({});
    RunningGateway gateway({"--port", simulator.DevicePath()});
    ASSERT_TRUE(gateway.Ready());
    EXPECT_TRUE(gateway.Process().WaitForError("cannot be opened"));
    gateway.Process().StopWith(SIGTERM);
    const std::vector<std::string> lines = LinesWith(gateway.Process().ErrorOutput(), "cannot be opened");
    ASSERT_EQ(lines.size(), 1u) << gateway.Process().ErrorOutput();
    EXPECT_NE(lines[0].find("(" + simulator.DevicePath() +
                            " is a pseudo-terminal, which carries parity none and 8 data bits only: set parity none"),
              std::string::npos)
        << lines[0];
}

TEST(GatewayLogTest, AnErrorThatStopsTheStartCarriesTheTime) {
    unsetenv("JOURNAL_STREAM");
    process::ChildProcess gateway(
        {DYX_GATEWAY_PATH, "--library", "/tmp/dyx-no-such-library.so", "--port", "/tmp/nosuch", "--parity", "none"});
    const std::optional<int> status = gateway.WaitForExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    const std::vector<std::string> lines = LinesWith(gateway.ErrorOutput(), "cannot load the driver library");
    ASSERT_EQ(lines.size(), 1u) << gateway.ErrorOutput();
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z dyx_gateway: )")))
        << lines[0];
}

} // namespace
