// Benchmark of dyx_gateway (prints figures, asserts nothing): cached-read latency for 1, 10 and 125
// registers beside a plain libmodbus server answering the same request from memory, the time to the
// first answer for 125 cold registers at 9600 baud, requests per second with 50 clients,
// the share of time the serial line is busy while items are polled at 9600 baud, and the age of
// the oldest value served, and the cached read again while the status page's JSON and /metrics are
// fetched every second, and back to back, beside the same read without them. The gateway, the
// simulator and the plain server run as processes.
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SimulatorProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFirstRegister = 100;
constexpr int kRegisters = 10; // the throughput request: 10 holding registers from 100
constexpr int kRequestSizes[] = {1, 10, 125};
constexpr int kMostRegisters = 125; // a read's most registers, and the cold request
constexpr auto kColdLimit = std::chrono::seconds(30);
constexpr int kAnswerWithinMs = 400; // the gateway's default --answer-within
constexpr int kMaxAgeMs = 2000;      // the gateway's default --max-age
constexpr int kClients = 50;
constexpr auto kThroughputTime = std::chrono::seconds(3);
constexpr int kPolledItems = 20;
constexpr auto kPollingTime = std::chrono::seconds(8);
constexpr auto kClientPeriod = std::chrono::milliseconds(250);
// A DM read on the wire: "RD DMnnnn" CR out, five digits CR LF back, 11 bits a character.
constexpr double kDmReadWireMs = (10 + 7) * 11 * 1000.0 / 9600;
constexpr int kCounterStart = 30000;
constexpr int kCounterRegisters = 36;
// The status page's share: reads of 10 cached registers for this long, once alone, once while the
// page's JSON and /metrics are fetched every kPagePeriod as the page and a scraper do, once while
// a client fetches them back to back.
constexpr auto kPagedTime = std::chrono::seconds(4);
constexpr auto kPagePeriod = std::chrono::seconds(1);
constexpr int kHttpReplyLimitMs = 5000;

using process::ChildProcess;
using process::ErrorStream;
using process::SimulatorProcess;

// The port a child names in its ready line after `prefix`; 0 when the line did not come or names none.
int ReadyPort(ChildProcess& child, const char* prefix) {
    return std::atoi(process::TextAfter(child.ReadLine().value_or(""), prefix).c_str());
}

