// Serial port layer over the Win32 communications calls; the build chooses what implements them.
#include "SerialPort.h"

#include <cstring>

#include "DyxDriver.h"
#include "Win32Comm.h"

namespace serial {
namespace {

// OpenPort compares the port name with this one exactly; on a match it returns the open handle
// without reading or changing any line setting or time-out.
constexpr char kNullDeviceName[] = "NUL";
// fErrorChar is set to 0 below, so this character is stored in the DCB but never substituted for a
// byte with a parity error.
constexpr char kUnusedErrorChar = static_cast<char>(0xFC);
// 5 units of 10 ms give PurgeInput a 50 ms total read time-out, so each drain read waits at most
// that long for its chunk.
constexpr std::int32_t kPurgeTimeoutTenMs = 5;
constexpr DWORD kPurgeChunkBytes = 512;
// A peer that sends faster than the drain reads would keep it going for ever: it stops reading new
// chunks this long after it began, and the rest stays for the receive that follows.
constexpr std::uint32_t kPurgeLimitMs = 100;
// Converts between the callers' 10 ms units and the platform's milliseconds: 5 becomes 50 ms on
// the way in, and 1000 ms becomes 100 on the way out.
constexpr std::int64_t kMsPerTimeoutUnit = 10;
constexpr std::uint32_t kStartBits = 1;
constexpr std::uint32_t kFewestDataBits = 5;
constexpr std::uint32_t kMostDataBits = 8;
constexpr std::uint32_t kMicrosecondsPerSecond = 1000000;
constexpr std::uint32_t kMicrosecondsPerMs = 1000;

static_assert(sizeof(DCB) == 28, "DCBlength must be 28");

// Either "on" bit wins over the handshake bit; for example, 0x8001 gives DTR_CONTROL_ENABLE.
DWORD DtrControlFor(std::uint16_t openFlags) {
    if (openFlags & (kDtrOnLowByte | kDtrOnHighByte)) return DTR_CONTROL_ENABLE;
    if (openFlags & kDtrHandshake) return DTR_CONTROL_HANDSHAKE;
    return DTR_CONTROL_DISABLE;
}

// The order of the checks is the precedence: "on" bits, then handshake, then toggle. For example,
// 0x3000 gives RTS_CONTROL_HANDSHAKE.
DWORD RtsControlFor(std::uint16_t openFlags) {
    if (openFlags & (kRtsOnLowByte | kRtsOnHighByte)) return RTS_CONTROL_ENABLE;
    if (openFlags & kRtsHandshake) return RTS_CONTROL_HANDSHAKE;
    if (openFlags & kRtsToggle) return RTS_CONTROL_TOGGLE;
    return RTS_CONTROL_DISABLE;
}

// Closes a handle that failed its configuration; the caller sees no usable handle afterwards.
SerialResult AbandonOpen(HANDLE port, Handle* handle, SerialResult result) {
    CloseHandle(port);
    *handle = INVALID_HANDLE_VALUE;
    return result;
}

} // namespace

SerialResult OpenPort(const char* portName, const SerialParams& params, std::uint16_t openFlags, Handle* handle) {
    HANDLE port =
        CreateFileA(portName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    *handle = port;
    if (port == INVALID_HANDLE_VALUE) return kOpenFailed;
    if (std::strcmp(portName, kNullDeviceName) == 0) return kSerialOk;

    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof(DCB);
    // The current settings are read first, so any DCB field that is not assigned below keeps the
    // port's existing value.
    if (!GetCommState(port, &dcb)) return AbandonOpen(port, handle, kSettingsUnreadable);

    // The fields are interval 0 (no limit between bytes), read multiplier 0, read constant 1000
    // ms, write ms per byte and write constant 1000 ms. At 9600 baud 8N1, a 10-byte write may take
    // 10 × 2 + 1000 = 1020 ms.
    COMMTIMEOUTS timeouts = {0, 0, kOpenReadTimeoutMs, WriteMillisecondsPerByte(params), kOpenReadTimeoutMs};
    if (!SetCommTimeouts(port, &timeouts)) return AbandonOpen(port, handle, kOpenFailed);

    dcb.BaudRate = params.Baud;
    dcb.ByteSize = static_cast<BYTE>(params.DataBits);
    dcb.StopBits = static_cast<BYTE>(params.StopBitsCode);
    dcb.Parity = static_cast<BYTE>(params.ParityCode);
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DtrControlFor(openFlags);
    dcb.fDsrSensitivity = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = RtsControlFor(openFlags);
    dcb.fAbortOnError = 0;
    dcb.ErrorChar = kUnusedErrorChar;
    if (!SetCommState(port, &dcb)) return AbandonOpen(port, handle, kSettingsRefused);

    // The queue sizes are only a request; OpenPort returns kSerialOk whatever SetupComm reports.
    SetupComm(port, kQueueBytes, kQueueBytes);
    return kSerialOk;
}

SerialResult ClosePort(Handle handle) {
    return CloseHandle(handle) ? kSerialOk : kIoFailed;
}

std::int32_t SetReadTimeout(Handle handle, std::int32_t timeoutTenMs) {
    COMMTIMEOUTS timeouts;
    if (!GetCommTimeouts(handle, &timeouts)) return 0;
    const DWORD previousMs = timeouts.ReadTotalTimeoutConstant;
    // For example, 5 becomes 50 ms. The previous value is returned truncated, so 45 ms comes back
    // as 4 and anything below 10 ms comes back as 0, the same as a failure.
    const DWORD wantedMs = static_cast<DWORD>(timeoutTenMs * kMsPerTimeoutUnit);
    // The write time-out's fixed part is compared too, so a port opened with 1000 ms for both and
    // asked for 100 units needs no platform call.
    if (wantedMs != previousMs || wantedMs != timeouts.WriteTotalTimeoutConstant) {
        timeouts.ReadTotalTimeoutConstant = wantedMs;
        timeouts.WriteTotalTimeoutConstant = wantedMs;
        if (!SetCommTimeouts(handle, &timeouts)) return 0;
    }
    return static_cast<std::int32_t>(previousMs) / static_cast<std::int32_t>(kMsPerTimeoutUnit);
}

std::uint32_t ReadTimeoutMs(Handle handle) {
    COMMTIMEOUTS timeouts;
    if (!GetCommTimeouts(handle, &timeouts)) return 0;
    return timeouts.ReadTotalTimeoutConstant;
}

std::uint32_t CharacterMicroseconds(const SerialParams& params) {
    // Only the low byte of each field is looked at.
    const std::uint32_t lowByte = static_cast<std::uint8_t>(params.DataBits);
    // A ByteSize outside 5 to 8 is counted as 8 data bits.
    const std::uint32_t dataBits = lowByte >= kFewestDataBits && lowByte <= kMostDataBits ? lowByte : kMostDataBits;
    const std::uint32_t parityBits = static_cast<std::uint8_t>(params.ParityCode) == NOPARITY ? 0 : 1;
    const std::uint32_t stopBits = static_cast<std::uint8_t>(params.StopBitsCode) == ONESTOPBIT ? 1 : 2;
    const std::uint32_t baud = params.Baud != 0 ? params.Baud : kDefaultBaud;
    const std::uint32_t bits = kStartBits + dataBits + parityBits + stopBits;
    // The result is rounded up. At 9600 baud 8N1 there are 10 bits, and (10,000,000 + 9,599) /
    // 9,600 gives 1042 µs; at 57600 baud it gives 174 µs.
    return (bits * kMicrosecondsPerSecond + baud - 1) / baud;
}

std::uint32_t WriteMillisecondsPerByte(const SerialParams& params) {
    // 1042 µs rounds up to 2 ms and 174 µs to 1 ms, so any character takes at least 1 ms.
    return (CharacterMicroseconds(params) + kMicrosecondsPerMs - 1) / kMicrosecondsPerMs;
}

std::uint32_t ClockMs() {
    return GetTickCount();
}

bool InputWaiting(Handle handle) {
    DWORD errors = 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    // A failed status query counts as input waiting, so PurgeInput goes on to drain rather than
    // skip.
    return !ClearCommError(handle, &errors, &status) || status.cbInQue != 0;
}

PurgeResult PurgeInput(Handle handle) {
    if (!InputWaiting(handle)) return kPurged;

    // A short read time-out lets the drain end as soon as the line goes quiet, so a reply that
    // straggles in just behind the waiting bytes is thrown away with them.
    const std::int32_t savedTenMs = SetReadTimeout(handle, kPurgeTimeoutTenMs);
    const std::uint32_t startMs = ClockMs();
    char scratch[kPurgeChunkBytes];
    BOOL readOk;
    DWORD received;
    do {
        received = 0;
        readOk = ReadFile(handle, scratch, kPurgeChunkBytes, &received, nullptr);
    } while (readOk && received == kPurgeChunkBytes && ClockMs() - startMs < kPurgeLimitMs);
    // A saved value of 0 means either the query failed or the time-out was below 10 ms; in both
    // cases the 50 ms time-out stays in force.
    if (savedTenMs != 0) SetReadTimeout(handle, savedTenMs);
    return readOk ? kPurged : kPurgeReadFailed;
}

SerialResult WritePort(Handle handle, const void* bytes, std::uint32_t count, std::uint32_t* written) {
    DWORD writtenNow = 0;
    if (!WriteFile(handle, bytes, count, &writtenNow, nullptr)) return kIoFailed;
    if (written != nullptr) *written = writtenNow;
    return writtenNow == count ? kSerialOk : kShortWrite;
}

SerialResult ReadPort(Handle handle, void* buffer, std::uint16_t count, std::uint16_t* received) {
    auto* bytes = static_cast<char*>(buffer);
    if (received != nullptr) *received = 0;
    std::uint16_t total = 0;
    do {
        DWORD receivedNow = 0;
        const DWORD wanted = static_cast<std::uint16_t>(count - total);
        if (!ReadFile(handle, bytes + total, wanted, &receivedNow, nullptr)) return kIoFailed;
        // No byte within the total time-out: the platform reports success with nothing read.
        if (receivedNow == 0 || receivedNow > wanted) return kIoFailed;
        total = static_cast<std::uint16_t>(total + receivedNow);
        if (received != nullptr) *received = total;
    } while (total < count);
    return kSerialOk;
}

std::uint32_t SendBreak(std::uint32_t durationMs, Handle handle) {
    // The results of the break calls are not examined, and the function returns 0 in every case.
    SetCommBreak(handle);
    Sleep(durationMs);
    ClearCommBreak(handle);
    return 0;
}

std::uint32_t Delay(std::uint32_t durationMs) {
    Sleep(durationMs);
    return 0;
}

} // namespace serial
