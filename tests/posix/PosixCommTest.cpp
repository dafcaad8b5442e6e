// The Linux stand-in of the Win32 communications calls against real pseudo-terminals: time-outs,
// partial reads, purge, exclusive open, line settings a pseudo-terminal cannot take, hang-up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "DyxDriver.h"
#include "SerialPort.h"
#include "Win32Comm.h"

// The stand-in's calls to close() go through here in this test program (linked with --wrap=close), so a
// test can make close report an error after releasing the descriptor, as Linux does for EIO.
extern "C" int __real_close(int descriptor);
// The real close runs first, so the descriptor is released even when the error is faked; only the
// reported result and errno change.
extern "C" int __wrap_close(int descriptor);
bool gCloseReportsEio = false;
extern "C" int __wrap_close(int descriptor) {
    const int result = __real_close(descriptor);
    if (!gCloseReportsEio) return result;
    errno = EIO;
    return -1;
}

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A pseudo-terminal pair: the test plays the controller on the master side.
class PseudoTerminal {
public:
    PseudoTerminal() {
        Master = posix_openpt(O_RDWR | O_NOCTTY);
        // On any failure DevicePath stays empty, and SetUp stops every test on that.
        if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) return;
        char name[64];
        // The reentrant ptsname_r fills the local buffer rather than a static one.
        if (ptsname_r(Master, name, sizeof name) == 0) DevicePath = name;
    }
    ~PseudoTerminal() { CloseMaster(); }

    const std::string& Path() const { return DevicePath; }
    void Send(const std::string& bytes) const {
        // An ASSERT here returns only from Send; the failure is still recorded against the running
        // test.
        ASSERT_EQ(write(Master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    std::string Receive(std::size_t count) const {
        std::string bytes;
        while (bytes.size() < count) {
            pollfd ready = {Master, POLLIN, 0};
            // A two-second poll bounds each wait, so a missing byte gives a short string that the
            // comparison reports rather than a hang.
            if (poll(&ready, 1, 2000) <= 0) break;
            char chunk[256];
            // The read is capped at the bytes still wanted, so bytes beyond count stay on the
            // master for a later Receive.
            const ssize_t got = read(Master, chunk, std::min(sizeof chunk, count - bytes.size()));
            if (got <= 0) break;
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
        return bytes;
    }
    void CloseMaster() {
        // Resetting Master to -1 lets the hang-up tests close early without the destructor closing
        // the descriptor a second time.
        if (Master >= 0) close(Master);
        Master = -1;
    }

private:
    int Master = -1;
    std::string DevicePath;
};

// The line is 9600 baud with 8 data bits and stop-bit and parity codes 0; the cases table below
// shows a pseudo-terminal takes this line.
const SerialParams kPtyLine = {9600, 8, 0, 0};

class PosixCommTest : public ::testing::Test {
protected:
    // A failed pseudo-terminal setup leaves the path empty and ends the test here.
    void SetUp() override { ASSERT_FALSE(Pty.Path().empty()); }
    void TearDown() override {
        // Tests that close or hand over the port themselves set Handle to nullptr so that it is
        // not closed twice.
        if (Handle != nullptr && Handle != INVALID_HANDLE_VALUE) CloseHandle(Handle);
    }
    void OpenConfigured() { ASSERT_EQ(serial::OpenPort(Pty.Path().c_str(), kPtyLine, 8, &Handle), serial::kSerialOk); }

    // Waits until the port reports at least count bytes waiting; false after two seconds.
    bool WaitForInput(DWORD count) {
        const auto start = Clock::now();
        while (MsSince(start) < 2000) {
            DWORD errors = 0;
            COMSTAT status{};
            // cbInQue from ClearCommError is the count of bytes waiting; the loop yields between
            // checks instead of sleeping.
            if (ClearCommError(Handle, &errors, &status) && status.cbInQue >= count) return true;
            std::this_thread::yield();
        }
        return false;
    }

    PseudoTerminal Pty;
    HANDLE Handle = nullptr;
};

TEST_F(PosixCommTest, ReadOfNothingReturnsAfterTheTotalTimeoutWithNoBytes) {
    OpenConfigured();
    // The read time-out is in tens of milliseconds, as the purge test shows (30 gives a
    // ReadTotalTimeoutConstant of 300), so 5 means 50 ms and the 45 ms floor allows for timer
    // slack.
    serial::SetReadTimeout(Handle, 5);
    char byte;
    DWORD received = 99;
    const auto start = Clock::now();
    EXPECT_TRUE(ReadFile(Handle, &byte, 1, &received, nullptr));
    const long long elapsedMs = MsSince(start);
    EXPECT_EQ(received, 0u);
    EXPECT_GE(elapsedMs, 45);
    EXPECT_LT(elapsedMs, 5000);
    // ReadPort fails when fewer bytes than asked for arrive, where ReadFile succeeds with a count
    // of 0.
    EXPECT_EQ(serial::ReadPort(Handle, &byte, 1, nullptr), serial::kIoFailed);
}

// A time-out of whole deciseconds is waited out in the kernel (one blocking read); the results are the
// same as those of the poll path.
TEST_F(PosixCommTest, ReadThatWaitsInTheKernelEndsAfterItsTimeoutOrWithTheFirstBytes) {
    OpenConfigured();
    // 10 gives 100 ms, a whole number of deciseconds; the 95 ms floor leaves 5 ms of slack.
    serial::SetReadTimeout(Handle, 10);
    char buffer[4] = {};
    DWORD received = 99;
    auto start = Clock::now();
    EXPECT_TRUE(ReadFile(Handle, buffer, 1, &received, nullptr));
    long long elapsedMs = MsSince(start);
    EXPECT_EQ(received, 0u);
    EXPECT_GE(elapsedMs, 95);
    EXPECT_LT(elapsedMs, 5000);

    // The bytes arrive 30 ms into the read, well inside its 100 ms time-out.
    std::thread controller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Pty.Send("ab");
    });
    start = Clock::now();
    EXPECT_TRUE(ReadFile(Handle, buffer, 4, &received, nullptr));
    elapsedMs = MsSince(start);
    controller.join();
    // The first bytes end the kernel's wait; the rest of the time-out is waited by poll, for more.
    EXPECT_EQ(received, 2u);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    EXPECT_GE(elapsedMs, 95);
}

TEST_F(PosixCommTest, ReadReturnsWhatArrivedWhenTheTimeoutRunsOut) {
    OpenConfigured();
    serial::SetReadTimeout(Handle, 5);
    Pty.Send("ab");
    char buffer[8] = {};
    DWORD received = 0;
    // Four bytes are asked for with two waiting; the read ends at its 50 ms time-out and reports
    // the two.
    EXPECT_TRUE(ReadFile(Handle, buffer, 4, &received, nullptr));
    EXPECT_EQ(received, 2u);
    EXPECT_EQ(std::string(buffer, 2), "ab");
}

TEST_F(PosixCommTest, ReadCollectsALineByteByByteAndLeavesTheRest) {
    // No read time-out is set here, so this relies on the time-out the open sets.
    OpenConfigured();
    Pty.Send("00042\r\nmore");
    char buffer[8] = {};
    ASSERT_EQ(serial::ReadPort(Handle, buffer, 7, nullptr), serial::kSerialOk);
    EXPECT_EQ(std::string(buffer, 7), "00042\r\n");
    // After the 7 bytes of the line, the 4 bytes of "more" must still be reported as waiting.
    ASSERT_TRUE(WaitForInput(4));
}

TEST_F(PosixCommTest, InputAlreadyTakenFromTheDeviceStillCountsAsWaitingAndIsPurged) {
    OpenConfigured();
    serial::SetReadTimeout(Handle, 5);
    Pty.Send("OK\r\nlate\r\n");
    // All 10 bytes must have arrived before the read, so the port has them all when ReadPort asks
    // for 4.
    ASSERT_TRUE(WaitForInput(10));
    char line[4] = {};
    ASSERT_EQ(serial::ReadPort(Handle, line, 4, nullptr), serial::kSerialOk);
    EXPECT_EQ(std::string(line, 4), "OK\r\n");
    DWORD errors = 0;
    COMSTAT status{};
    ASSERT_TRUE(ClearCommError(Handle, &errors, &status));
    // 6 is the length of "late\r\n", the bytes left after the 4-byte line was read.
    EXPECT_EQ(status.cbInQue, 6u);
    EXPECT_EQ(serial::PurgeInput(Handle), 0u);
    ASSERT_TRUE(ClearCommError(Handle, &errors, &status));
    EXPECT_EQ(status.cbInQue, 0u);
    char byte;
    // With the purge done and the 50 ms time-out, nothing is left to read, so the one-byte
    // ReadPort fails.
    EXPECT_EQ(serial::ReadPort(Handle, &byte, 1, nullptr), serial::kIoFailed);
}

TEST_F(PosixCommTest, AllZeroTimeoutsWaitUntilTheCountArrives) {
    OpenConfigured();
    // All-zero COMMTIMEOUTS mean no time-out: the read waits until all 3 bytes are there.
    COMMTIMEOUTS none = {0, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(Handle, &none));
    // The bytes come in two batches, at about 100 ms and 150 ms, so the read has to join them.
    std::thread controller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Pty.Send("x");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Pty.Send("yz");
    });
    char buffer[4] = {};
    DWORD received = 0;
    EXPECT_TRUE(ReadFile(Handle, buffer, 3, &received, nullptr));
    controller.join();
    EXPECT_EQ(received, 3u);
    EXPECT_EQ(std::string(buffer, 3), "xyz");
}

