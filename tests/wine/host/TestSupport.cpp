// Loading and calling the driver, the channel record, and reading the simulators' transcripts.
#include "TestSupport.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace winetest {
namespace {

// Loads the driver library and calls its DyxMain entry with a request built around a channel
// record that the test owns. Any change a call makes to the stack pointer, the callee-saved
// registers or the host's request words becomes a finding. TestChannel turns each driver function
// code into one method that fills the matching parameter block and passes it along with the
// record. The record's zeroed bytes are followed by guard bytes that CheckGuard inspects.
// Transcript lines from the controller simulators are parsed back into raw bytes, polled until
// they appear, and compared in order by ExpectLines, which moves the caller's cursor along the
// transcript.
constexpr std::size_t kShownFindings = 4;
// Guard bytes after the kStateSize record, all set to kGuardFill.
constexpr std::size_t kGuardBytes = 64;
constexpr unsigned char kGuardFill = 0x5A;
// How long a transcript may lag behind the driver's call, and how often it is looked at meanwhile.
constexpr DWORD kTranscriptWaitMs = 5000;
// Delay between reads of the transcript while waiting; kTranscriptWaitMs bounds the whole wait.
constexpr DWORD kTranscriptPollMs = 5;

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

unsigned HexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return static_cast<unsigned>(c - 'a' + 10);
}

// The quoted bytes of a transcript record, unescaped.
std::string UnescapeBytes(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has no code after it, so it is kept as a plain backslash.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            bytes += text[i];
            continue;
        }
        const char code = text[++i];
        if (code == 'r') {
            bytes += '\r';
        } else if (code == 'n') {
            bytes += '\n';
        } else if (code == 't') {
            bytes += '\t';
        } else if (code == 'x' && i + 2 < text.size() && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) {
            bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            // Any other escaped character stands for itself, which covers an escaped backslash or
            // quote.
            bytes += code;
        }
    }
    return bytes;
}

// A record line is: seconds, direction, the escaped bytes in quotes, and perhaps a note.
bool ParseRecord(const std::string& line, LineRecord& record) {
    // The seconds field before the first space is never read; the two characters after it must be
    // RX or TX, else the line is skipped as a note.
    const std::size_t firstSpace = line.find(' ');
    if (firstSpace == std::string::npos) return false;
    const std::string direction = line.substr(firstSpace + 1, 2);
    if (direction != "RX" && direction != "TX") return false;
    const std::size_t open = line.find('"', firstSpace);
    if (open == std::string::npos) return false;
    std::size_t close = open + 1;
    while (close < line.size() && line[close] != '"') close += line[close] == '\\' ? 2 : 1;
    // A line with no closing quote is rejected rather than parsed in part.
    if (close >= line.size()) return false;
    record.Received = direction == "RX";
    record.Bytes = UnescapeBytes(line.substr(open + 1, close - open - 1));
    return true;
}

} // namespace

std::string Findings::Summary() const {
    std::string text;
    for (std::size_t i = 0; i < Items.size() && i < kShownFindings; ++i) {
        if (i != 0) text += "; ";
        text += Items[i];
    }
    // With 6 findings, for example, the first 4 appear, followed by "; and 2 more".
    if (Items.size() > kShownFindings) text += "; and " + std::to_string(Items.size() - kShownFindings) + " more";
    return text;
}

std::string Describe(const std::vector<LineRecord>& lines) {
    std::string text = "[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) text += " ";
        text += (lines[i].Received ? "RX \"" : "TX \"") + EscapeBytes(lines[i].Bytes) + "\"";
    }
    return text + "]";
}

