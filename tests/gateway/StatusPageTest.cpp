// The gateway's status page side in process: the trend ring's bound, the items' status out of the
// cache, the JSON and the Prometheus text from snapshots (escaping of device paths), the routes, and
// the HTTP limits of libmicrohttpd on a real socket on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ItemCache.h"
#include "MetricsText.h"
#include "StatusHttp.h"
#include "StatusJson.h"
#include "TrendRing.h"

namespace gateway {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One trend case: reads fed to a fresh ring at the given milliseconds after the clock's epoch, and
// the samples the ring must end up with, oldest first.
struct TrendCase {
    const char* Name;
    std::vector<std::pair<int, int>> Adds; // (milliseconds, value)
    std::vector<std::uint16_t> Samples;
};

// In the second case, 0 ms is taken, 400 and 999 ms fall within a second of it and are dropped,
// 1000 ms is exactly a second later and is taken, and 2500 ms is 1500 ms after that and is taken
// too: samples 1, 4, 5.
const TrendCase kTrendCases[] = {
    {"empty", {}, {}},
    {"one a second at most: reads in between are left out",
     {{0, 1}, {400, 2}, {999, 3}, {1000, 4}, {2500, 5}},
     {1, 4, 5}},
    {"a late read is taken at once", {{0, 7}, {5000, 8}}, {7, 8}},
};

TEST(TrendRingTest, TakesOneSampleASecondAtMost) {
    for (const TrendCase& c : kTrendCases) {
        SCOPED_TRACE(c.Name);
        TrendRing ring;
        // Each case gets a fresh ring, so samples of one case never carry into the next.
        for (const auto& [atMs, value] : c.Adds) ring.Add(Clock::time_point(milliseconds(atMs)), value);
        EXPECT_EQ(ring.Samples(), c.Samples);
    }
}

TEST(TrendRingTest, KeepsTheLatestSamplesUpToItsBound) {
    TrendRing ring;
    // The count is three times the bound plus 7, so the ring wraps over more than once and ends
    // part-way through a round; values equal their index, so the kept window can be read straight
    // off the samples.
    const std::size_t added = 3 * TrendRing::kSamples + 7;
    for (std::size_t i = 0; i < added; ++i) {
        // Reads are spaced by the ring's own spacing, so the sampling rule never drops one and
        // every read counts against the bound.
        ring.Add(Clock::time_point(TrendRing::kSpacing * static_cast<int>(i)), static_cast<std::uint16_t>(i));
        ASSERT_LE(ring.Size(), TrendRing::kSamples);
    }
    const std::vector<std::uint16_t> samples = ring.Samples();
    ASSERT_EQ(samples.size(), TrendRing::kSamples);
    // With the bound N, reads 0 to 3N+6 leave exactly the last N: from 2N+7 up to 3N+6.
    EXPECT_EQ(samples.front(), added - TrendRing::kSamples);
    EXPECT_EQ(samples.back(), added - 1);
}

TEST(ItemStatusTest, ShowsValueAgeLastChangeAndTrendOfEachCachedItem) {
    // The item is asked for once at the start before any read, then again inside each readAt.
    ItemCache cache(milliseconds(100), milliseconds(1000));
    const Clock::time_point start{};
    MapItem item;
    ASSERT_TRUE(FindMapItem(ModbusTable::HoldingRegisters, 100, item));
    cache.Request(item, start);
    ItemCache::ReadJob job;
    std::chrono::milliseconds age{};
    // A client asks at `ms`; the line reads the item at once and the client takes it.
    const auto readAt = [&](int ms, std::uint16_t value, Outcome outcome = Outcome::Done) {
        // Each step asks, lets the line take the read at once, finishes it 10 ms later and
        // releases the item; NextRead must find a job at that same instant.
        const Clock::time_point at = start + milliseconds(ms);
        cache.Request(item, at);
        ASSERT_TRUE(cache.NextRead(at, job));
        cache.ReadDone(job, outcome, value, at, at + milliseconds(10));
        cache.Release(item.Key, at + milliseconds(10), age);
    };
    // The reads at 0 and 500 ms both give 5, so nothing changes and the second read falls inside
    // the first one's trend second.
    readAt(0, 5);
    readAt(500, 5);
    readAt(1100, 6);
    // A refused read at 1200 ms: its value 0 must not replace 6, nor count as a change.
    readAt(1200, 0, Outcome::Refused);

    std::vector<ItemStatus> items;
    cache.Status(start + milliseconds(1500), items);
    ASSERT_EQ(items.size(), 1u);
    const ItemStatus& status = items[0];
    EXPECT_EQ(status.Key, item.Key);
    EXPECT_EQ(status.AddressText, "DM$0100");
    EXPECT_TRUE(status.HasValue);
    EXPECT_EQ(status.Value, 6); // a refused read keeps the last value
    // The age runs from the 1100 ms read, not its 1110 ms end nor the refused 1200 ms read: 1500 −
    // 1100 = 400.
    EXPECT_EQ(status.AgeMs, 400u);
    EXPECT_TRUE(status.Changed);
    // The value last changed, from 5 to 6, at 1100 ms, so 400 ms before the status at 1500.
    EXPECT_EQ(status.SinceChangeMs, 400u);
    EXPECT_EQ(status.LastRead, Outcome::Refused);
    EXPECT_EQ(status.Trend, (std::vector<std::uint16_t>{5, 6})); // 0 and 500 ms fall in one second
    EXPECT_TRUE(status.Polled);
    items.clear();
    // At 2300 ms the last request, at 1200, is 1100 ms old; at 1500 ms it was 300 ms old and the
    // item still counted as polled.
    cache.Status(start + milliseconds(2300), items);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].Polled); // nobody asked within --poll-idle
}

