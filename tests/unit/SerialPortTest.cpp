// Serial layer against the recording fake: the exact platform calls of each operation and its results.
#include <gtest/gtest.h>

#include "FakePortFixture.h"

namespace {

using fake::ReadEvent;
using Calls = std::vector<std::string>;

// Fields in order are baud, data bits, stop bits and parity in the DCB's codes: one stop bit,
// parity 2.
const SerialParams kLine = {9600, 8, 0, 2};
// Read and write access, no sharing, open existing (3), normal attributes (0x80).
const std::string kCreateCom1 = "CreateFileA(COM1,0xC0000000,0,3,0x80)";

class SerialPortTest : public FakePortTest {};

// The DCB is read, then timeouts are set before the line settings, then the queues last. The read
// and write constants start at 1000 ms, and the write multiplier 2 is the per-byte time for kLine.
// Flow control and error replacement are off, but ErrorChar is still set.
TEST_F(SerialPortTest, OpenConfiguresInOrderReadTimeoutsLineQueues) {
    serial::Handle handle = nullptr;
    ASSERT_EQ(serial::OpenPort("COM1", kLine, 8, &handle), serial::kSerialOk);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(Fake().Calls, (Calls{kCreateCom1, "GetCommState(28)", "SetCommTimeouts(0,0,1000,2,1000)",
                                   "SetCommState(9600,8,0,2,dtr=0,rts=0)", "SetupComm(1200,1200)"}));
    const DCB& dcb = Fake().State;
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fParity, 1u);
    EXPECT_EQ(dcb.fOutxCtsFlow | dcb.fOutxDsrFlow | dcb.fDsrSensitivity | dcb.fOutX | dcb.fInX, 0u);
    EXPECT_EQ(dcb.fErrorChar | dcb.fNull | dcb.fAbortOnError, 0u);
    EXPECT_EQ(static_cast<unsigned char>(dcb.ErrorChar), 0xFC);
}

// Open changes the DCB it read with GetCommState, so fields it does not assign keep the fake's
// values.
TEST_F(SerialPortTest, OpenKeepsFieldsItDoesNotSet) {
    Fake().State.XonChar = 0x11;
    Fake().State.XoffChar = 0x13;
    Fake().State.XonLim = 77;
    Fake().State.EofChar = 0x1A;
    Fake().State.fTXContinueOnXoff = 1;
    serial::Handle handle = nullptr;
    ASSERT_EQ(serial::OpenPort("COM1", {19200, 7, 2, 1}, 8, &handle), serial::kSerialOk);
    const DCB& dcb = Fake().State;
    EXPECT_EQ(dcb.BaudRate, 19200u);
    EXPECT_EQ(dcb.ByteSize, 7);
    EXPECT_EQ(dcb.StopBits, 2);
    EXPECT_EQ(dcb.Parity, 1);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
    EXPECT_EQ(dcb.XonLim, 77);
    EXPECT_EQ(dcb.EofChar, 0x1A);
    EXPECT_EQ(dcb.fTXContinueOnXoff, 1u);
}

// Only the exact spelling "NUL" skips the settings calls.
TEST_F(SerialPortTest, NullDeviceOpensWithoutConfiguration) {
    serial::Handle handle = nullptr;
    ASSERT_EQ(serial::OpenPort("NUL", kLine, 8, &handle), serial::kSerialOk);
    EXPECT_EQ(Fake().Calls, (Calls{"CreateFileA(NUL,0xC0000000,0,3,0x80)"}));
}

// Devices.insert is needed because the fake opens only the devices it knows.
TEST_F(SerialPortTest, OtherSpellingsOfNullAreConfigured) {
    for (const char* name : {"nul", "NUL:"}) {
        SCOPED_TRACE(name);
        Fake().Reset();
        Fake().Devices.insert(name);
        serial::Handle handle = nullptr;
        ASSERT_EQ(serial::OpenPort(name, kLine, 8, &handle), serial::kSerialOk);
        EXPECT_EQ(Fake().CallNames(),
                  (Calls{"CreateFileA", "GetCommState", "SetCommTimeouts", "SetCommState", "SetupComm"}));
    }
}

struct OpenFailureCase {
    const char* FailingCall;
    std::uint32_t Result;
    Calls CallNames;
};