// The plain server: libmodbus's own select loop over many clients, answering from a mapping in
// memory, in a child process that prints its port first.
void ServePlain() {
    modbus_t* context = modbus_new_tcp_pi("127.0.0.1", "0");
    modbus_mapping_t* mapping = modbus_mapping_new(0, 0, 10000, 0);
    for (int i = 0; i < 10000; ++i) mapping->tab_registers[i] = static_cast<std::uint16_t>(i);
    const int server = modbus_tcp_pi_listen(context, kClients + 8);
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(server, reinterpret_cast<sockaddr*>(&bound), &size);
    const int port = ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
    const std::string line = "PORT " + std::to_string(port) + "\n";
    (void)!write(STDOUT_FILENO, line.data(), line.size());
    fd_set all;
    FD_ZERO(&all);
    FD_SET(server, &all);
    int highest = server;
    std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        fd_set ready = all;
        if (select(highest + 1, &ready, nullptr, nullptr, nullptr) < 0) _exit(1);
        for (int fd = 0; fd <= highest; ++fd) {
            if (!FD_ISSET(fd, &ready)) continue;
            if (fd == server) {
                const int client = accept(server, nullptr, nullptr);
                if (client >= 0) {
                    FD_SET(client, &all);
                    highest = std::max(highest, client);
                }
                continue;
            }
            modbus_set_socket(context, fd);
            const int length = modbus_receive(context, request);
            if (length > 0) {
                modbus_reply(context, request, length, mapping);
            } else if (length < 0) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
}

modbus_t* Connect(int port) {
    modbus_t* context = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(context, 5, 0);
    if (modbus_connect(context) != 0) {
        modbus_free(context);
        return nullptr;
    }
    return context;
}

void Disconnect(modbus_t* context) {
    if (context == nullptr) return;
    modbus_close(context);
    modbus_free(context);
}

struct Latency {
    double MedianUs = 0;
    double P99Us = 0;
    int Failures = 0;
};

Latency MeasureLatency(int port, int registers, int requests) {
    Latency latency;
    modbus_t* context = Connect(port);
    if (context == nullptr) {
        latency.Failures = requests;
        return latency;
    }
    std::uint16_t values[kMostRegisters];
    for (int i = 0; i < requests / 10; ++i) modbus_read_registers(context, kFirstRegister, registers, values);
    std::vector<double> samples;
    for (int i = 0; i < requests; ++i) {
        const auto start = Clock::now();
        const int result = modbus_read_registers(context, kFirstRegister, registers, values);
        const auto end = Clock::now();
        if (result != registers) ++latency.Failures;
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    Disconnect(context);
    std::sort(samples.begin(), samples.end());
    latency.MedianUs = samples[samples.size() / 2];
    latency.P99Us = samples[samples.size() * 99 / 100];
    return latency;
}

// Reads of `registers` from one client, one after another, for `time`.
Latency MeasureLatencyFor(int port, int registers, std::chrono::milliseconds time) {
    Latency latency;
    modbus_t* context = Connect(port);
    if (context == nullptr) {
        latency.Failures = 1;
        return latency;
    }
    std::uint16_t values[kMostRegisters];
    std::vector<double> samples;
    const auto end = Clock::now() + time;
    while (Clock::now() < end) {
        const auto start = Clock::now();
        const int result = modbus_read_registers(context, kFirstRegister, registers, values);
        if (result != registers) ++latency.Failures;
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Disconnect(context);
    std::sort(samples.begin(), samples.end());
    latency.MedianUs = samples[samples.size() / 2];
    latency.P99Us = samples[samples.size() * 99 / 100];
    return latency;
}

// One GET of `path` on 127.0.0.1:`port` over a fresh connection; the bytes of the answer, 0 when it
// failed or was not a 200.
std::size_t HttpGet(int port, const char* path) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        return 0;
    }
    const std::string request =
        std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[16384];
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, kHttpReplyLimitMs) <= 0) break;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return reply.rfind("HTTP/1.1 200", 0) == 0 ? reply.size() : 0;
}

// A client of the status page: /status.json then /metrics, every `period` (zero: back to back),
// until stopped.
class PagePoller {
public:
    PagePoller(int port, std::chrono::milliseconds period)
        : Thread([this, port, period] {
              while (!Stopping) {
                  const auto start = Clock::now();
                  const std::size_t json = HttpGet(port, "/status.json");
                  const std::size_t metrics = HttpGet(port, "/metrics");
                  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                  if (json == 0 || metrics == 0) ++Failures;
                  ++Rounds;
                  LongestMs = std::max(LongestMs, ms);
                  TotalMs += ms;
                  Bytes = json + metrics;
                  while (!Stopping && Clock::now() < start + period) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  }
              }
          }) {}
    // Stops the poller and waits for its round under way.
    void Stop() {
        Stopping = true;
        if (Thread.joinable()) Thread.join();
    }
    ~PagePoller() { Stop(); }
    int Rounds = 0;
    int Failures = 0;
    double LongestMs = 0;
    double TotalMs = 0;
    std::size_t Bytes = 0; // of the last round's two answers

private:
    std::atomic<bool> Stopping{false};
    std::thread Thread;
};

// A client asking for registers nobody asked for yet, again at once after each exception 06, until
// all of them come back or kColdLimit passes.
struct ColdRead {
    double FirstAnswerMs = -1; // -1: no answer with values within kColdLimit
    double LongestWaitMs = 0;  // the longest any one request waited for its answer (values or exception)
    int Busy = 0;              // exceptions 06 before the values came
    int Failures = 0;          // anything else
};