// A raw label value and the exact quoted text the metrics must carry for it.
struct LabelCase {
    const char* Text;
    const char* Label;
};

// Backslash, double quote and line feed are each escaped with a backslash; everything else passes
// unchanged, and an empty value still gets its quotes.
const LabelCase kLabelCases[] = {
    {"/dev/ttyUSB0", "\"/dev/ttyUSB0\""},
    {"/dev/serial/by-id/usb-\"odd\"", "\"/dev/serial/by-id/usb-\\\"odd\\\"\""},
    {"C:\\dev\\tty", "\"C:\\\\dev\\\\tty\""},
    {"two\nlines", "\"two\\nlines\""},
    {"", "\"\""},
};

TEST(MetricsTextTest, EscapesBackslashQuoteAndLineFeedInLabelValues) {
    for (const LabelCase& c : kLabelCases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(MetricLabelValue(c.Text), c.Label);
    }
}

GatewayStatus SampleStatus() {
    GatewayStatus status;
    status.Version = "dyx_gateway 7.0.0";
    status.Time = std::chrono::system_clock::time_point(std::chrono::seconds(1796000000));
    status.UptimeMs = 61500;
    for (int i = 0; i < 2; ++i) {
        LineStatus line;
        line.Name = i == 0 ? "unit 1 (/dev/tty\"q\\b)" : "unit 2 (/dev/ttyS1)";
        line.Device = i == 0 ? "/dev/tty\"q\\b" : "/dev/ttyS1";
        line.Units = i == 0 ? "1" : "2";
        line.Settings = "9600 baud, 8 data bits, parity none, 1 stop bit, time-out 100 ms";
        for (std::size_t slot = 0; slot < kCounterCount; ++slot) line.Counters[slot] = 100 * (i + 1) + slot;
        // Busy 1234 ms out of 4936 ms running gives a busy share of exactly 0.25.
        line.Counters[CounterSlot(Counter::BusyMs)] = 1234;
        line.Counters[CounterSlot(Counter::RunningMs)] = 4936;
        line.State = i == 0 ? LineState::Silent : LineState::Answering;
        line.StateForMs = i == 0 ? 2500 : 0;
        line.Cause = i == 0 ? "the controller does not answer (DM$0100)" : "";
        ItemStatus item;
        item.Key = MapKey(ModbusTable::HoldingRegisters, 100);
        item.AddressText = "DM$0100";
        item.HasValue = true;
        item.Value = 42;
        item.AgeMs = 30;
        item.Changed = i == 0;
        item.SinceChangeMs = 1000;
        item.Polled = true;
        item.Trend = {40, 41, 42};
        line.Items.push_back(item);
        status.Lines.push_back(line);
    }
    status.Server.Listen = "127.0.0.1:1502";
    status.Server.Connected = 1;
    status.Server.Accepted = 3;
    status.Server.Refused = 2;
    status.Server.RequestsByFunction[3] = 17;
    status.Server.ExceptionsByCode[0x0B] = 4;
    status.Server.Clients.push_back(ClientStatus{"127.0.0.1:40000", 17, 900});
    return status;
}

// The metrics text as families: for each name its TYPE, how many HELP lines, and its samples in order.
struct Family {
    // Type stays empty when no TYPE line names the family.
    std::string Type;
    int Helps = 0;
    std::vector<std::string> Samples;
};