// A failure after CreateFileA closes the handle and leaves INVALID_HANDLE_VALUE. A failing
// SetCommTimeouts reports kOpenFailed, unlike the other settings calls. A failing SetupComm is
// ignored: the result is ok and the port stays open.
TEST_F(SerialPortTest, OpenFailuresCloseWhatTheyOpened) {
    const OpenFailureCase cases[] = {
        {"CreateFileA", serial::kOpenFailed, {"CreateFileA"}},
        {"GetCommState", serial::kSettingsUnreadable, {"CreateFileA", "GetCommState", "CloseHandle"}},
        {"SetCommTimeouts", serial::kOpenFailed, {"CreateFileA", "GetCommState", "SetCommTimeouts", "CloseHandle"}},
        {"SetCommState",
         serial::kSettingsRefused,
         {"CreateFileA", "GetCommState", "SetCommTimeouts", "SetCommState", "CloseHandle"}},
        {"SetupComm",
         serial::kSerialOk,
         {"CreateFileA", "GetCommState", "SetCommTimeouts", "SetCommState", "SetupComm"}},
    };
    for (const OpenFailureCase& c : cases) {
        SCOPED_TRACE(c.FailingCall);
        Fake().Reset();
        Fake().FailingCalls.insert(c.FailingCall);
        serial::Handle handle = nullptr;
        EXPECT_EQ(serial::OpenPort("COM1", kLine, 8, &handle), c.Result);
        EXPECT_EQ(Fake().CallNames(), c.CallNames);
        const bool opened = c.Result == serial::kSerialOk;
        EXPECT_EQ(Fake().OpenDevices.size(), opened ? 1u : 0u);
        if (!opened) {
            EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
        }
    }
}

// COM7 is not among the fake's devices, so CreateFileA fails.
TEST_F(SerialPortTest, MissingDeviceFailsToOpen) {
    serial::Handle handle = nullptr;
    EXPECT_EQ(serial::OpenPort("COM7", kLine, 8, &handle), serial::kOpenFailed);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
}

struct FlagsCase {
    std::uint16_t OpenFlags;
    DWORD Dtr;
    DWORD Rts;
};

// Either "on" bit enables its line and wins over the handshake bit. For RTS, handshake wins over
// toggle.
TEST_F(SerialPortTest, OpenFlagsSelectDtrAndRtsControl) {
    using namespace serial;
    // The value the driver's open stores; it selects neither line's control.
    constexpr std::uint16_t kDriverOpenFlags = 0x0008;
    // Every bit that selects nothing.
    constexpr std::uint16_t kOtherBits = 0x4CF4;
    // These bit values pin the constants the cases below combine.
    static_assert(kDtrOnLowByte == 0x0001 && kDtrOnHighByte == 0x0100 && kDtrHandshake == 0x8000, "DTR bits");
    static_assert(kRtsOnLowByte == 0x0002 && kRtsOnHighByte == 0x0200 && kRtsHandshake == 0x1000 &&
                      kRtsToggle == 0x2000,
                  "RTS bits");
    // kOtherBits, 0x0008, and the seven selecting bits (0xB303) together cover all 16 bits: 0x4CF4
    // | 0x0008 | 0xB303 = 0xFFFF.
    const FlagsCase cases[] = {
        {kDriverOpenFlags, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE},
        {0, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE},
        {kDtrOnLowByte, DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE},
        {kDtrOnHighByte, DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE},
        {kDtrHandshake | kDtrOnLowByte, DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE},
        {kDtrHandshake, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_DISABLE},
        {kDtrHandshake | kRtsOnHighByte, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE},
        {kRtsOnLowByte, DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE},
        {kRtsHandshake, DTR_CONTROL_DISABLE, RTS_CONTROL_HANDSHAKE},
        {kRtsToggle, DTR_CONTROL_DISABLE, RTS_CONTROL_TOGGLE},
        {kRtsHandshake | kRtsToggle, DTR_CONTROL_DISABLE, RTS_CONTROL_HANDSHAKE},
        {kRtsHandshake | kRtsToggle | kRtsOnHighByte | kRtsOnLowByte, DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE},
        {kOtherBits, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE},
    };
    // Reset gives each case a fresh fake, so one case's DCB cannot carry over into the next.
    for (const FlagsCase& c : cases) {
        SCOPED_TRACE(c.OpenFlags);
        Fake().Reset();
        serial::Handle handle = nullptr;
        ASSERT_EQ(serial::OpenPort("COM1", kLine, c.OpenFlags, &handle), serial::kSerialOk);
        EXPECT_EQ(Fake().State.fDtrControl, c.Dtr);
        EXPECT_EQ(Fake().State.fRtsControl, c.Rts);
    }
}

