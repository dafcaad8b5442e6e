// The Linux relay's bookkeeping without a pseudo-terminal: each case is a call's events as the relay
// reports them (bytes delivered each way, a hang-up, a stop) and the trace lines and evidence that
// must come of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RelayTrace.h"

namespace host {
namespace {

// Each event maps to one RelayTrace call in the switch of the test below.
enum class Event { ToDevice, ToDriver, HangUp, Stop, Note };

struct Step {
    Event What;
    const char* Bytes; // the bytes delivered, or the note
    // Not passed for Stop, which takes no time.
    double Seconds;
};

struct RelayCase {
    const char* Name;
    std::vector<Step> Steps; // between BeginCall at 1.0 and EndCall at 9.0
    // The exact lines handed to the sink, in the order written, each ending in a newline.
    std::vector<std::string> Trace;
    std::string ReceivedBytes;
    bool NothingSent;
    bool HungUp;
    bool Stopped;
};

// In the silent-attempt case, the same command sent again at 1.3 with nothing received between
// gives a note stamped 1.3 using the 200 ms passed to BeginCall, then the TX line marked attempt
// 2. The evidence keeps "0\x01", not "E0\x01", because only the latest attempt that received
// anything counts. In the last case the note is written at once while "CR" waits for its "\r", so
// the TX line stamped 1.1 comes after the note stamped 1.2.
const RelayCase kRelayCases[] = {
    {"an answered command",
     {{Event::ToDevice, "RD DM0100\r", 1.1}, {Event::ToDriver, "01234\r\n", 1.2}},
     {"trace 1.000000 -- call: read\n", "trace 1.100000 TX \"RD DM0100\\r\"\n", "trace 1.200000 RX \"01234\\r\\n\"\n"},
     "01234\r\n",
     false,
     false,
     false},
    {"a line in pieces is one line, stamped at its first byte",
     {{Event::ToDevice, "RD ", 1.1},
      {Event::ToDevice, "DM0100\r", 1.15},
      {Event::ToDriver, "012", 1.2},
      {Event::ToDriver, "34\r\n", 1.3}},
     {"trace 1.000000 -- call: read\n", "trace 1.100000 TX \"RD DM0100\\r\"\n", "trace 1.200000 RX \"01234\\r\\n\"\n"},
     "01234\r\n",
     false,
     false,
     false},
    {"a silent attempt is noted and the next one numbered",
     {{Event::ToDevice, "RD DM0100\r", 1.1}, {Event::ToDevice, "RD DM0100\r", 1.3}, {Event::ToDriver, "7\r\n", 1.4}},
     {"trace 1.000000 -- call: read\n", "trace 1.100000 TX \"RD DM0100\\r\"\n",
      "trace 1.300000 -- no reply within 200 ms\n", "trace 1.300000 TX \"RD DM0100\\r\" (attempt 2)\n",
      "trace 1.400000 RX \"7\\r\\n\"\n"},
     "7\r\n",
     false,
     false,
     false},
    {"the evidence holds the latest attempt that received anything",
     {{Event::ToDevice, "RD DM0100\r", 1.1},
      {Event::ToDriver, "E", 1.2},
      {Event::ToDevice, "RD DM0100\r", 1.5},
      {Event::ToDriver, "0\x01", 1.6}},
     {"trace 1.000000 -- call: read\n", "trace 1.100000 TX \"RD DM0100\\r\"\n", "trace 1.200000 RX \"E\"\n",
      "trace 1.500000 TX \"RD DM0100\\r\" (attempt 2)\n", "trace 1.600000 RX \"0\\x01\"\n"},
     "0\x01",
     false,
     false,
     false},
    {"a command held back and never delivered is not shown",
     {},
     {"trace 1.000000 -- call: read\n"},
     "",
     true,
     false,
     false},
    {"no reply to the last attempt is noted at the end",
     {{Event::ToDevice, "CR\r", 1.1}},
     {"trace 1.000000 -- call: read\n", "trace 1.100000 TX \"CR\\r\"\n", "trace 9.000000 -- no reply within 200 ms\n"},
     "",
     false,
     false,
     false},
    {"a hang-up ends the received line first",
     {{Event::ToDevice, "CR\r", 1.1}, {Event::ToDriver, "C", 1.2}, {Event::HangUp, "", 1.3}},
     {"trace 1.000000 -- call: read\n", "trace 1.100000 TX \"CR\\r\"\n", "trace 1.200000 RX \"C\"\n",
      "trace 1.300000 -- the device hung up\n"},
     "C",
     false,
     true,
     false},
    {"a stop is evidence, with no note of a missing reply",
     {{Event::ToDevice, "CR\r", 1.1}, {Event::Stop, "", 1.2}},
     {"trace 1.000000 -- call: read\n", "trace 1.100000 TX \"CR\\r\"\n"},
     "",
     false,
     false,
     true},
    {"a note cuts no line short",
     {{Event::ToDevice, "CR", 1.1}, {Event::Note, "probe 9600 baud", 1.2}, {Event::ToDevice, "\r", 1.3}},
     {"trace 1.000000 -- call: read\n", "trace 1.200000 -- probe 9600 baud\n", "trace 1.100000 TX \"CR\\r\"\n",
      "trace 9.000000 -- no reply within 200 ms\n"},
     "",
     false,
     false,
     false},
};

TEST(RelayTraceTest, EachCallsEventsGiveItsTraceAndEvidence) {
    for (const RelayCase& c : kRelayCases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> lines;
        RelayTrace calls(true, [&](const std::string& line) { lines.push_back(line); });
        // The arguments are the call's name, the reply time-out in ms that the notes quote,
        // whether the line had hung up before the call, and the start time.
        calls.BeginCall("read", 200, false, 1.0);
        EXPECT_TRUE(calls.InCall());
        for (const Step& step : c.Steps) {
            switch (step.What) {
            case Event::ToDevice: calls.Delivered(RelayDirection::ToDevice, step.Bytes, step.Seconds); break;
            case Event::ToDriver: calls.Delivered(RelayDirection::ToDriver, step.Bytes, step.Seconds); break;
            case Event::HangUp: calls.HangUp(step.Seconds); break;
            case Event::Stop: calls.Stop(); break;
            case Event::Note: calls.Note(step.Bytes, step.Seconds); break;
            }
        }
        CallEvidence evidence;
        calls.EndCall(9.0, evidence);
        EXPECT_FALSE(calls.InCall());
        EXPECT_EQ(lines, c.Trace);
        // LineSeen holds in every case, even the one with no events at all.
        EXPECT_TRUE(evidence.LineSeen);
        EXPECT_EQ(evidence.ReceivedBytes, c.ReceivedBytes);
        EXPECT_EQ(evidence.NothingSent, c.NothingSent);
        EXPECT_EQ(evidence.HungUp, c.HungUp);
        EXPECT_EQ(evidence.Stopped, c.Stopped);
    }
}

TEST(RelayTraceTest, WithoutTraceNothingIsWrittenButTheEvidenceIsKept) {
    std::vector<std::string> lines;
    // With tracing off the sink is never called, yet EndCall still fills the evidence.
    RelayTrace calls(false, [&](const std::string& line) { lines.push_back(line); });
    calls.BeginCall("link handshake", 100, false, 0.5);
    calls.Delivered(RelayDirection::ToDevice, "CR\r", 0.6);
    calls.Delivered(RelayDirection::ToDriver, "CC\r\n", 0.7);
    CallEvidence evidence;
    calls.EndCall(0.8, evidence);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(evidence.ReceivedBytes, "CC\r\n");
    EXPECT_FALSE(evidence.NothingSent);
}

TEST(RelayTraceTest, AHangUpBeforeTheCallMarksItHungUp) {
    RelayTrace calls(false, [](const std::string&) {});
    // The third argument alone marks the call hung up, with nothing sent and no events.
    calls.BeginCall("read", 100, true, 0.0);
    CallEvidence evidence;
    calls.EndCall(0.1, evidence);
    EXPECT_TRUE(evidence.HungUp);
    EXPECT_TRUE(evidence.NothingSent);
}

} // namespace
} // namespace host