ColdRead MeasureCold(int port, int registers) {
    ColdRead cold;
    modbus_t* context = Connect(port);
    if (context == nullptr) return cold;
    std::uint16_t values[kMostRegisters];
    const auto start = Clock::now();
    while (Clock::now() - start < kColdLimit) {
        const auto asked = Clock::now();
        const int result = modbus_read_registers(context, kFirstRegister, registers, values);
        const auto answered = Clock::now();
        cold.LongestWaitMs =
            std::max(cold.LongestWaitMs, std::chrono::duration<double, std::milli>(answered - asked).count());
        if (result == registers) {
            cold.FirstAnswerMs = std::chrono::duration<double, std::milli>(answered - start).count();
            break;
        }
        if (errno == MODBUS_ENOBASE + MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY) {
            ++cold.Busy;
        } else {
            ++cold.Failures;
        }
    }
    Disconnect(context);
    return cold;
}

struct Throughput {
    double RequestsPerSecond = 0;
    int Failures = 0;
    double LongestWaitMs = 0; // the longest any client waited for one answer
};

Throughput MeasureThroughput(int port) {
    std::atomic<long> done{0};
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<double> longest(kClients, 0.0);
    std::vector<std::thread> clients;
    const auto end = Clock::now() + std::chrono::milliseconds(500) + kThroughputTime;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            modbus_t* context = Connect(port);
            if (context == nullptr) {
                ++failures;
                return;
            }
            while (!go) std::this_thread::yield();
            std::uint16_t values[kRegisters];
            while (Clock::now() < end) {
                const auto asked = Clock::now();
                const int result = modbus_read_registers(context, kFirstRegister, kRegisters, values);
                const double waited = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
                longest[static_cast<std::size_t>(i)] = std::max(longest[static_cast<std::size_t>(i)], waited);
                if (result == kRegisters) {
                    ++done;
                } else {
                    ++failures;
                }
            }
            Disconnect(context);
        });
    }
    const auto start = Clock::now();
    go = true;
    for (std::thread& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(done) / seconds, failures, *std::max_element(longest.begin(), longest.end())};
}

std::vector<std::uint64_t> ReadCounters(modbus_t* context) {
    std::uint16_t registers[kCounterRegisters] = {};
    std::vector<std::uint64_t> counters(kCounterRegisters / 2, 0);
    if (modbus_read_input_registers(context, kCounterStart, kCounterRegisters, registers) != kCounterRegisters) {
        return counters;
    }
    for (int i = 0; i < kCounterRegisters / 2; ++i) {
        counters[static_cast<std::size_t>(i)] =
            static_cast<std::uint64_t>(registers[2 * i]) << 16 | registers[2 * i + 1];
    }
    return counters;
}

// The positions in the counters block (see the README's table).
enum : std::size_t {
    kTransactions = 0,
    kPollReads = 6,
    kFetches = 7,
    kBusyMs = 9,
    kRunningMs = 10,
    kOldestServedMs = 12,
    kPollingRoundMs = 16,
};

// The serve bound the README states: max(--max-age, 2 x polling round).
std::uint64_t ServeBoundMs(const std::vector<std::uint64_t>& counters) {
    return std::max<std::uint64_t>(kMaxAgeMs, 2 * counters[kPollingRoundMs]);
}