// Walks the text line by line, keeping the family of the latest HELP or TYPE line as current; any
// breach of grouping is appended to `error` rather than stopping the walk.
std::map<std::string, Family> Families(const std::string& text, std::string& error) {
    std::map<std::string, Family> families;
    std::set<std::string> finished;
    std::string current;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first, second, name;
        words >> first;
        if (first == "#") {
            words >> second >> name;
            // Only when a comment names a new family is the current one marked finished; if it was
            // already finished, its lines were split by another family.
            if (name != current && !finished.insert(current).second && !current.empty()) error += "split " + current;
            current = name;
            // A comment line for a family already closed means the family was written twice.
            if (finished.count(name) != 0) error += "family again: " + name + "\n";
            if (second == "HELP") ++families[name].Helps;
            if (second == "TYPE") words >> families[name].Type;
            continue;
        }
        // The sample's name is the first word up to any label brace; a sample without labels is
        // the whole first word.
        const std::string sampleName = first.substr(0, first.find('{'));
        if (sampleName != current) error += "sample outside its family: " + line + "\n";
        families[current].Samples.push_back(line);
    }
    return families;
}

TEST(MetricsTextTest, WritesEachFamilyOnceWithHelpAndTypeAndTheLinesCountersAsTheRegistersHoldThem) {
    const GatewayStatus status = SampleStatus();
    const std::string text = MetricsText(status);
    std::string error;
    const std::map<std::string, Family> families = Families(text, error);
    EXPECT_EQ(error, "");
    for (const auto& [name, family] : families) {
        SCOPED_TRACE(name);
        EXPECT_EQ(family.Helps, 1);
        EXPECT_TRUE(family.Type == "counter" || family.Type == "gauge");
        // A family is a counter exactly when its name ends in _total; the length test keeps a bare
        // "_total" from counting.
        EXPECT_EQ(family.Type == "counter", name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0);
    }
    for (const CounterMetric& metric : kCounterMetrics) {
        SCOPED_TRACE(metric.Name);
        ASSERT_EQ(families.count(metric.Name), 1u);
        EXPECT_EQ(families.at(metric.Name).Type, metric.Type);
    }
    // Every line's counter with its labels; milliseconds as exact seconds.
    const std::string labels = "{line=\"0\",device=\"/dev/tty\\\"q\\\\b\",unit=\"1\"";
    // The sample is searched with a line feed on each side, so only a whole line matches and "}
    // 100" cannot match the start of "} 1000".
    const auto has = [&](const std::string& sample) {
        EXPECT_NE(text.find("\n" + sample + "\n"), std::string::npos) << sample << "\n" << text;
    };
    has("dyx_gateway_line_transactions_total" + labels + "} 100");
    has("dyx_gateway_line_failures_total" + labels + ",cause=\"refused\"} 101");
    has("dyx_gateway_line_failures_total" + labels + ",cause=\"no_answer\"} 102");
    has("dyx_gateway_line_failures_total" + labels + ",cause=\"line_down\"} 103");
    has("dyx_gateway_line_busy_seconds_total" + labels + "} 1.234");
    // A slot holding 116 ms shows as 0.116 seconds.
    has("dyx_gateway_line_poll_round_seconds" + labels + "} 0.116");
    has("dyx_gateway_line_transactions_total{line=\"1\",device=\"/dev/ttyS1\",unit=\"2\"} 200");
    has("dyx_gateway_client_requests_total{function=\"0x03\"} 17");
    has("dyx_gateway_client_exceptions_total{code=\"0x0B\"} 4");
    has("dyx_gateway_client_refusals_total 2");
    has("dyx_gateway_client_connections_total 3");
    has("dyx_gateway_client_connections 1");
    // Three failure causes for each of the two lines.
    EXPECT_EQ(families.at("dyx_gateway_line_failures_total").Samples.size(), 6u);
}

