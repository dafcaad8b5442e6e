// Channel lifecycle (codes 1, 11, 12, 13, 15) against the recording fake and the host library stand-in.
#include <gtest/gtest.h>

#include "DriverHandlers.h"
#include "FakePortFixture.h"
#include "Tarnel.h"

namespace {

using Calls = std::vector<std::string>;

// The struct is zeroed first because strncpy does not write a terminator when the name fills
// PortName. The defaults are 19200 baud, 8 data bits, and 0 for the remaining two fields.
OpenParams MakeOpen(const char* name, std::uint32_t enabled = 1, std::uint32_t timeout = 30,
                    SerialParams line = {19200, 8, 0, 0}) {
    OpenParams params;
    std::memset(&params, 0, sizeof params);
    std::strncpy(params.PortName, name, sizeof params.PortName);
    params.PortEnabled = enabled;
    params.ReadTimeout = timeout;
    params.SerialParams = line;
    return params;
}

// The defaults here differ from MakeOpen (4800, 7, 2, 1, timeout 0), so stored settings can be
// traced back to whichever call set them.
ReconfigureParams MakeReconfigure(const char* name, std::uint32_t timeout = 0, SerialParams line = {4800, 7, 2, 1}) {
    ReconfigureParams params;
    std::memset(&params, 0, sizeof params);
    std::strncpy(params.PortName, name, sizeof params.PortName);
    params.ReadTimeout = timeout;
    params.SerialParams = line;
    return params;
}

class ChannelLifecycleTest : public FakePortTest {
protected:
    // The Tarnel message log is reset after the fake port, so every test starts with a message
    // count of 0.
    void SetUp() override {
        FakePortTest::SetUp();
        TarnelReset();
    }