// The line's own figures over a section: its polling round as the gateway measured it, and how long
// one transaction took on average (busy time over transactions), beside the time on the wire.
void PrintLineFigures(const char* section, const std::vector<std::uint64_t>& before,
                      const std::vector<std::uint64_t>& after) {
    const auto transactions = static_cast<double>(after[kTransactions] - before[kTransactions]);
    const auto busy = static_cast<double>(after[kBusyMs] - before[kBusyMs]);
    std::printf("  line during %-22s polling round %5llu ms, %5.0f transactions of %.2f ms each (%.2f ms on the "
                "wire), %llu poll reads, %llu fetches\n",
                section, static_cast<unsigned long long>(after[kPollingRoundMs]), transactions,
                transactions > 0 ? busy / transactions : 0.0, kDmReadWireMs,
                static_cast<unsigned long long>(after[kPollReads] - before[kPollReads]),
                static_cast<unsigned long long>(after[kFetches] - before[kFetches]));
}

std::vector<std::string> GatewayCommand(const std::string& device) {
    return {DYX_GATEWAY_PATH, "--library", DYX_LIBRARY_PATH, "--port",      device,   "--parity",   "none",
            "--timeout",      "200",       "--listen",       "127.0.0.1:0", "--http", "127.0.0.1:0"};
}

// The cached read of kRegisters alone, with the page polled every kPagePeriod and back to back.
void MeasureWithStatusPage(int gatewayPort, int httpPort) {
    std::printf(
        "Reads of %d cached registers for %lld s each, the status page's JSON and /metrics fetched meanwhile:\n",
        kRegisters, static_cast<long long>(kPagedTime.count()));
    std::printf("  status page                       median        p99  failures   page rounds, longest, size\n");
    const Latency alone = MeasureLatencyFor(gatewayPort, kRegisters, kPagedTime);
    std::printf("  none (reference)               %8.1f us %8.1f us  %8d\n", alone.MedianUs, alone.P99Us,
                alone.Failures);
    const struct {
        const char* Name;
        std::chrono::milliseconds Period;
    } kPagings[] = {{"every 1 s (page + scraper)", kPagePeriod},
                    {"back to back (one client)", std::chrono::milliseconds(0)}};
    for (const auto& paging : kPagings) {
        PagePoller poller(httpPort, paging.Period);
        const Latency paged = MeasureLatencyFor(gatewayPort, kRegisters, kPagedTime);
        poller.Stop();
        std::printf("  %-28s   %8.1f us %8.1f us  %8d   %d (%d failed), %.1f ms, %zu bytes; %.2fx (median)\n",
                    paging.Name, paged.MedianUs, paged.P99Us, paged.Failures, poller.Rounds, poller.Failures,
                    poller.LongestMs, poller.Bytes, alone.MedianUs > 0 ? paged.MedianUs / alone.MedianUs : 0.0);
    }
    // The reference again, to show how much the machine itself moved over the section.
    const Latency again = MeasureLatencyFor(gatewayPort, kRegisters, kPagedTime);
    std::printf("  none, again (reference)        %8.1f us %8.1f us  %8d\n\n", again.MedianUs, again.P99Us,
                again.Failures);
}