TEST(StatusJsonTest, CarriesEveryFactWithTextsEscapedAndNonUtf8Replaced) {
    GatewayStatus status = SampleStatus();
    // 0xFF is not valid UTF-8, so the JSON must carry U+FFFD (EF BF BD) in its place while 0x01
    // stays.
    status.Lines[1].Device = "/dev/tty\xff\x01";
    const nlohmann::json json = nlohmann::json::parse(StatusJson(status));
    EXPECT_EQ(json["gateway"], "dyx_gateway 7.0.0");
    EXPECT_EQ(json["time"], "2026-11-30T00:53:20.000Z");
    ASSERT_EQ(json["lines"].size(), 2u);
    const nlohmann::json& silent = json["lines"][0];
    EXPECT_EQ(silent["device"], "/dev/tty\"q\\b");
    EXPECT_EQ(silent["name"], "unit 1 (/dev/tty\"q\\b)");
    EXPECT_EQ(silent["state"], "silent");
    EXPECT_EQ(silent["state_ms"], 2500);
    EXPECT_EQ(silent["since"], "2026-11-30T00:53:17.500Z");
    EXPECT_EQ(silent["cause"], "the controller does not answer (DM$0100)");
    // 1234 busy ms over 4936 running ms.
    EXPECT_DOUBLE_EQ(silent["busy_share"].get<double>(), 0.25);
    for (const CounterName& row : kCounterNames) {
        std::string key = row.Name;
        // Counter keys are the counter names with spaces turned into underscores.
        for (char& c : key) c = c == ' ' ? '_' : c;
        EXPECT_EQ(silent["counters"][key], status.Lines[0].Counters[CounterSlot(row.Which)]) << key;
    }
    const nlohmann::json& item = silent["items"][0];
    EXPECT_EQ(item["table"], "holding");
    EXPECT_EQ(item["address"], 100);
    EXPECT_EQ(item["item"], "DM$0100");
    EXPECT_EQ(item["value"], 42);
    EXPECT_EQ(item["changed_ms"], 1000);
    EXPECT_EQ(item["trend"], (std::vector<int>{40, 41, 42}));
    const nlohmann::json& answering = json["lines"][1];
    EXPECT_EQ(answering["device"], "/dev/tty\xEF\xBF\xBD\x01");
    EXPECT_EQ(answering["state"], "answering");
    EXPECT_TRUE(answering["since"].is_null());
    EXPECT_TRUE(answering["cause"].is_null());
    EXPECT_TRUE(answering["items"][0]["changed_ms"].is_null());
    EXPECT_EQ(json["modbus"]["requests"]["0x03"], 17);
    EXPECT_EQ(json["modbus"]["exceptions"]["0x0B"], 4);
    EXPECT_EQ(json["modbus"]["clients"][0]["address"], "127.0.0.1:40000");
    EXPECT_EQ(json["modbus"]["clients"][0]["requests"], 17);
}

struct RouteCase {
    const char* Method;
    const char* Path;
    unsigned Status;
    const char* ContentType; // the start of it
};

// ContentType is compared by prefix, so the metrics type may carry more parameters after the
// version.
const RouteCase kRouteCases[] = {
    {"GET", "/", 200, "text/html"},
    {"GET", "/index.html", 200, "text/html"},
    {"GET", "/app.js", 200, "text/javascript"},
    {"GET", "/style.css", 200, "text/css"},
    {"GET", "/status.json", 200, "application/json"},
    {"HEAD", "/status.json", 200, "application/json"},
    {"GET", "/metrics", 200, "text/plain; version=0.0.4"},
    {"GET", "/nothing", 404, "text/plain"},
    {"POST", "/status.json", 405, "text/plain"},
    {"PUT", "/", 405, "text/plain"},
    {"DELETE", "/metrics", 405, "text/plain"},
    {"OPTIONS", "/", 405, "text/plain"},
};

// The status callback counts its calls, to show which routes ask for a fresh status.
TEST(StatusHttpTest, ServesThePageItsDataAndMetricsToGetAndRefusesOtherMethods) {
    int asked = 0;
    const StatusHttp http([&](bool) {
        ++asked;
        return SampleStatus();
    });
    for (const RouteCase& c : kRouteCases) {
        SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
        const int askedBefore = asked;
        const StatusHttp::Reply reply = http.Answer(c.Method, c.Path);
        EXPECT_EQ(reply.Status, c.Status);
        EXPECT_EQ(reply.ContentType.rfind(c.ContentType, 0), 0u) << reply.ContentType;
        // Every reply has something to send, a built-in asset or a body, even a 404 or 405.
        EXPECT_TRUE(reply.Asset != nullptr || !reply.Body.empty());
        // A refused method never reaches the lines.
        if (c.Status == 405) {
            EXPECT_EQ(asked, askedBefore);
        }
    }
}

// One HTTP exchange over a fresh connection to 127.0.0.1:`port`: `request` sent whole, then
// everything until the server closes the connection, at most kReplyLimit.
constexpr int kReplyLimitMs = 3000;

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