// The timeout is in units of 10 ms: 30 becomes 300 ms for both the read and write constants, and
// the previous 1000 ms comes back as 100. A value already in place costs only the read of the
// timeouts.
TEST_F(SerialPortTest, SetReadTimeoutWritesOnlyAChangeAndReturnsThePrevious) {
    OpenChannelPort();
    EXPECT_EQ(serial::SetReadTimeout(State.PortHandle, 30), 100);
    EXPECT_EQ(Fake().Calls, (Calls{"GetCommTimeouts()", "SetCommTimeouts(0,0,300,2,300)"}));
    Fake().ClearLog();
    EXPECT_EQ(serial::SetReadTimeout(State.PortHandle, 30), 30);
    EXPECT_EQ(Fake().Calls, (Calls{"GetCommTimeouts()"}));
    EXPECT_EQ(serial::ReadTimeoutMs(State.PortHandle), 300u);
}

// The read constant already matches 100, yet the write constant of 0 differs, so the timeouts are
// written again.
TEST_F(SerialPortTest, WriteTimeoutFollowsTheReadTimeout) {
    OpenChannelPort();
    Fake().Timeouts.WriteTotalTimeoutConstant = 0;
    EXPECT_EQ(serial::SetReadTimeout(State.PortHandle, 100), 100);
    EXPECT_EQ(Fake().Calls.back(), "SetCommTimeouts(0,0,1000,2,1000)");
}

// Bits per frame times 10^6 / baud: 11 bits at 9600 give about 1145.8, rounded to 1146. The
// per-byte write time rounds up to whole ms, so 1042 us gives 2 ms and 174 us gives 1 ms.
TEST_F(SerialPortTest, CharacterTimeCountsEveryBitOfTheFrame) {
    // One case: the line parameters, the expected character time in microseconds, and the expected
    // write time per byte in ms.
    struct CharacterCase {
        SerialParams Params;
        std::uint32_t CharacterUs;
        std::uint32_t WriteMsPerByte;
    };
    // Rows with 0 for baud or data bits use 9600 and 8. The last row has high bytes set, which are
    // ignored.
    const CharacterCase cases[] = {
        {{9600, 8, 0, 2}, 1146, 2},    // start, 8 data, parity, stop: 11 bits
        {{9600, 8, 0, 0}, 1042, 2},    // no parity: 10 bits
        {{9600, 7, 2, 1}, 1146, 2},    // two stop bits: 11 bits
        {{5, 5, 1, 0}, 1600000, 1600}, // one and a half stop bits count as two: 8 bits
        {{57600, 8, 0, 0}, 174, 1},
        {{65535, 8, 0, 2}, 168, 1},
        {{0, 8, 0, 0}, 1042, 2},                // no rate given: 9600
        {{9600, 0, 0, 0}, 1042, 2},             // no data bits given: 8
        {{9600, 0x108, 0x100, 0x102}, 1146, 2}, // only the low bytes count
    };
    for (const CharacterCase& c : cases) {
        SCOPED_TRACE(c.Params.Baud);
        EXPECT_EQ(serial::CharacterMicroseconds(c.Params), c.CharacterUs);
        EXPECT_EQ(serial::WriteMillisecondsPerByte(c.Params), c.WriteMsPerByte);
    }
}