bool DriverUnderTest::Load(const std::string& libraryPath, std::string& error) {
    // Checked before the driver loads, to tell whether the host library was already in the process
    // or came in only as the driver's import.
    HostLoadedEarly = GetModuleHandleA("TARNEL.DLL") != nullptr;
    Module = LoadLibraryA(libraryPath.c_str());
    if (Module == nullptr) {
        error = "LoadLibrary(" + libraryPath + ") failed with error " + std::to_string(GetLastError());
        return false;
    }
    // The cast through void* converts the FARPROC returned by GetProcAddress into the entry's
    // pointer type.
    Entry = reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(GetProcAddress(Module, "DyxMain")));
    if (Entry == nullptr) {
        error = "the library exports no DyxMain";
        return false;
    }
    // The module the driver imported err from; its other exports let the test read what was reported.
    HostModule = GetModuleHandleA("TARNEL.DLL");
    // If the host library is absent, all four accessors stay null, and the HostMessage methods
    // then return -1 or "(none)".
    if (HostModule != nullptr) {
        MessageCount = reinterpret_cast<int(__cdecl*)()>(
            reinterpret_cast<void*>(GetProcAddress(HostModule, "TarnelMessageCount")));
        MessageText = reinterpret_cast<const char*(__cdecl*)(int)>(
            reinterpret_cast<void*>(GetProcAddress(HostModule, "TarnelMessageText")));
        MessageFormat = reinterpret_cast<const char*(__cdecl*)(int)>(
            reinterpret_cast<void*>(GetProcAddress(HostModule, "TarnelMessageFormat")));
        MessageLevel = reinterpret_cast<int(__cdecl*)(int)>(
            reinterpret_cast<void*>(GetProcAddress(HostModule, "TarnelMessageLevel")));
    }
    return true;
}

std::uint32_t DriverUnderTest::Call(std::uint32_t functionCode, ChannelState* state, void* params) {
    DriverRequest request{};
    request.State = state;
    request.FunctionCode = functionCode;
    // Sentinel values in the host's words of the request; both must be unchanged after the call.
    request.HostWords[0] = 0xC0DE0001;
    request.HostWords[1] = 0xC0DE0002;
    request.Params = params;
    StackReport report{};
    // The helper records the change in stack pointer and a mask of the callee-saved registers that
    // differ across the call.
    const std::uint32_t result = CallWithStackCheck(Entry, &request, &report);
    // With no findings set through ReportTo, the call's result is returned unchecked.
    if (Found != nullptr) {
        const std::string call = "DyxMain(code " + std::to_string(functionCode) + ")";
        Found->ExpectEqual(call + " stack pointer change", report.StackDelta, 0);
        Found->ExpectEqual(call + " callee-saved registers changed (mask)", report.ClobberedRegisters, 0u);
        Found->Expect(request.HostWords[0] == 0xC0DE0001 && request.HostWords[1] == 0xC0DE0002,
                      call + " wrote into the host's words of the request");
    }
    return result;
}

int DriverUnderTest::HostMessageCount() const {
    // Returns -1 when the export is missing, a value no real count can take.
    return MessageCount != nullptr ? MessageCount() : -1;
}

std::string DriverUnderTest::HostMessageText(int index) const {
    const char* text = MessageText != nullptr ? MessageText(index) : nullptr;
    return text != nullptr ? text : "(none)";
}

std::string DriverUnderTest::HostMessageFormat(int index) const {
    const char* text = MessageFormat != nullptr ? MessageFormat(index) : nullptr;
    return text != nullptr ? text : "(none)";
}

int DriverUnderTest::HostMessageLevel(int index) const {
    return MessageLevel != nullptr ? MessageLevel(index) : -1;
}

std::vector<LineRecord> ControllerTranscript::Read() const {
    std::vector<LineRecord> records;
    // A missing file yields no records, since getline fails at once.
    std::ifstream file(Path, std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        LineRecord record;
        if (ParseRecord(line, record)) records.push_back(record);
    }
    return records;
}

std::vector<LineRecord> ControllerTranscript::WaitFor(std::size_t count) const {
    const DWORD start = GetTickCount();
    std::vector<LineRecord> records = Read();
    // The unsigned difference of tick counts stays correct even when the counter wraps.
    while (records.size() < count && GetTickCount() - start < kTranscriptWaitMs) {
        Sleep(kTranscriptPollMs);
        records = Read();
    }
    // May return fewer records than asked for once the wait runs out; callers compare what
    // arrived.
    return records;
}

std::vector<LineRecord> ControllerTranscript::WaitForReceived(std::size_t count) const {
    // Each poll rereads the whole file and keeps only the RX records, so the count applies to
    // received lines alone.
    const auto received = [this] {
        std::vector<LineRecord> lines;
        for (const LineRecord& record : Read()) {
            if (record.Received) lines.push_back(record);
        }
        return lines;
    };
    const DWORD start = GetTickCount();
    std::vector<LineRecord> lines = received();
    while (lines.size() < count && GetTickCount() - start < kTranscriptWaitMs) {
        Sleep(kTranscriptPollMs);
        lines = received();
    }
    return lines;
}