TEST_F(PosixCommTest, PurgeDropsEverythingWaitingAndRestoresTheTimeout) {
    OpenConfigured();
    // 30 tens of milliseconds, which GetCommTimeouts must report as 300 after the purge.
    serial::SetReadTimeout(Handle, 30);
    Pty.Send(std::string(1000, 'p'));
    // Waiting for all 1000 bytes first makes sure the purge has the whole batch to drop.
    ASSERT_TRUE(WaitForInput(1000));
    EXPECT_EQ(serial::PurgeInput(Handle), 0u);
    DWORD errors = 0;
    COMSTAT status{};
    ASSERT_TRUE(ClearCommError(Handle, &errors, &status));
    EXPECT_EQ(status.cbInQue, 0u);
    COMMTIMEOUTS timeouts{};
    ASSERT_TRUE(GetCommTimeouts(Handle, &timeouts));
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 300u);
}

TEST_F(PosixCommTest, WrittenBytesReachTheLine) {
    OpenConfigured();
    std::uint32_t written = 0;
    EXPECT_EQ(serial::WritePort(Handle, "RD DM1234\r", 10, &written), serial::kSerialOk);
    EXPECT_EQ(written, 10u);
    EXPECT_EQ(Pty.Receive(10), "RD DM1234\r");
}