// A previous 7 ms is below one unit, so 0 comes back, and the new 5 units set 50 ms. A failing set
// or get also gives 0, and a failing get leaves the 50 ms in place.
TEST_F(SerialPortTest, SetReadTimeoutBelowTenMillisecondsOrFailingGivesZero) {
    OpenChannelPort();
    Fake().Timeouts.ReadTotalTimeoutConstant = 7;
    EXPECT_EQ(serial::SetReadTimeout(State.PortHandle, 5), 0);
    EXPECT_EQ(Fake().Timeouts.ReadTotalTimeoutConstant, 50u);
    Fake().FailingCalls.insert("SetCommTimeouts");
    EXPECT_EQ(serial::SetReadTimeout(State.PortHandle, 9), 0);
    Fake().FailingCalls = {"GetCommTimeouts"};
    EXPECT_EQ(serial::SetReadTimeout(State.PortHandle, 9), 0);
    EXPECT_EQ(Fake().Timeouts.ReadTotalTimeoutConstant, 50u);
}

// With the status showing no queued input, nothing is read and the timeouts are untouched.
TEST_F(SerialPortTest, PurgeOfEmptyInputOnlyAsksForStatus) {
    OpenChannelPort();
    EXPECT_EQ(serial::PurgeInput(State.PortHandle), 0u);
    EXPECT_EQ(Fake().Calls, (Calls{"ClearCommError()"}));
}

// Draining uses a 50 ms read timeout and 512-byte reads until a short read, then puts back the
// previous 1000 ms.
TEST_F(SerialPortTest, PurgeDrainsInChunksAndRestoresTheTimeout) {
    OpenChannelPort();
    Fake().Input.push_back(ReadEvent::Bytes(std::string(1000, 'x')));
    EXPECT_EQ(serial::PurgeInput(State.PortHandle), 0u);
    EXPECT_EQ(Fake().Calls,
              (Calls{"ClearCommError()", "GetCommTimeouts()", "SetCommTimeouts(0,0,50,2,50)", "ReadFile(512)",
                     "ReadFile(512)", "GetCommTimeouts()", "SetCommTimeouts(0,0,1000,2,1000)"}));
    EXPECT_TRUE(Fake().Input.empty());
}

// A full 512-byte chunk needs a second read, which comes back short, to end the drain.
TEST_F(SerialPortTest, PurgeOfExactChunkReadsUntilAShortRead) {
    OpenChannelPort();
    Fake().Input.push_back(ReadEvent::Bytes(std::string(512, 'x')));
    EXPECT_EQ(serial::PurgeInput(State.PortHandle), 0u);
    EXPECT_EQ(Fake().ReadCalls, 2);
}

// When the status call fails, the purge drains anyway; the failed read gives 1, and the timeout is
// still restored.
TEST_F(SerialPortTest, PurgeAfterAFailedStatusDrainsAndReportsAFailedRead) {
    OpenChannelPort();
    Fake().FailingCalls = {"ClearCommError"};
    Fake().Input.push_back(ReadEvent::Failure());
    EXPECT_EQ(serial::PurgeInput(State.PortHandle), 1u);
    EXPECT_EQ(Fake().CallNames(), (Calls{"ClearCommError", "GetCommTimeouts", "SetCommTimeouts", "ReadFile",
                                         "GetCommTimeouts", "SetCommTimeouts"}));
}

// A previous timeout of 0 is restored as 50 ms, not 0.
TEST_F(SerialPortTest, PurgeLeavesFiftyMillisecondsWhenThePreviousWasBelowTen) {
    OpenChannelPort();
    Fake().Timeouts.ReadTotalTimeoutConstant = 0;
    Fake().Input.push_back(ReadEvent::Bytes("late"));
    EXPECT_EQ(serial::PurgeInput(State.PortHandle), 0u);
    EXPECT_EQ(Fake().Timeouts.ReadTotalTimeoutConstant, 50u);
}

// A short write reports kShortWrite and the count sent (10 - 3 = 7). A failed write leaves the
// count untouched. A null count pointer still gets kIoFailed from a failing WriteFile.
TEST_F(SerialPortTest, WriteReportsFailureAndShortWrites) {
    OpenChannelPort();
    std::uint32_t written = 99;
    EXPECT_EQ(serial::WritePort(State.PortHandle, "RD DM1234\r", 10, &written), serial::kSerialOk);
    EXPECT_EQ(written, 10u);
    Fake().ShortWriteBy = 3;
    EXPECT_EQ(serial::WritePort(State.PortHandle, "RD DM1234\r", 10, &written), serial::kShortWrite);
    EXPECT_EQ(written, 7u);
    Fake().FailingCalls = {"WriteFile"};
    written = 99;
    EXPECT_EQ(serial::WritePort(State.PortHandle, "RD DM1234\r", 10, &written), serial::kIoFailed);
    EXPECT_EQ(written, 99u);
    EXPECT_EQ(serial::WritePort(State.PortHandle, "x", 1, nullptr), serial::kIoFailed);
}