void ExpectLines(Findings& found, const ControllerTranscript& transcript, std::size_t& cursor,
                 const std::vector<LineRecord>& expected, const std::string& what) {
    // Waits for records up to cursor plus the expected count, then compares the slice from the
    // cursor to end; a short transcript gives a shorter slice, which then fails the comparison.
    const std::vector<LineRecord> records = transcript.WaitFor(cursor + expected.size());
    const std::size_t end = records.size() < cursor + expected.size() ? records.size() : cursor + expected.size();
    // Clamping the start to end keeps the slice valid when the cursor is already past the
    // transcript's end.
    const std::vector<LineRecord> seen(records.begin() + static_cast<std::ptrdiff_t>(cursor < end ? cursor : end),
                                       records.begin() + static_cast<std::ptrdiff_t>(end));
    if (seen != expected)
        found.Fail(what + ": the controller saw " + Describe(seen) + ", expected " + Describe(expected));
    // The cursor moves by the expected count even after a mismatch, so later checks stay aligned
    // with where those lines should have been.
    cursor += expected.size();
}

std::string PortName(unsigned number) {
    // For example, 3 gives COM3 and 12 gives \\.\COM12.
    return number < 10 ? "COM" + std::to_string(number) : "\\\\.\\COM" + std::to_string(number);
}

TestChannel::TestChannel(DriverUnderTest& driver, Findings& found)
    : Driver(driver), Found(found), Bytes(kStateSize + kGuardBytes, kGuardFill) {
    std::memset(Bytes.data(), 0, kStateSize);
}

TestChannel::~TestChannel() {
    // A scenario that stopped early may have left the port open; another scenario may want it.
    if (State().PortHandle != nullptr) Driver.Call(DYX_CLOSE_CHANNEL, &State(), nullptr);
}

std::uint32_t TestChannel::Open(const std::string& portName, std::uint32_t readTimeoutTenMs, std::uint32_t portEnabled,
                                SerialParams lineSettings) {
    OpenParams params{};
    // The params are zeroed and at most size-1 characters are copied, so the name always ends in
    // NUL; a longer name is cut short.
    std::strncpy(params.PortName, portName.c_str(), sizeof params.PortName - 1);
    params.PortEnabled = portEnabled;
    params.ReadTimeout = readTimeoutTenMs;
    params.SerialParams = lineSettings;
    return Driver.Call(DYX_OPEN_CHANNEL, &State(), &params);
}

std::uint32_t TestChannel::OpenLink() {
    return Driver.Call(DYX_OPEN_LINK, &State(), nullptr);
}

std::uint32_t TestChannel::Close(std::uint32_t functionCode) {
    return Driver.Call(functionCode, &State(), nullptr);
}

std::uint32_t TestChannel::Reopen() {
    return Driver.Call(DYX_REOPEN_CHANNEL, &State(), nullptr);
}

std::uint32_t TestChannel::Reconfigure(const std::string& portName, std::uint32_t readTimeoutTenMs,
                                       SerialParams lineSettings) {
    ReconfigureParams params{};
    // The same bounded copy as in Open.
    std::strncpy(params.PortName, portName.c_str(), sizeof params.PortName - 1);
    params.ReadTimeout = readTimeoutTenMs;
    params.SerialParams = lineSettings;
    return Driver.Call(DYX_RECONFIGURE_CHANNEL, &State(), &params);
}

std::uint32_t TestChannel::Read(const char* address, std::uint32_t dataType, ItemValue& item) {
    ItemParams params{};
    // The address text and the item are passed by pointer; on a read, the driver writes the value
    // into item.
    params.AddressText = address;
    params.DataType = dataType;
    params.Item = &item;
    return Driver.Call(DYX_READ_ITEM, &State(), &params);
}

std::uint32_t TestChannel::Write(const char* address, std::uint32_t dataType, ItemValue& item) {
    ItemParams params{};
    params.AddressText = address;
    params.DataType = dataType;
    params.Item = &item;
    return Driver.Call(DYX_WRITE_ITEM, &State(), &params);
}

void TestChannel::CheckGuard() {
    // Stops at the first changed byte and reports its offset from the start of the record; the
    // first guard byte is 564.
    for (std::size_t i = kStateSize; i < Bytes.size(); ++i) {
        if (Bytes[i] != kGuardFill) {
            Found.Fail("byte " + std::to_string(i) + " past the channel record was written");
            return;
        }
    }
}

} // namespace winetest