// Output held by flow control: the write takes nothing and, with the write time-out an open sets and
// SetReadTimeout keeps in step (1 ms a byte at 9600 baud rounded up to 2, plus the read time-out),
// comes back short instead of waiting for as long as the line is held.
TEST_F(PosixCommTest, WriteThatCannotDrainComesBackShortAfterItsTimeout) {
    // The second descriptor is opened before the port, because the port's exclusive open (see
    // ExclusiveOpenHoldsAgainstEveryOtherOpenEvenAsRoot) refuses any later open.
    const int device = open(Pty.Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(device, 0);
    OpenConfigured();
    serial::SetReadTimeout(Handle, 10);
    // TCOOFF suspends output on the terminal, so the port's write cannot drain.
    ASSERT_EQ(tcflow(device, TCOOFF), 0);
    std::uint32_t written = 99;
    const auto start = Clock::now();
    EXPECT_EQ(serial::WritePort(Handle, "RD DM1234\r", 10, &written), serial::kShortWrite);
    const long long elapsedMs = MsSince(start);
    EXPECT_EQ(written, 0u);
    // Read time-out 10 gives 100 ms, and 10 bytes at 2 ms each add 20 ms: 120 ms, less 1 ms of
    // slack.
    EXPECT_GE(elapsedMs, 100 + 10 * 2 - 1);
    EXPECT_LT(elapsedMs, 5000);

    // Once output is resumed, the same write goes through whole, which shows the held line was the
    // only cause of the short write.
    ASSERT_EQ(tcflow(device, TCOON), 0);
    EXPECT_EQ(serial::WritePort(Handle, "RD DM1234\r", 10, &written), serial::kSerialOk);
    EXPECT_EQ(Pty.Receive(10), "RD DM1234\r");
    close(device);
}

// A close that reports an error leaves a handle that the caller keeps: every call on it fails cleanly,
// and a second close succeeds and frees it (AddressSanitizer checks that nothing freed is used).
TEST_F(PosixCommTest, HandleWhoseCloseFailedStaysSafeToUseAndToCloseAgain) {
    OpenConfigured();
    // The flag is cleared right after the first close, so the second close reports the real
    // result.
    gCloseReportsEio = true;
    EXPECT_EQ(serial::ClosePort(Handle), serial::kIoFailed);
    gCloseReportsEio = false;
    DCB dcb{};
    EXPECT_FALSE(GetCommState(Handle, &dcb));
    char byte = 0;
    DWORD count = 0;
    EXPECT_FALSE(ReadFile(Handle, &byte, 1, &count, nullptr));
    EXPECT_FALSE(WriteFile(Handle, "x", 1, &count, nullptr));
    // PurgeInput reports failure as 1, where success is 0.
    EXPECT_EQ(serial::PurgeInput(Handle), 1u);
    EXPECT_EQ(serial::ClosePort(Handle), serial::kSerialOk);
    // Cleared so TearDown does not close the handle a third time.
    Handle = nullptr;
    // The device was released by the first close: it opens again.
    OpenConfigured();
}

TEST_F(PosixCommTest, ExclusiveOpenHoldsAgainstEveryOtherOpenEvenAsRoot) {
    OpenConfigured();
    serial::Handle second = nullptr;
    // The first handle is still open, so a second open of the same device must be refused.
    EXPECT_EQ(serial::OpenPort(Pty.Path().c_str(), kPtyLine, 8, &second), serial::kOpenFailed);
    ASSERT_TRUE(CloseHandle(Handle));
    Handle = nullptr;
    // The same handle variable is reused once the first handle is closed; it goes to Handle so
    // TearDown closes it.
    EXPECT_EQ(serial::OpenPort(Pty.Path().c_str(), kPtyLine, 8, &second), serial::kSerialOk);
    Handle = second;
}

TEST_F(PosixCommTest, MissingDeviceFailsToOpen) {
    serial::Handle missing = nullptr;
    EXPECT_EQ(serial::OpenPort("/dev/no-such-port", kPtyLine, 8, &missing), serial::kOpenFailed);
    // A name without a slash is looked for under /dev, where no such device exists.
    EXPECT_EQ(serial::OpenPort("ttyNoSuch9", kPtyLine, 8, &missing), serial::kOpenFailed);
    EXPECT_EQ(serial::OpenPort("", kPtyLine, 8, &missing), serial::kOpenFailed);
}

TEST_F(PosixCommTest, NamesWithoutASlashAreDevicesUnderDev) {
    // Strips the leading "/dev/", so a path such as "/dev/pts/3" becomes "pts/3", which the open
    // must look up under /dev again.
    const std::string relative = Pty.Path().substr(std::strlen("/dev/"));
    ASSERT_EQ(serial::OpenPort(relative.c_str(), kPtyLine, 8, &Handle), serial::kSerialOk);
    EXPECT_TRUE(serial::WritePort(Handle, "CR\r", 3, nullptr) == serial::kSerialOk);
    EXPECT_EQ(Pty.Receive(3), "CR\r");
}

TEST_F(PosixCommTest, WindowsPortNamesMeanTheSerialPortsOfTheMachine) {
    // Share mode 0 holds /dev/ttyS0 exclusively, so any later open that names the same device must
    // fail.
    HANDLE first = CreateFileA("/dev/ttyS0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (first == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this machine has no usable /dev/ttyS0";
    // Exclusive opening shows that each spelling names the very device held open.
    for (const char* name : {"COM1", "com1", "\\\\.\\COM1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
    }
    ASSERT_TRUE(CloseHandle(first));
    // Once the first handle is closed, the name COM1 opens the device.
    HANDLE again = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(again));
    // No spelling for port 0 is accepted: COM0 does not open.
    EXPECT_EQ(CreateFileA("COM0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

TEST_F(PosixCommTest, NullDeviceOpensTwiceWithoutConfiguration) {
    serial::Handle first = nullptr;
    serial::Handle second = nullptr;
    // NUL opens twice, so it is not held exclusively, and it has no line state for GetCommState.
    ASSERT_EQ(serial::OpenPort("NUL", kPtyLine, 8, &first), serial::kSerialOk);
    ASSERT_EQ(serial::OpenPort("NUL", kPtyLine, 8, &second), serial::kSerialOk);
    DCB dcb{};
    EXPECT_FALSE(GetCommState(first, &dcb));
    EXPECT_EQ(serial::ClosePort(first), serial::kSerialOk);
    EXPECT_EQ(serial::ClosePort(second), serial::kSerialOk);
}

TEST_F(PosixCommTest, PlainFileHasNoLineSettings) {
    char path[] = "/tmp/dyx-not-a-port-XXXXXX";
    const int descriptor = mkstemp(path);
    ASSERT_GE(descriptor, 0);
    close(descriptor);
    serial::Handle file = nullptr;
    // The open itself works on a plain file; reading the line settings is what fails, which gives
    // a result apart from kOpenFailed.
    EXPECT_EQ(serial::OpenPort(path, kPtyLine, 8, &file), serial::kSettingsUnreadable);
    unlink(path);
}

struct LineCase {
    SerialParams Line;
    std::uint32_t Result;
};

TEST_F(PosixCommTest, PseudoTerminalRefusesSettingsItCannotCarry) {
    // Any nonzero baud, even an uncommon one like 12345 or 65535, and stop-bit codes 0 and 2 are
    // taken; parity codes 1 to 5, data bits other than 8, stop-bit code 1 and baud 0 are refused.
    const LineCase cases[] = {
        {{9600, 8, 0, 0}, serial::kSerialOk},        {{12345, 8, 0, 0}, serial::kSerialOk},
        {{65535, 8, 2, 0}, serial::kSerialOk},       {{300, 8, 0, 0}, serial::kSerialOk},
        {{9600, 8, 0, 2}, serial::kSettingsRefused}, {{9600, 8, 0, 1}, serial::kSettingsRefused},
        {{9600, 8, 0, 3}, serial::kSettingsRefused}, {{9600, 8, 0, 4}, serial::kSettingsRefused},
        {{9600, 7, 0, 0}, serial::kSettingsRefused}, {{9600, 9, 0, 0}, serial::kSettingsRefused},
        {{9600, 8, 1, 0}, serial::kSettingsRefused}, {{9600, 8, 0, 5}, serial::kSettingsRefused},
        {{0, 8, 0, 0}, serial::kSettingsRefused},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Line.Baud) + "," + std::to_string(c.Line.DataBits) + "," +
                     std::to_string(c.Line.StopBitsCode) + "," + std::to_string(c.Line.ParityCode));
        serial::Handle port = nullptr;
        EXPECT_EQ(serial::OpenPort(Pty.Path().c_str(), c.Line, 8, &port), c.Result);
        if (c.Result == serial::kSerialOk) {
            DCB dcb{};
            ASSERT_TRUE(GetCommState(port, &dcb));
            EXPECT_EQ(dcb.BaudRate, c.Line.Baud);
            // Only lines with 8 data bits and no parity are accepted, so these two fields are
            // checked against fixed values.
            EXPECT_EQ(dcb.ByteSize, 8);
            EXPECT_EQ(dcb.StopBits, c.Line.StopBitsCode);
            EXPECT_EQ(dcb.Parity, NOPARITY);
            EXPECT_EQ(serial::ClosePort(port), serial::kSerialOk);
        }
    }
}

TEST_F(PosixCommTest, HandshakeAndLineControlSettingsAreAccepted) {
    // Each value goes in the flags argument that the other tests pass as 8; every one must open
    // and close.
    for (std::uint16_t flags : {0x0008, 0x0101, 0x8000, 0x0202, 0x1000, 0x2000}) {
        SCOPED_TRACE(flags);
        serial::Handle port = nullptr;
        ASSERT_EQ(serial::OpenPort(Pty.Path().c_str(), kPtyLine, flags, &port), serial::kSerialOk);
        EXPECT_EQ(serial::ClosePort(port), serial::kSerialOk);
    }
}

TEST_F(PosixCommTest, BreakGoesOnAndOff) {
    OpenConfigured();
    EXPECT_TRUE(SetCommBreak(Handle));
    EXPECT_TRUE(ClearCommBreak(Handle));
    // SendBreak returns 0 on success; the port handle is its second argument.
    EXPECT_EQ(serial::SendBreak(1, Handle), 0u);
}

TEST_F(PosixCommTest, HangUpFailsAReadWaitingInTheKernel) {
    OpenConfigured();
    // 200 gives a 2 s read time-out, so a read that ends within 1 s must have been ended by the
    // hang-up.
    serial::SetReadTimeout(Handle, 200);
    std::thread controller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Pty.CloseMaster();
    });
    char byte;
    DWORD received = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(ReadFile(Handle, &byte, 1, &received, nullptr));
    controller.join();
    EXPECT_LT(MsSince(start), 1000) << "the read waited out its 2 s time-out";
}

TEST_F(PosixCommTest, HangUpFailsAWaitingReadInsteadOfBlocking) {
    OpenConfigured();
    COMMTIMEOUTS none = {0, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(Handle, &none));
    // The master closes before the read starts; with all-zero time-outs the read and the write
    // must fail rather than wait.
    Pty.CloseMaster();
    char byte;
    DWORD received = 0;
    EXPECT_FALSE(ReadFile(Handle, &byte, 1, &received, nullptr));
    EXPECT_FALSE(WriteFile(Handle, "x", 1, &received, nullptr));
}

} // namespace
