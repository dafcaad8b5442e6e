// Serial port layer: opens, configures, times, purges, writes, reads and closes a port through the
// Win32 communications calls. Works on a bare handle that the caller keeps; knows nothing of channels.
#ifndef DYX_SERIAL_PORT_H
#define DYX_SERIAL_PORT_H

#include <cstdint>

// The line settings of the host's records (DyxDriver.h); the layer reads its four fields.
struct SerialParams;

namespace serial {

// The platform's port handle (a Win32 HANDLE). Callers use null for "no port open".
using Handle = void*;

// Results of this layer. They never reach the host: the callers fold them into their own.
enum SerialResult : std::uint32_t {
    kSerialOk = 0,
    kOpenFailed = 1,         // the device did not open, or its time-outs were refused
    kShortWrite = 2,         // the write completed with fewer bytes than asked
    kSettingsUnreadable = 4, // the port's current settings could not be read
    kSettingsRefused = 5,    // the new line settings were refused
    kIoFailed = 7,           // close, write or read failed, or a read brought no byte in time
};

// Results of PurgeInput.
enum PurgeResult : std::uint32_t {
    kPurged = 0,          // nothing was waiting, or all of it was read and dropped
    kPurgeReadFailed = 1, // the last read of the drain failed
};

// OpenFlags bits that select how DTR and RTS are driven; in each group the first that is set wins, and
// with none of them set both lines are held off. No other bit of OpenFlags is looked at.
constexpr std::uint16_t kDtrOnLowByte = 0x0001;
constexpr std::uint16_t kDtrOnHighByte = 0x0100;
constexpr std::uint16_t kDtrHandshake = 0x8000;
constexpr std::uint16_t kRtsOnLowByte = 0x0002;
constexpr std::uint16_t kRtsOnHighByte = 0x0200;
constexpr std::uint16_t kRtsHandshake = 0x1000;
constexpr std::uint16_t kRtsToggle = 0x2000;

// Read time-out that every open sets, per read call; the write time-out's fixed part starts equal to it.
constexpr std::uint32_t kOpenReadTimeoutMs = 1000;
// The rate assumed for line times when the settings give none.
constexpr std::uint32_t kDefaultBaud = 9600;
// Driver and device queue sizes requested at open.
constexpr std::uint32_t kQueueBytes = 1200;

// Opens portName for exclusive synchronous use and configures it: the line settings of params, DTR
// and RTS control from openFlags (the bits above), a total read time-out of
// 1000 ms, a total write time-out of the bytes' own line time (WriteMillisecondsPerByte each) plus
// 1000 ms, 1200-byte queues. The name "NUL" (exactly) opens without any
// configuration. Returns kSerialOk with the handle in *handle, or kOpenFailed, kSettingsUnreadable or
// kSettingsRefused with nothing left open (*handle then holds INVALID_HANDLE_VALUE's value).
SerialResult OpenPort(const char* portName, const SerialParams& params, std::uint16_t openFlags, Handle* handle);

// Closes the handle: kSerialOk, or kIoFailed when the platform refuses (the handle is then still open).
SerialResult ClosePort(Handle handle);

// Sets the total read time-out to timeoutTenMs x 10 ms, and the fixed part of the write time-out to the
// same, so that a write that cannot drain fails within its bytes' line time plus the read time-out (no
// platform write when both are already in force). Returns the previous read time-out in 10 ms units,
// truncated; 0 on failure.
std::int32_t SetReadTimeout(Handle handle, std::int32_t timeoutTenMs);

// The total read time-out in force, in milliseconds; 0 when it cannot be read.
std::uint32_t ReadTimeoutMs(Handle handle);

// The time one character takes on a line with these settings, in microseconds: a start bit, the data
// bits (8 when DataBits is not 5 to 8), the parity bit when there is one and the stop bits (one and a
// half counted as two). A Baud of 0 counts as kDefaultBaud.
std::uint32_t CharacterMicroseconds(const SerialParams& params);

// Whole milliseconds the write time-out allows per byte: one character's time, rounded up.
std::uint32_t WriteMillisecondsPerByte(const SerialParams& params);

// Milliseconds on the platform's monotonic clock. It wraps after about 49 days; the difference of two
// readings, taken as unsigned 32-bit, is right across the wrap. Reading it makes no system call.
std::uint32_t ClockMs();

// Discards waiting input: when bytes are waiting (or the status query fails), reads and drops them in
// 512-byte chunks with a 50 ms time-out until a read comes back short, or no further chunk once 100 ms
// have passed (a flood ends the drain within 150 ms), then restores the previous time-out (unless it
// was below 10 ms). Returns kPurged, or kPurgeReadFailed when the last read call failed.
PurgeResult PurgeInput(Handle handle);

// True when input is waiting to be read, or when the status query fails (as PurgeInput counts it).
bool InputWaiting(Handle handle);

// Writes count bytes in one call. Returns kSerialOk, kShortWrite (with *written set) or kIoFailed
// (*written untouched). written may be null.
SerialResult WritePort(Handle handle, const void* bytes, std::uint32_t count, std::uint32_t* written);

// Reads exactly count bytes into buffer, calling the platform until all have arrived. Returns
// kSerialOk, or kIoFailed when a read call fails or brings no byte within the read time-out; the bytes
// received so far stay in buffer and *received counts them. received may be null.
SerialResult ReadPort(Handle handle, void* buffer, std::uint16_t count, std::uint16_t* received);

// Holds a break on the line for durationMs. Returns 0.
std::uint32_t SendBreak(std::uint32_t durationMs, Handle handle);

// Waits durationMs. Returns 0.
std::uint32_t Delay(std::uint32_t durationMs);

} // namespace serial

#endif