// Prints every figure; 1 when a child did not start. The children's standard error stays the benchmark's.
int Run(int requests) {
    std::printf("dyx_gateway against a plain libmodbus server answering from memory, both on 127.0.0.1\n\n");

    // Cached reads: the line is paced at 9600 baud, but the requested registers stay in the cache.
    std::vector<std::string> simulatorArguments{"--baud", "9600"};
    for (int i = 0; i < kMostRegisters; ++i) {
        simulatorArguments.push_back("--set");
        simulatorArguments.push_back("DM0" + std::to_string(kFirstRegister + i) + "=" + std::to_string(i));
    }
    SimulatorProcess simulator(KV_SIMULATOR_PATH, simulatorArguments, ErrorStream::Inherited);
    if (simulator.DevicePath().empty()) {
        std::fprintf(stderr, "the simulator did not start\n");
        return 1;
    }
    ChildProcess gateway(GatewayCommand(simulator.DevicePath()), ErrorStream::Inherited);
    ChildProcess plain(ServePlain, ErrorStream::Inherited);
    const int gatewayPort = ReadyPort(gateway, "LISTENING 127.0.0.1:");
    const int httpPort = ReadyPort(gateway, "HTTP 127.0.0.1:");
    const int plainPort = ReadyPort(plain, "PORT ");
    if (gatewayPort == 0 || httpPort == 0 || plainPort == 0) {
        std::fprintf(stderr, "the gateway or the plain server did not start\n");
        return 1;
    }

    // The gateway starts with an empty cache: the first request fetches its registers over the line.
    const ColdRead cold = MeasureCold(gatewayPort, kMostRegisters);
    std::printf("First read of %d cold holding registers at 9600 baud, asked again at once after each 06:\n",
                kMostRegisters);
    std::printf("  time to the first answer with values  %8.0f ms (%d x %.2f ms on the wire = %.0f ms)\n",
                cold.FirstAnswerMs, kMostRegisters, kDmReadWireMs, kMostRegisters * kDmReadWireMs);
    std::printf("  longest wait for one answer           %8.1f ms (bound: --answer-within, %d ms by default)\n",
                cold.LongestWaitMs, kAnswerWithinMs);
    std::printf("  exceptions 06 before it               %8d   other failures %d\n\n", cold.Busy, cold.Failures);

    modbus_t* counterClient = Connect(gatewayPort);
    if (counterClient == nullptr) {
        std::fprintf(stderr, "could not connect to the gateway to read its counters\n");
        return 1;
    }
    const std::vector<std::uint64_t> afterCold = ReadCounters(counterClient);

    std::printf("Reads of holding registers from %d, %d requests one after another for each size:\n", kFirstRegister,
                requests);
    std::printf("  registers                  median        p99  failures   gateway / plain (median)\n");
    for (const int registers : kRequestSizes) {
        const Latency plainLatency = MeasureLatency(plainPort, registers, requests);
        const Latency gatewayLatency = MeasureLatency(gatewayPort, registers, requests);
        std::printf("  %3d  plain server     %8.1f us %8.1f us  %8d\n", registers, plainLatency.MedianUs,
                    plainLatency.P99Us, plainLatency.Failures);
        std::printf("       dyx_gateway      %8.1f us %8.1f us  %8d   %.2fx (from its cache)\n",
                    gatewayLatency.MedianUs, gatewayLatency.P99Us, gatewayLatency.Failures,
                    plainLatency.MedianUs > 0 ? gatewayLatency.MedianUs / plainLatency.MedianUs : 0.0);
    }
    const std::vector<std::uint64_t> afterCached = ReadCounters(counterClient);
    PrintLineFigures("these reads:", afterCold, afterCached);
    std::printf("\n");

    MeasureWithStatusPage(gatewayPort, httpPort);

    const Throughput plainThroughput = MeasureThroughput(plainPort);
    const Throughput gatewayThroughput = MeasureThroughput(gatewayPort);
    std::printf("%d clients reading the same %d registers for %lld s:\n", kClients, kRegisters,
                static_cast<long long>(kThroughputTime.count()));
    std::printf("  plain server     %8.0f requests/s  failures %d\n", plainThroughput.RequestsPerSecond,
                plainThroughput.Failures);
    std::printf("  dyx_gateway      %8.0f requests/s  failures %d\n", gatewayThroughput.RequestsPerSecond,
                gatewayThroughput.Failures);
    std::printf("  longest any client waited: plain %.1f ms, dyx_gateway %.1f ms (bound: --answer-within, %d ms)\n",
                plainThroughput.LongestWaitMs, gatewayThroughput.LongestWaitMs, kAnswerWithinMs);
    const std::vector<std::uint64_t> counters = ReadCounters(counterClient);
    Disconnect(counterClient);
    PrintLineFigures("the 50 clients:", afterCached, counters);
    // The counter keeps the oldest over the gateway's whole run, so it is set beside the largest serve bound
    // seen at the end of each section: while the 125 registers were polled, a round took over 2 s.
    const std::uint64_t largestBound =
        std::max({ServeBoundMs(afterCold), ServeBoundMs(afterCached), ServeBoundMs(counters)});
    std::printf("  oldest value served      %5llu ms over this run (largest serve bound in it: %llu ms; now %llu ms,\n"
                "                                   polling round %llu ms)\n\n",
                static_cast<unsigned long long>(counters[kOldestServedMs]),
                static_cast<unsigned long long>(largestBound), static_cast<unsigned long long>(ServeBoundMs(counters)),
                static_cast<unsigned long long>(counters[kPollingRoundMs]));
    plain.Stop();
    gateway.Stop();
    simulator.Stop();

    // Polling at 9600 baud: a client asks for 20 registers every 250 ms; the line keeps them fresh.
    SimulatorProcess pacedSimulator(KV_SIMULATOR_PATH, {"--baud", "9600"}, ErrorStream::Inherited);
    ChildProcess pacedGateway(GatewayCommand(pacedSimulator.DevicePath()), ErrorStream::Inherited);
    modbus_t* client = Connect(ReadyPort(pacedGateway, "LISTENING 127.0.0.1:"));
    if (client == nullptr) {
        std::fprintf(stderr, "the paced gateway did not start\n");
        return 1;
    }
    std::uint16_t values[kPolledItems];
    modbus_read_registers(client, 0, kPolledItems, values); // the first read fetches them all
    const std::vector<std::uint64_t> before = ReadCounters(client);
    std::vector<double> answerMs;
    int failures = 0;
    const auto end = Clock::now() + kPollingTime;
    while (Clock::now() < end) {
        const auto start = Clock::now();
        if (modbus_read_registers(client, 0, kPolledItems, values) != kPolledItems) ++failures;
        answerMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_until(start + kClientPeriod);
    }
    const std::vector<std::uint64_t> after = ReadCounters(client);
    Disconnect(client);
    pacedGateway.Stop();
    pacedSimulator.Stop();

    const double running = static_cast<double>(after[kRunningMs] - before[kRunningMs]);
    const double busy = static_cast<double>(after[kBusyMs] - before[kBusyMs]);
    const auto polls = static_cast<double>(after[kPollReads] - before[kPollReads]);
    std::sort(answerMs.begin(), answerMs.end());
    std::printf("Polling %d DM words at 9600 baud for %lld s, a client reading all of them every %lld ms:\n",
                kPolledItems,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kPollingTime).count()),
                static_cast<long long>(kClientPeriod.count()));
    std::printf("  line busy (in DyxMain)   %5.1f %% of the time (goal at least 95 %%)\n",
                running > 0 ? 100.0 * busy / running : 0.0);
    std::printf("  on the wire              %5.1f %% (%.0f poll reads x %.2f ms)\n",
                running > 0 ? 100.0 * polls * kDmReadWireMs / running : 0.0, polls, kDmReadWireMs);
    std::printf("  one round of all items   %5llu ms measured (%d x %.2f ms = %.0f ms on the wire)\n",
                static_cast<unsigned long long>(after[kPollingRoundMs]), kPolledItems, kDmReadWireMs,
                kPolledItems * kDmReadWireMs);
    std::printf("  oldest value served      %5llu ms (serve bound: %llu ms, max(--max-age, 2 x polling round))\n",
                static_cast<unsigned long long>(after[kOldestServedMs]),
                static_cast<unsigned long long>(ServeBoundMs(after)));
    std::printf("  client's answer          median %.2f ms, longest %.2f ms, failures %d\n",
                answerMs.empty() ? 0.0 : answerMs[answerMs.size() / 2], answerMs.empty() ? 0.0 : answerMs.back(),
                failures);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
    signal(SIGPIPE, SIG_IGN);
    try {
        return Run(requests);
    } catch (const std::runtime_error& failure) {
        std::fprintf(stderr, "dyx_gateway_benchmark: %s\n", failure.what());
        return 1;
    }
}
