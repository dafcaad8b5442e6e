// Scenarios of a channel's port: open, close, reopen and reconfigure, the failed open reported to the
// host library, and the link handshake.
#include <cstring>
#include <fstream>

#include "Scenarios.h"

namespace winetest {
namespace {

// Runs three driver scenarios against a channel record that the test owns: the full port
// lifecycle, a failed open that must be reported once to the host library, and the link handshake
// with and without a port. Each scenario first takes a controller transcript's current length as
// its cursor. It then checks every line the driver exchanged through ExpectLines, which advances
// that cursor, so at the end the cursor must equal the transcript's length. After each call the
// channel's fields are read directly through TestChannel::State, and CheckGuard runs last to catch
// writes past the record. AddLifecycleScenarios registers the three scenarios with the controller
// profiles each one needs.
constexpr std::uint32_t kReadTimeoutTenMs = 100;
constexpr char kFailedOpenFormat[] = "DYX%s : Fail to open %s";
constexpr char kFailedOpenText[] = "DYXKEYENCE KV Series : Fail to open COM9";
constexpr int kFailedOpenLevel = 32;

// Only these four fields are compared, so values that differ elsewhere in SerialParams still count
// as the same line settings.
bool SameLineSettings(const SerialParams& a, const SerialParams& b) {
    return a.Baud == b.Baud && a.DataBits == b.DataBits && a.StopBitsCode == b.StopBitsCode &&
           a.ParityCode == b.ParityCode;
}

// Whether this platform hands out a second handle to a serial device that is already open. Windows
// does not; the driver's results for a second open of the same device follow from that.
bool PlatformGrantsSecondOpen(const std::string& portName) {
    // A share mode of 0 asks for exclusive access, so whether the second CreateFileA below
    // succeeds shows if the platform grants a second handle anyway.
    HANDLE first = CreateFileA(portName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    // A device that cannot be opened at all gives false, which sends RunLifecycle down the branch
    // where a second open fails.
    if (first == INVALID_HANDLE_VALUE) return false;
    HANDLE second = CreateFileA(portName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool granted = second != INVALID_HANDLE_VALUE;
    // Both handles are closed before returning, so the driver later finds the device free.
    if (granted) CloseHandle(second);
    CloseHandle(first);
    return granted;
}

// A read of DM$1234 on the channel, which must go out as one line and come back with `value`.
void ExpectRead(Findings& found, TestChannel& channel, const ControllerTranscript& transcript, std::size_t& cursor,
                std::uint16_t value, const std::string& what) {
    ItemValue item{};
    // The driver must send DM$1234 as RD DM1234, and the simulator replies with the value as five
    // zero-padded digits.
    found.ExpectEqual(what + " read result", channel.Read("DM$1234", DYX_WORD_ITEM, item), std::uint32_t{DYX_DONE});
    found.ExpectEqual(what + " read value", item.Value, value);
    char reply[16];
    // A uint16_t has at most five digits, so the reply fits the 16 bytes with CR, LF and the
    // terminator; for example, 42 becomes 00042 followed by CR LF.
    std::snprintf(reply, sizeof reply, "%05u\r\n", static_cast<unsigned>(value));
    ExpectLines(found, transcript, cursor, {Rx("RD DM1234\r"), Tx(reply)}, what + " read");
}

void RunLifecycle(ScenarioContext& context, const void*) {
    Findings& found = context.Found;
    const ControllerPort& main = context.Controller(kSharedController.Name);
    const ControllerPort& spare = context.Controller(kSpareController.Name);
    const ControllerTranscript mainLines(main.TranscriptPath);
    const ControllerTranscript spareLines(spare.TranscriptPath);
    // Starting the cursors at the transcripts' current lengths skips lines left there by earlier
    // scenarios that use the same controllers.
    std::size_t mainCursor = mainLines.Read().size();
    std::size_t spareCursor = spareLines.Read().size();
    // Probed before the channel opens the port, while the device is free; after the open, the
    // probe's first CreateFileA would itself be a second open.
    const bool secondOpenGranted = PlatformGrantsSecondOpen(main.PortName);
    // Baseline for the check near the end that no failed reopen or reconfigure added a host
    // report.
    const int reportsBefore = context.Driver.HostMessageCount();
    TestChannel channel(context.Driver, found);
    ChannelState& state = channel.State();

    found.ExpectEqual("open result", channel.Open(main.PortName, kReadTimeoutTenMs), std::uint32_t{DYX_DONE});
    found.Expect(state.PortHandle != nullptr, "open left PortHandle null");
    found.ExpectEqual("stored PortName", std::string(state.PortSettings.PortName), main.PortName);
    found.Expect(SameLineSettings(state.PortSettings.SerialParams, kPtyLineSettings), "stored SerialParams differ");
    found.ExpectEqual("stored OpenFlags", state.PortSettings.OpenFlags, 8);
    found.ExpectEqual("ReadTimeout after open", state.ReadTimeout, kReadTimeoutTenMs);
    found.ExpectEqual("PortEnabled after open", state.PortEnabled, 1u);
    // Opening the port does not bring the link up; only the handshake of OpenLink does.
    found.ExpectEqual("LinkUp after open", state.LinkUp, 0);

    found.ExpectEqual("handshake result", channel.OpenLink(), std::uint32_t{DYX_DONE});
    found.ExpectEqual("LinkUp after handshake", state.LinkUp, 1);
    // The handshake is one CR line from the driver, answered by CC.
    ExpectLines(found, mainLines, mainCursor, {Rx("CR\r"), Tx("CC\r\n")}, "handshake");

    found.ExpectEqual("close result", channel.Close(DYX_CLOSE_CHANNEL), std::uint32_t{DYX_DONE});
    found.Expect(state.PortHandle == nullptr, "close left PortHandle set");
    // A close with the other close code, while the port is already closed, must still return
    // DYX_DONE.
    found.ExpectEqual("second close (code 12) result", channel.Close(DYX_CLOSE_CHANNEL_12), std::uint32_t{DYX_DONE});
    // Closing the port leaves LinkUp set, which is why the read after the reopen needs no new
    // handshake.
    found.ExpectEqual("LinkUp after close", state.LinkUp, 1);

    found.ExpectEqual("reopen result", channel.Reopen(), std::uint32_t{DYX_DONE});
    found.Expect(state.PortHandle != nullptr, "reopen left PortHandle null");
    found.ExpectEqual("LinkUp after reopen", state.LinkUp, 1);
    // The link is still up, so the read goes out without a new handshake.
    ExpectRead(found, channel, mainLines, mainCursor, 42, "after reopen");

    void* const openHandle = state.PortHandle;
    // Reopen while the port is still open: the expected result depends on the probe made at the
    // start.
    const std::uint32_t secondOpenResult = channel.Reopen();
    if (secondOpenGranted) {
        // The platform gave the device a second handle: the new one takes the old one's place.
        found.ExpectEqual("reopen of the open port result", secondOpenResult, std::uint32_t{DYX_DONE});
        found.Expect(state.PortHandle != nullptr && state.PortHandle != openHandle,
                     "reopen of the open port did not store the new handle");
    } else {
        found.ExpectEqual("reopen of the open port result", secondOpenResult, std::uint32_t{DYX_COMMUNICATION_FAILED});
        found.Expect(state.PortHandle == openHandle, "a failed reopen changed PortHandle");
    }
    // In either branch the channel still holds a working handle, so the same read must reach the
    // main controller.
    ExpectRead(found, channel, mainLines, mainCursor, 42, "after a second reopen");

    // Reconfigure to the same port name with only the baud changed, so the stored settings show
    // whether the new values were taken.
    const SerialParams faster = {19200, 8, 0, 0};
    void* const beforeReconfigure = state.PortHandle;
    const std::uint32_t sameNameResult = channel.Reconfigure(main.PortName, 0, faster);
    // A ReadTimeout of 0 in a reconfigure keeps the earlier timeout, and the new line settings are
    // stored whether or not the reopen succeeds.
    found.ExpectEqual("ReadTimeout after a reconfigure with 0", state.ReadTimeout, kReadTimeoutTenMs);
    found.Expect(SameLineSettings(state.PortSettings.SerialParams, faster),
                 "reconfigure did not store the new settings");
    if (secondOpenGranted) {
        found.ExpectEqual("reconfigure of the open port result", sameNameResult, std::uint32_t{DYX_DONE});
        found.Expect(state.PortHandle != nullptr && state.PortHandle != beforeReconfigure,
                     "reconfigure of the open port did not store the new handle");
    } else {
        found.ExpectEqual("reconfigure of the open port result", sameNameResult,
                          std::uint32_t{DYX_COMMUNICATION_FAILED});
        found.Expect(state.PortHandle == beforeReconfigure, "a failed reconfigure changed PortHandle");
    }
    ExpectRead(found, channel, mainLines, mainCursor, 42, "after reconfiguring the same port");

    // The spare controller answers 4242 where the main one answers 42, so the reply shows which
    // port the read went to; the 25 replaces the timeout.
    found.ExpectEqual("reconfigure to the spare port result", channel.Reconfigure(spare.PortName, 25, kPtyLineSettings),
                      std::uint32_t{DYX_DONE});
    found.ExpectEqual("ReadTimeout after reconfigure with 25", state.ReadTimeout, 25u);
    found.ExpectEqual("PortName after reconfigure", std::string(state.PortSettings.PortName), spare.PortName);
    ExpectRead(found, channel, spareLines, spareCursor, 4242, "on the spare port");

    // Moving to the absent port fails, yet the spare port is closed and the absent name is stored
    // anyway.
    found.ExpectEqual("reconfigure to an absent port result", channel.Reconfigure(kAbsentPort, 0, kPtyLineSettings),
                      std::uint32_t{DYX_COMMUNICATION_FAILED});
    found.Expect(state.PortHandle == nullptr, "the spare port stayed in PortHandle after moving to an absent port");
    found.ExpectEqual("PortName after a failed reconfigure", std::string(state.PortSettings.PortName),
                      std::string(kAbsentPort));
    // Reopen uses the stored name, so it fails as well and opens nothing.
    found.ExpectEqual("reopen of the absent port result", channel.Reopen(), std::uint32_t{DYX_COMMUNICATION_FAILED});
    found.Expect(state.PortHandle == nullptr, "a failed reopen set PortHandle");

    // An open with PortEnabled 0 returns DYX_DONE without opening a port or replacing the stored
    // name, which is still the absent one.
    found.ExpectEqual("open with PortEnabled 0 result", channel.Open(main.PortName, kReadTimeoutTenMs, 0),
                      std::uint32_t{DYX_DONE});
    found.ExpectEqual("PortEnabled after an open with 0", state.PortEnabled, 0u);
    found.ExpectEqual("LinkUp after an open with PortEnabled 0", state.LinkUp, 0);
    found.Expect(state.PortHandle == nullptr, "an open with PortEnabled 0 opened a port");
    found.ExpectEqual("PortName after an open with PortEnabled 0", std::string(state.PortSettings.PortName),
                      std::string(kAbsentPort));
    // Closing with no port open still returns DYX_DONE.
    found.ExpectEqual("close with no port result", channel.Close(), std::uint32_t{DYX_DONE});
    // Failed reopens and reconfigures must add no host report; only a failed open does, as
    // RunOpenFailure checks.
    found.ExpectEqual("reports from failed reopens and reconfigures", context.Driver.HostMessageCount() - reportsBefore,
                      0);

    // Nothing more reached either controller than what was checked above.
    ExpectLines(found, mainLines, mainCursor, {}, "main port at the end");
    // ExpectLines with nothing expected compares an empty slice, so it cannot see extra lines;
    // these direct counts catch anything past the cursors on either port.
    found.ExpectEqual("lines on the main port", mainLines.Read().size(), mainCursor);
    found.ExpectEqual("lines on the spare port", spareLines.Read().size(), spareCursor);
    channel.CheckGuard();
}

// Gives 0 for a file that cannot be opened, since getline fails at once.
std::size_t CountLines(const std::string& path) {
    std::ifstream file(path);
    std::size_t lines = 0;
    std::string line;
    while (std::getline(file, line)) ++lines;
    return lines;
}

// Gives an empty string for a missing or empty file.
std::string LastLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::string last;
    while (std::getline(file, line)) last = line;
    return last;
}

void RunOpenFailure(ScenarioContext& context, const void*) {
    Findings& found = context.Found;
    DriverUnderTest& driver = context.Driver;
    // Counted before any call, so the later check sees only the lines this scenario added; with no
    // log path the count stays 0 and is never used.
    const std::size_t logLinesBefore = context.TarnelLogPath.empty() ? 0 : CountLines(context.TarnelLogPath);
    TestChannel channel(driver, found);
    ChannelState& state = channel.State();

    const int before = driver.HostMessageCount();
    // With PortEnabled 0 the driver does not try the absent port, so the host report count must
    // not change.
    found.ExpectEqual("open of an absent port with PortEnabled 0 result", channel.Open(kAbsentPort, 5, 0),
                      std::uint32_t{DYX_DONE});
    found.ExpectEqual("reports after an open with PortEnabled 0", driver.HostMessageCount(), before);

    found.ExpectEqual("open of an absent port result", channel.Open(kAbsentPort, 5),
                      std::uint32_t{DYX_COMMUNICATION_FAILED});
    // The report's fields are read only when exactly one report was added, so index `before` is
    // that new report.
    if (found.ExpectEqual("reports after the failed open", driver.HostMessageCount(), before + 1)) {
        found.ExpectEqual("report level", driver.HostMessageLevel(before), kFailedOpenLevel);
        found.ExpectEqual("report format", driver.HostMessageFormat(before), std::string(kFailedOpenFormat));
        found.ExpectEqual("report text", driver.HostMessageText(before), std::string(kFailedOpenText));
    }
    found.Expect(state.PortHandle == nullptr, "a failed open set PortHandle");
    // PortEnabled is stored as requested even though the open failed.
    found.ExpectEqual("PortEnabled after a failed open", state.PortEnabled, 1u);
    found.ExpectEqual("LinkUp after a failed open", state.LinkUp, 0);
    // A failed open leaves PortName empty and ReadTimeout 0, unlike a failed reconfigure in
    // RunLifecycle, which keeps the new name.
    found.ExpectEqual("PortName after a failed open", std::string(state.PortSettings.PortName), std::string());
    found.ExpectEqual("ReadTimeout after a failed open", state.ReadTimeout, 0u);

    // The host library's own log, where the runner asked for one, holds the same single report.
    if (!context.TarnelLogPath.empty()) {
        found.ExpectEqual("lines added to the host library's log", CountLines(context.TarnelLogPath) - logLinesBefore,
                          std::size_t{1});
        // A log line is the level, the format and the text joined by vertical bars.
        found.ExpectEqual("host library's log line", LastLine(context.TarnelLogPath),
                          std::to_string(kFailedOpenLevel) + "|" + kFailedOpenFormat + "|" + kFailedOpenText);
    }
    channel.CheckGuard();
}

void RunHandshake(ScenarioContext& context, const void*) {
    Findings& found = context.Found;
    const ControllerPort& port = context.Controller(kSharedController.Name);
    const ControllerTranscript lines(port.TranscriptPath);
    std::size_t cursor = lines.Read().size();

    // With no port, every send fails: six attempts, nothing on any line, LinkUp unchanged.
    TestChannel unopened(context.Driver, found);
    // A fresh record is zero-filled, so PortHandle is null and the handshake has nowhere to send.
    found.ExpectEqual("handshake without a port result", unopened.OpenLink(), std::uint32_t{DYX_COMMUNICATION_FAILED});
    found.ExpectEqual("LinkUp after a failed handshake", unopened.State().LinkUp, 0);

    TestChannel channel(context.Driver, found);
    found.ExpectEqual("open result", channel.Open(port.PortName, kReadTimeoutTenMs), std::uint32_t{DYX_DONE});
    found.ExpectEqual("handshake result", channel.OpenLink(), std::uint32_t{DYX_DONE});
    found.ExpectEqual("LinkUp", channel.State().LinkUp, 1);
    // ReplyLength counts the reply without its CR, so CC gives 2.
    found.ExpectEqual("ReplyLength", channel.State().ReplyLength, 2);
    // The 4 bytes compared include the literal's terminator, so the buffer must hold C, C, CR and
    // a NUL.
    found.Expect(std::memcmp(channel.State().ReplyBuffer, "CC\r", 4) == 0, "ReplyBuffer does not hold CC, CR, NUL");
    ExpectLines(found, lines, cursor, {Rx("CR\r"), Tx("CC\r\n")}, "handshake");
    // A handshake is made on request even while the link is up.
    found.ExpectEqual("second handshake result", channel.OpenLink(), std::uint32_t{DYX_DONE});
    ExpectLines(found, lines, cursor, {Rx("CR\r"), Tx("CC\r\n")}, "second handshake");
    found.ExpectEqual("close result", channel.Close(), std::uint32_t{DYX_DONE});
    // After the close, no line beyond the two handshakes may have reached the controller.
    found.ExpectEqual("lines on the port", lines.Read().size(), cursor);
    channel.CheckGuard();
}

} // namespace

// Each row gives the name, the run function, no detail row, and the profiles in port order;
// open-failure uses only the absent port, so it needs no controller.
void AddLifecycleScenarios(std::vector<Scenario>& scenarios) {
    scenarios.push_back({"lifecycle", RunLifecycle, nullptr, {kSharedController.Name, kSpareController.Name}});
    scenarios.push_back({"open-failure", RunOpenFailure, nullptr, {}});
    scenarios.push_back({"handshake", RunHandshake, nullptr, {kSharedController.Name}});
}

} // namespace winetest
