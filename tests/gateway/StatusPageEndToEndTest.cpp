// dyx_gateway's status page as a program in front of kv_simulator on a pseudo-terminal: Modbus
// clients still served while slow HTTP clients hold every place the HTTP side has, what the JSON
// says of the line and the clients, and the page restarting with the listener on SIGHUP.
#include <gtest/gtest.h>
#include <modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "RunningSimulator.h"

namespace {

using toolstest::ChildProcess;
using toolstest::RunningSimulator;

constexpr auto kReplyLimit = std::chrono::milliseconds(3000);
constexpr auto kRetryPause = std::chrono::milliseconds(50);
constexpr int kRetries = 100; // 5 s of retries at most
// More than the HTTP side takes at once (32, 8 from one address).
constexpr int kSlowClients = 40;

// The port after "PREFIX ADDRESS:" in `line`; 0 when the line is not that.
int PortAfter(const std::optional<std::string>& line, const std::string& prefix) {
    if (!line || line->rfind(prefix, 0) != 0) return 0;
    return std::stoi(line->substr(line->rfind(':') + 1));
}

int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// GET `path`: the body of a 200 answer, or empty for anything else within kReplyLimit.
std::string Get(int port, const std::string& path) {
    const int fd = Connect(port);
    if (fd < 0) return {};
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(kReplyLimit.count())) <= 0) break;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    const std::size_t body = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) return {};
    return reply.substr(body + 4);
}

// GET `path` again and again until it answers 200, at most kRetries times.
std::string GetWhenServed(int port, const std::string& path) {
    for (int i = 0; i < kRetries; ++i) {
        std::string body = Get(port, path);
        if (!body.empty()) return body;
        std::this_thread::sleep_for(kRetryPause);
    }
    return {};
}

std::vector<std::string> GatewayCommand(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{DYX_GATEWAY_PATH, "--library", DYX_LIBRARY_PATH, "--listen", "127.0.0.1:0"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

TEST(StatusPageProgramTest, SlowHttpClientsHoldingEveryPlaceDoNotHoldUpModbusReads) {
    RunningSimulator simulator({"--set", "DM0100=1234"});
    ASSERT_TRUE(simulator.Ready()) << simulator.ReadyLine();
    ChildProcess gateway(GatewayCommand(
        {"--port", simulator.DevicePath(), "--parity", "none", "--timeout", "100", "--http", "127.0.0.1:0"}));
    const int modbusPort = PortAfter(gateway.ReadLine(), "LISTENING ");
    const int httpPort = PortAfter(gateway.ReadLine(), "HTTP ");
    ASSERT_GT(modbusPort, 0) << gateway.ErrorOutput();
    ASSERT_GT(httpPort, 0) << gateway.ErrorOutput();

    // Half a request each, never finished: every place of the HTTP side is taken (the rest refused).
    std::vector<int> slow;
    for (int i = 0; i < kSlowClients; ++i) {
        const int fd = Connect(httpPort);
        if (fd < 0) continue;
        send(fd, "GET /status.json HTTP/1.1\r\nX-Slow: ", 35, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    EXPECT_TRUE(Get(httpPort, "/metrics").empty()); // no place left for this address

    modbus_t* client = modbus_new_tcp("127.0.0.1", modbusPort);
    modbus_set_response_timeout(client, 1, 0);
    ASSERT_EQ(modbus_connect(client), 0);
    constexpr int kReads = 20;
    int answered = 0;
    for (int i = 0; i < kReads; ++i) {
        std::uint16_t value = 0;
        if (modbus_read_registers(client, 100, 1, &value) == 1 && value == 1234) ++answered;
    }
    EXPECT_EQ(answered, kReads);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(modbus_get_socket(client), reinterpret_cast<sockaddr*>(&local), &size);
    const std::string clientAddress = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));

    for (const int fd : slow) close(fd);
    const std::string body = GetWhenServed(httpPort, "/status.json");
    ASSERT_FALSE(body.empty());
    const nlohmann::json status = nlohmann::json::parse(body);
    EXPECT_EQ(status["modbus"]["requests"]["0x03"], kReads);
    bool found = false;
    for (const nlohmann::json& connection : status["modbus"]["clients"]) {
        if (connection["address"] != clientAddress) continue;
        found = true;
        EXPECT_EQ(connection["requests"], kReads);
    }
    EXPECT_TRUE(found) << clientAddress << " not among " << status["modbus"]["clients"].dump();
    ASSERT_EQ(status["lines"].size(), 1u);
    const nlohmann::json& line = status["lines"][0];
    EXPECT_EQ(line["state"], "answering");
    EXPECT_EQ(line["device"], simulator.DevicePath());
    EXPECT_EQ(line["units"], "any");
    ASSERT_EQ(line["items"].size(), 1u);
    EXPECT_EQ(line["items"][0]["item"], "DM$0100");
    EXPECT_EQ(line["items"][0]["value"], 1234);
    modbus_close(client);
    modbus_free(client);

    const std::optional<int> exit = gateway.StopWith(SIGTERM);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0);
}

TEST(StatusPageProgramTest, SighupRestartsTheStatusPageWithTheListener) {
    RunningSimulator simulator({"--set", "DM0100=7"});
    ASSERT_TRUE(simulator.Ready()) << simulator.ReadyLine();
    char pattern[] = "/tmp/gateway-http-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string directory = pattern;
    const std::string config = directory + "/gateway.toml";
    std::ofstream(config) << "http = \"127.0.0.1:0\"\n[[line]]\ndevice = \"" << simulator.DevicePath()
                          << "\"\nparity = \"none\"\ntimeout = 100\n";
    ChildProcess gateway(GatewayCommand({"--config", config}));
    ASSERT_GT(PortAfter(gateway.ReadLine(), "LISTENING "), 0) << gateway.ErrorOutput();
    const int firstPort = PortAfter(gateway.ReadLine(), "HTTP ");
    ASSERT_GT(firstPort, 0) << gateway.ErrorOutput();
    EXPECT_FALSE(GetWhenServed(firstPort, "/metrics").empty());

    // Without http in the file, the page goes with the old listener and does not come back.
    std::ofstream(config) << "[[line]]\ndevice = \"" << simulator.DevicePath()
                          << "\"\nparity = \"none\"\ntimeout = 100\n";
    ASSERT_EQ(kill(gateway.Pid(), SIGHUP), 0);
    ASSERT_GT(PortAfter(gateway.ReadLine(), "LISTENING "), 0) << gateway.ErrorOutput();
    EXPECT_TRUE(Get(firstPort, "/metrics").empty());

    // With it again, a new page on a new port.
    std::ofstream(config) << "http = \"127.0.0.1:0\"\n[[line]]\ndevice = \"" << simulator.DevicePath()
                          << "\"\nparity = \"none\"\ntimeout = 100\n";
    ASSERT_EQ(kill(gateway.Pid(), SIGHUP), 0);
    ASSERT_GT(PortAfter(gateway.ReadLine(), "LISTENING "), 0) << gateway.ErrorOutput();
    const int secondPort = PortAfter(gateway.ReadLine(), "HTTP ");
    ASSERT_GT(secondPort, 0) << gateway.ErrorOutput();
    EXPECT_NE(GetWhenServed(secondPort, "/metrics").find("dyx_gateway_line_transactions_total"), std::string::npos);

    gateway.Stop();
    std::remove(config.c_str());
    rmdir(directory.c_str());
}

} // namespace