// Each read asks only for what is still missing (5, then 3, then 2), so "fg" stays queued.
TEST_F(SerialPortTest, ReadCollectsPiecesUntilTheCountArrives) {
    OpenChannelPort();
    Fake().Input = {ReadEvent::Bytes("ab"), ReadEvent::Bytes("c"), ReadEvent::Bytes("defg")};
    char buffer[8] = {};
    std::uint16_t received = 0;
    EXPECT_EQ(serial::ReadPort(State.PortHandle, buffer, 5, &received), serial::kSerialOk);
    EXPECT_EQ(received, 5);
    EXPECT_EQ(std::string(buffer, 5), "abcde");
    EXPECT_EQ(Fake().Calls, (Calls{"ReadFile(5)", "ReadFile(3)", "ReadFile(2)"}));
}

// A time-out in the middle returns kIoFailed but keeps the two bytes already read and their count.
TEST_F(SerialPortTest, ReadThatTimesOutKeepsWhatArrived) {
    OpenChannelPort();
    Fake().Input = {ReadEvent::Bytes("ab"), ReadEvent::Timeout()};
    char buffer[8] = {};
    std::uint16_t received = 0;
    EXPECT_EQ(serial::ReadPort(State.PortHandle, buffer, 4, &received), serial::kIoFailed);
    EXPECT_EQ(received, 2);
    EXPECT_EQ(std::string(buffer, 2), "ab");
}

// No input sets the count to 0 and fails; so does a count of 0, as does a failing ReadFile.
TEST_F(SerialPortTest, ReadOfNothingFailingOrCountZeroGivesSeven) {
    OpenChannelPort();
    char buffer[4] = {};
    std::uint16_t received = 9;
    EXPECT_EQ(serial::ReadPort(State.PortHandle, buffer, 1, &received), serial::kIoFailed);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(serial::ReadPort(State.PortHandle, buffer, 0, nullptr), serial::kIoFailed);
    Fake().Input = {ReadEvent::Failure()};
    EXPECT_EQ(serial::ReadPort(State.PortHandle, buffer, 1, &received), serial::kIoFailed);
}

// A refused close leaves the device open, so a second close succeeds and empties OpenDevices.
TEST_F(SerialPortTest, CloseReportsARefusal) {
    OpenChannelPort();
    Fake().FailingCalls = {"CloseHandle"};
    EXPECT_EQ(serial::ClosePort(State.PortHandle), serial::kIoFailed);
    Fake().FailingCalls.clear();
    EXPECT_EQ(serial::ClosePort(State.PortHandle), serial::kSerialOk);
    EXPECT_TRUE(Fake().OpenDevices.empty());
}

// The break is held for the given 250 ms between set and clear; Delay is a plain Sleep.
TEST_F(SerialPortTest, BreakAndDelayCallThePlatformInOrder) {
    OpenChannelPort();
    EXPECT_EQ(serial::SendBreak(250, State.PortHandle), 0u);
    EXPECT_EQ(serial::Delay(40), 0u);
    EXPECT_EQ(Fake().Calls, (Calls{"SetCommBreak()", "Sleep(250)", "ClearCommBreak()", "Sleep(40)"}));
}

// With a null handle, SetReadTimeout gives 0 and PurgeInput gives 1; the other calls return
// kIoFailed.
TEST_F(SerialPortTest, EveryCallOnANullHandleFails) {
    char buffer[2];
    EXPECT_EQ(serial::WritePort(nullptr, "x", 1, nullptr), serial::kIoFailed);
    EXPECT_EQ(serial::ReadPort(nullptr, buffer, 1, nullptr), serial::kIoFailed);
    EXPECT_EQ(serial::SetReadTimeout(nullptr, 5), 0);
    EXPECT_EQ(serial::PurgeInput(nullptr), 1u);
    EXPECT_EQ(serial::ClosePort(nullptr), serial::kIoFailed);
}

} // namespace