// Reads until the server closes the connection or kReplyLimitMs pass without a byte.
std::string ReadToClose(int fd) {
    std::string reply;
    char buffer[4096];
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        // The marker tells a silent server, still holding the connection, apart from one that
        // closed it.
        if (poll(&readable, 1, kReplyLimitMs) <= 0) return reply + "<no close>";
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return reply;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
}

// Returns "<no connection>" when the connect fails, and otherwise everything read up to close or
// time-out.
std::string Exchange(int port, const std::string& request) {
    const int fd = Connect(port);
    if (fd < 0) return "<no connection>";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply = ReadToClose(fd);
    close(fd);
    return reply;
}

// The listener was started on port 0, so the port the system chose is read back from the digits
// after the last colon of the bound address.
int PortOf(const StatusHttp& http) {
    return std::stoi(http.BoundAddress().substr(http.BoundAddress().rfind(':') + 1));
}

TEST(StatusHttpTest, OverASocketAnswersGetRefusesPostAndHugeHeaders) {
    StatusHttp http([](bool) { return SampleStatus(); });
    std::string error;
    ASSERT_TRUE(http.Start("127.0.0.1", 0, error)) << error;
    const int port = PortOf(http);

    const std::string page = Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
    EXPECT_NE(page.find("<script src=\"/app.js\""), std::string::npos);

    const std::string metrics = Exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(metrics.rfind("HTTP/1.1 200", 0), 0u) << metrics;
    EXPECT_NE(metrics.find("dyx_gateway_line_transactions_total{"), std::string::npos);

    const std::string head = Exchange(port, "HEAD /status.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    // HEAD gets the status line and headers of GET but nothing after the blank line.
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), ""); // headers only

    const std::string post = Exchange(port, "POST /status.json HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                            "Connection: close\r\n\r\nwrite");
    EXPECT_EQ(post.rfind("HTTP/1.1 405", 0), 0u) << post;
    EXPECT_NE(post.find("Allow: GET, HEAD\r\n"), std::string::npos) << post;

    // A 64 KiB header line must get 431 rather than a dropped connection or a served page.
    const std::string huge = Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(64 * 1024, 'a') +
                                                "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(huge.rfind("HTTP/1.1 431", 0), 0u) << huge.substr(0, 200);

    // Still serving after all of them.
    EXPECT_EQ(
        Exchange(port, "GET /status.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").rfind("HTTP/1.1 200", 0),
        0u);
}

// Six places in all, three for any one address, and a one-second time-out, all kept small so the
// test runs quickly.
TEST(StatusHttpTest, SlowClientsGetNoMoreThanTheirShareAndAreClosedAfterTheTimeOut) {
    HttpLimits limits;
    limits.Connections = 6;
    limits.PerAddress = 3;
    limits.TimeoutSeconds = 1;
    StatusHttp http([](bool) { return SampleStatus(); }, limits);
    std::string error;
    ASSERT_TRUE(http.Start("127.0.0.1", 0, error)) << error;
    const int port = PortOf(http);

    // Clients that send half a request and stop, as many as one address may hold.
    std::vector<int> slow;
    for (unsigned i = 0; i < limits.PerAddress; ++i) {
        slow.push_back(Connect(port));
        ASSERT_GE(slow.back(), 0);
        // These 24 bytes are the request line and a header name with no end, so no request is ever
        // complete.
        send(slow.back(), "GET / HTTP/1.1\r\nX-Slow: ", 24, MSG_NOSIGNAL);
    }
    // One more from the same address is closed without an answer.
    const std::string refused = Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The connect succeeds but the server closes at once: no bytes at all, which is neither a
    // reply nor "<no connection>".
    EXPECT_EQ(refused, "") << refused.substr(0, 100);
    // The slow ones are closed by the time-out (kReplyLimitMs is longer), and the place is free again.
    for (const int fd : slow) {
        // The one-second time-out must close each slow client before the three-second read limit
        // appends "<no close>".
        EXPECT_EQ(ReadToClose(fd).find("<no close>"), std::string::npos);
        close(fd);
    }
    // libmicrohttpd counts a closed connection off its address on its next round: a few tries at most.
    std::string served;
    // Up to 50 tries 20 ms apart, about a second, for the freed places to show.
    for (int attempt = 0; attempt < 50 && served.rfind("HTTP/1.1 200", 0) != 0; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        served = Exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    EXPECT_EQ(served.rfind("HTTP/1.1 200", 0), 0u) << served.substr(0, 100);
}

} // namespace
} // namespace gateway