    std::uint32_t Open(const OpenParams& params) {
        // Each helper wraps its parameters in a DriverRequest on the fixture's State. const_cast
        // is needed because the request holds a non-const pointer.
        const DriverRequest request = {&State, DYX_OPEN_CHANNEL, {0, 0}, const_cast<OpenParams*>(&params)};
        return driver::OpenChannel(&request);
    }
    std::uint32_t Reconfigure(const ReconfigureParams& params) {
        const DriverRequest request = {
            &State, DYX_RECONFIGURE_CHANNEL, {0, 0}, const_cast<ReconfigureParams*>(&params)};
        return driver::ReconfigureChannel(&request);
    }
    std::uint32_t Close() {
        const DriverRequest request = {&State, DYX_CLOSE_CHANNEL, {0, 0}, nullptr};
        return driver::CloseChannel(&request);
    }
    std::uint32_t Reopen() {
        const DriverRequest request = {&State, DYX_REOPEN_CHANNEL, {0, 0}, nullptr};
        return driver::ReopenChannel(&request);
    }
};

// LinkUp is set beforehand to show that a successful open clears it.
TEST_F(ChannelLifecycleTest, OpenStoresSettingsTimeoutAndHandle) {
    State.LinkUp = 1;
    ASSERT_EQ(Open(MakeOpen("COM1", 1, 30)), 0u);
    EXPECT_NE(State.PortHandle, nullptr);
    EXPECT_EQ(State.LinkUp, 0);
    EXPECT_EQ(State.PortEnabled, 1u);
    EXPECT_EQ(State.ReadTimeout, 30u);
    EXPECT_STREQ(State.PortSettings.PortName, "COM1");
    EXPECT_EQ(State.PortSettings.OpenFlags, 8);
    EXPECT_EQ(State.PortSettings.SerialParams.Baud, 19200);
    EXPECT_EQ(State.PortSettings.SerialParams.ParityCode, 0);
    EXPECT_EQ(Fake().CallNames(), (Calls{"CreateFileA", "GetCommState", "SetCommTimeouts", "SetCommState", "SetupComm",
                                         "GetCommTimeouts", "SetCommTimeouts"}));
    // The timeout of 30, in tens of milliseconds, becomes 300 in the final SetCommTimeouts call.
    EXPECT_EQ(Fake().Calls.back(), "SetCommTimeouts(0,0,300,1,300)");
    EXPECT_EQ(Fake().State.fDtrControl, 0u);
    EXPECT_EQ(Fake().State.fRtsControl, 0u);
    EXPECT_EQ(TarnelMessageCount(), 0);
}

// A timeout of 0 is replaced by kDefaultReadTimeoutTenMs, and the port then reads with a 1000 ms
// constant.
TEST_F(ChannelLifecycleTest, OpenWithTimeoutZeroUsesOneSecond) {
    ASSERT_EQ(Open(MakeOpen("COM1", 1, 0)), 0u);
    EXPECT_EQ(State.ReadTimeout, driver::kDefaultReadTimeoutTenMs);
    EXPECT_EQ(Fake().Timeouts.ReadTotalTimeoutConstant, 1000u);
}

// 0xFFFFFFFF multiplied by 10 would not fit the millisecond field. The stored value is clamped to
// kLongestReadTimeoutTenMs, and the port gets ten times that.
TEST_F(ChannelLifecycleTest, OpenClampsATimeoutTooLongForTheMillisecondField) {
    ASSERT_EQ(Open(MakeOpen("COM1", 1, 0xFFFFFFFFu)), 0u);
    EXPECT_EQ(State.ReadTimeout, driver::kLongestReadTimeoutTenMs);
    EXPECT_EQ(Fake().Timeouts.ReadTotalTimeoutConstant, driver::kLongestReadTimeoutTenMs * 10);
}

// Purging pending input must leave the clamped millisecond timeout in place.
TEST_F(ChannelLifecycleTest, LongestTimeoutSurvivesAPurge) {
    ASSERT_EQ(Open(MakeOpen("COM1", 1, 0xFFFFFFFFu)), 0u);
    Fake().Input.push_back(fake::ReadEvent::Bytes("stale"));
    serial::PurgeInput(State.PortHandle);
    EXPECT_EQ(Fake().Timeouts.ReadTotalTimeoutConstant, driver::kLongestReadTimeoutTenMs * 10);
}

// Opening with PortEnabled 0 stores the flag and clears LinkUp, but makes no port calls. The
// handle, name and timeout from the earlier open stay as they were.
TEST_F(ChannelLifecycleTest, OpenOfADisabledPortOnlyRecordsItAndClearsTheLink) {
    ASSERT_EQ(Open(MakeOpen("COM1")), 0u);
    const void* handle = State.PortHandle;
    State.LinkUp = 1;
    Fake().ClearLog();
    EXPECT_EQ(Open(MakeOpen("COM2", 0, 55)), 0u);
    EXPECT_EQ(State.PortEnabled, 0u);
    EXPECT_EQ(State.LinkUp, 0);
    EXPECT_EQ(State.PortHandle, handle);
    EXPECT_STREQ(State.PortSettings.PortName, "COM1");
    EXPECT_EQ(State.ReadTimeout, 30u);
    EXPECT_TRUE(Fake().Calls.empty());
    EXPECT_EQ(TarnelMessageCount(), 0);
}

// A failed open returns 2 and logs one message at level 32 that names the port. It keeps the old
// handle, name and timeout, but still stores the new PortEnabled value 7 and clears LinkUp.
TEST_F(ChannelLifecycleTest, FailedOpenIsReportedOnceAndChangesNothingElse) {
    ASSERT_EQ(Open(MakeOpen("COM1")), 0u);
    const void* handle = State.PortHandle;
    State.LinkUp = 1;
    EXPECT_EQ(Open(MakeOpen("COM9", 7, 12)), 2u);
    ASSERT_EQ(TarnelMessageCount(), 1);
    EXPECT_EQ(TarnelMessageLevel(0), 32);
    EXPECT_STREQ(TarnelMessageFormat(0), "DYX%s : Fail to open %s");
    EXPECT_STREQ(TarnelMessageText(0), "DYXKEYENCE KV Series : Fail to open COM9");
    EXPECT_EQ(State.PortHandle, handle);
    EXPECT_STREQ(State.PortSettings.PortName, "COM1");
    EXPECT_EQ(State.ReadTimeout, 30u);
    EXPECT_EQ(State.PortEnabled, 7u);
    EXPECT_EQ(State.LinkUp, 0);
}

TEST_F(ChannelLifecycleTest, EveryKindOfOpenFailureIsReported) {
    for (const char* failing : {"CreateFileA", "GetCommState", "SetCommTimeouts", "SetCommState"}) {
        SCOPED_TRACE(failing);
        // SetUp is called again in each iteration to give a fresh fake and an empty message log
        // for the next failing call.
        SetUp();
        Fake().FailingCalls = {failing};
        EXPECT_EQ(Open(MakeOpen("COM1")), 2u);
        EXPECT_EQ(TarnelMessageCount(), 1);
        EXPECT_EQ(State.PortHandle, nullptr);
        EXPECT_TRUE(Fake().OpenDevices.empty());
    }
}

TEST_F(ChannelLifecycleTest, PortNameWithoutNulIsRefusedUntouched) {
    OpenParams params = MakeOpen("COM1", 1, 30);
    std::memset(params.PortName, 'X', sizeof params.PortName);
    // State is filled with 0x5A so that a byte-by-byte comparison can show that neither refused
    // call wrote anything.
    std::memset(&State, 0x5A, sizeof State);
    const ChannelState before = State;
    EXPECT_EQ(Open(params), 2u);
    ReconfigureParams reconfigure = MakeReconfigure("COM1", 40);
    std::memset(reconfigure.PortName, 'Y', sizeof reconfigure.PortName);
    EXPECT_EQ(Reconfigure(reconfigure), 2u);
    EXPECT_EQ(std::memcmp(&State, &before, sizeof State), 0);
    EXPECT_TRUE(Fake().Calls.empty());
    EXPECT_EQ(TarnelMessageCount(), 0);
}

// The fake has no ttyUSB12345 device by default, so it is added first.
TEST_F(ChannelLifecycleTest, ElevenCharacterNameIsAccepted) {
    Fake().Devices.insert("ttyUSB12345");
    EXPECT_EQ(Open(MakeOpen("ttyUSB12345")), 0u);
    EXPECT_STREQ(State.PortSettings.PortName, "ttyUSB12345");
}

// The "NUL" name skips reading and setting the comm state; only the timeouts are set.
TEST_F(ChannelLifecycleTest, NullDeviceOpensWithoutConfiguration) {
    EXPECT_EQ(Open(MakeOpen("NUL")), 0u);
    EXPECT_EQ(Fake().CallNames(), (Calls{"CreateFileA", "GetCommTimeouts", "SetCommTimeouts"}));
}

// Opening the device that is already open returns 2 and logs one message, while the first handle
// stays.
TEST_F(ChannelLifecycleTest, OpenOfTheSameDeviceAgainFailsAndKeepsTheFirstHandle) {
    ASSERT_EQ(Open(MakeOpen("COM1")), 0u);
    const void* handle = State.PortHandle;
    EXPECT_EQ(Open(MakeOpen("COM1")), 2u);
    EXPECT_EQ(State.PortHandle, handle);
    EXPECT_EQ(TarnelMessageCount(), 1);
}

TEST_F(ChannelLifecycleTest, OpenOfAnotherDeviceClosesTheReplacedPort) {
    ASSERT_EQ(Open(MakeOpen("COM1")), 0u);
    const void* first = State.PortHandle;
    ASSERT_EQ(Open(MakeOpen("COM2")), 0u);
    EXPECT_NE(State.PortHandle, first);
    ASSERT_EQ(Fake().OpenDevices.size(), 1u);
    // OpenDevices holds only COM2, which shows that COM1 was closed when it was replaced.
    EXPECT_EQ(Fake().OpenDevices.begin()->second, "COM2");
}

// Closing with nothing open returns 0 and makes no calls. After a real close, the second close is
// also a no-op. Closing touches only the handle and leaves LinkUp, PortEnabled and the name as
// they were.
TEST_F(ChannelLifecycleTest, CloseTwiceAndCloseWithNothingOpen) {
    EXPECT_EQ(Close(), 0u);
    EXPECT_TRUE(Fake().Calls.empty());
    ASSERT_EQ(Open(MakeOpen("COM1")), 0u);
    State.LinkUp = 1;
    EXPECT_EQ(Close(), 0u);
    EXPECT_EQ(State.PortHandle, nullptr);
    EXPECT_EQ(Close(), 0u);
    EXPECT_EQ(State.LinkUp, 1);
    EXPECT_EQ(State.PortEnabled, 1u);
    EXPECT_STREQ(State.PortSettings.PortName, "COM1");
}

// When CloseHandle is refused, Close returns 2 and the handle is kept.
TEST_F(ChannelLifecycleTest, RefusedCloseKeepsTheHandle) {
    ASSERT_EQ(Open(MakeOpen("COM1")), 0u);
    const void* handle = State.PortHandle;
    Fake().FailingCalls = {"CloseHandle"};
    EXPECT_EQ(Close(), 2u);
    EXPECT_EQ(State.PortHandle, handle);
}

// The disabled open of COM2 stores only PortEnabled 0. Reopen therefore uses the COM1 settings
// from the last real open, sets PortEnabled back to 1, and leaves LinkUp alone.
TEST_F(ChannelLifecycleTest, ReopenUsesTheStoredSettingsAndEnablesThePort) {
    ASSERT_EQ(Open(MakeOpen("COM1", 1, 30, {2400, 7, 2, 1})), 0u);
    ASSERT_EQ(Close(), 0u);
    ASSERT_EQ(Open(MakeOpen("COM2", 0)), 0u);
    State.LinkUp = 1;
    Fake().ClearLog();
    EXPECT_EQ(Reopen(), 0u);
    EXPECT_NE(State.PortHandle, nullptr);
    EXPECT_EQ(State.PortEnabled, 1u);
    EXPECT_EQ(State.LinkUp, 1);
    EXPECT_EQ(Fake().Calls.front(), "CreateFileA(COM1,0xC0000000,0,3,0x80)");
    // Index 3 follows CreateFileA, GetCommState and SetCommTimeouts.
    EXPECT_EQ(Fake().Calls[3], "SetCommState(2400,7,2,1,dtr=0,rts=0)");
    // No read time-out of its own: the port keeps the one a fresh open sets.
    EXPECT_EQ(Fake().CallNames().back(), "SetupComm");
}

// Reopening while a port is open returns 2 without logging a message, and PortEnabled stays 0.
TEST_F(ChannelLifecycleTest, ReopenWhileOpenFailsAndKeepsThePort) {
    ASSERT_EQ(Open(MakeOpen("COM1")), 0u);
    const void* handle = State.PortHandle;
    State.PortEnabled = 0;
    EXPECT_EQ(Reopen(), 2u);
    EXPECT_EQ(State.PortHandle, handle);
    EXPECT_EQ(State.PortEnabled, 0u);
    EXPECT_EQ(TarnelMessageCount(), 0);
}

TEST_F(ChannelLifecycleTest, ReconfigureToAnotherPortClosesTheOldFirst) {
    ASSERT_EQ(Open(MakeOpen("COM1")), 0u);
    State.LinkUp = 1;
    Fake().ClearLog();
    // The port is open here, so CloseHandle comes first and every later call index shifts by one;
    // SetCommState is therefore at index 4.
    EXPECT_EQ(Reconfigure(MakeReconfigure("COM2", 25)), 0u);
    EXPECT_EQ(Fake().CallNames().front(), "CloseHandle");
    EXPECT_EQ(Fake().Calls[1], "CreateFileA(COM2,0xC0000000,0,3,0x80)");
    EXPECT_EQ(Fake().Calls[4], "SetCommState(4800,7,2,1,dtr=0,rts=0)");
    EXPECT_EQ(State.ReadTimeout, 25u);
    EXPECT_STREQ(State.PortSettings.PortName, "COM2");
    EXPECT_EQ(State.PortSettings.OpenFlags, 8);
    EXPECT_EQ(State.LinkUp, 1);
    EXPECT_EQ(State.PortEnabled, 1u);
    // The port reads with the time-out of a fresh open, not the stored one.
    EXPECT_EQ(Fake().Timeouts.ReadTotalTimeoutConstant, 1000u);
}

// Unlike Open, a failed Reconfigure logs no message. It stores the new name but not the new
// timeout, and it leaves no port open.
TEST_F(ChannelLifecycleTest, ReconfigureToAMissingPortLeavesNoneOpen) {
    ASSERT_EQ(Open(MakeOpen("COM1")), 0u);
    EXPECT_EQ(Reconfigure(MakeReconfigure("COM5", 0)), 2u);
    EXPECT_EQ(State.PortHandle, nullptr);
    EXPECT_STREQ(State.PortSettings.PortName, "COM5");
    EXPECT_EQ(State.ReadTimeout, 30u);
    EXPECT_EQ(TarnelMessageCount(), 0);
    EXPECT_TRUE(Fake().OpenDevices.empty());
}

// When the same name is already open, Reconfigure returns 2 and stores the new line settings
// without applying them, so the fake keeps 19200 baud.
TEST_F(ChannelLifecycleTest, ReconfigureWithTheSameNameWhileOpenFailsButStoresTheSettings) {
    ASSERT_EQ(Open(MakeOpen("COM1")), 0u);
    const void* handle = State.PortHandle;
    EXPECT_EQ(Reconfigure(MakeReconfigure("COM1", 0, {1200, 8, 0, 0})), 2u);
    EXPECT_EQ(State.PortHandle, handle);
    EXPECT_EQ(State.PortSettings.SerialParams.Baud, 1200);
    EXPECT_EQ(Fake().State.BaudRate, 19200u);
}

// The names are compared with letter case, so "com1" counts as another port and the open one is
// closed.
TEST_F(ChannelLifecycleTest, ReconfigureTreatsLetterCaseAsAnotherName) {
    Fake().Devices.insert("com1");
    ASSERT_EQ(Open(MakeOpen("COM1")), 0u);
    Fake().ClearLog();
    EXPECT_EQ(Reconfigure(MakeReconfigure("com1")), 0u);
    EXPECT_EQ(Fake().CallNames().front(), "CloseHandle");
}

// FailingCalls stays set, so the first CloseHandle is refused. Reconfigure still returns 0, and
// its calls end with a second CloseHandle.
TEST_F(ChannelLifecycleTest, ReconfigureAfterARefusedCloseReplacesAndClosesTheOldPort) {
    ASSERT_EQ(Open(MakeOpen("COM1")), 0u);
    Fake().FailingCalls = {"CloseHandle"};
    Fake().ClearLog();
    EXPECT_EQ(Reconfigure(MakeReconfigure("COM2")), 0u);
    const Calls names = Fake().CallNames();
    EXPECT_EQ(names.front(), "CloseHandle");
    EXPECT_EQ(names.back(), "CloseHandle");
}

// With nothing open there is no CloseHandle first; the new port is opened directly and the timeout
// of 40 is stored.
TEST_F(ChannelLifecycleTest, ReconfigureFromClosedOpensTheNewSettings) {
    EXPECT_EQ(Reconfigure(MakeReconfigure("COM2", 40)), 0u);
    EXPECT_NE(State.PortHandle, nullptr);
    EXPECT_EQ(Fake().CallNames().front(), "CreateFileA");
    EXPECT_EQ(State.ReadTimeout, 40u);
}

} // namespace
