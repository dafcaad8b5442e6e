// The Win32 communications vocabulary for builds without Windows: only the types, values and calls the
// serial layer uses, with the system's names and layouts. Two implementations sit behind it: the
// termios stand-in (Win32Comm.cpp here) and the recording fake of the tests.
#ifndef DYX_WIN32_COMM_H
#define DYX_WIN32_COMM_H

#include <cstdint>

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using HANDLE = void*;
using LPCSTR = const char*;
struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD MAXDWORD = 0xFFFFFFFFu;

constexpr BYTE ONESTOPBIT = 0;
constexpr BYTE ONE5STOPBITS = 1;
constexpr BYTE TWOSTOPBITS = 2;
constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE MARKPARITY = 3;
constexpr BYTE SPACEPARITY = 4;
constexpr DWORD DTR_CONTROL_DISABLE = 0;
constexpr DWORD DTR_CONTROL_ENABLE = 1;
constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_DISABLE = 0;
constexpr DWORD RTS_CONTROL_ENABLE = 1;
constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_TOGGLE = 3;

struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};

struct COMSTAT {
    DWORD Flags;
    DWORD cbInQue;
    DWORD cbOutQue;
};

// The contract: what the serial layer relies on from each call. The system's own calls on Windows, the
// termios stand-in (Win32Comm.cpp) and the recording fake of the tests all answer to it.

// Opens a device for synchronous I/O: INVALID_HANDLE_VALUE when it is missing or cannot be opened. Share
// mode 0 opens it exclusively: a second open of the same device fails while the first handle is open,
// for root as well.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES* security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
// TRUE when the handle is closed. On FALSE the handle stays valid to pass to every call (they fail) and
// to close again.
BOOL CloseHandle(HANDLE handle);
// Fills the DCB with the line as it is; FALSE when the device has no line settings.
BOOL GetCommState(HANDLE handle, DCB* dcb);
// Applies rate, size, parity, stop bits, DTR and RTS control. FALSE, with the line unchanged as far as
// the device allows, when the device cannot carry one of them.
BOOL SetCommState(HANDLE handle, DCB* dcb);
// The handle's five time-outs, as last set.
BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts);
// Sets them for the reads and writes that follow.
BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts);
// Asks for queue sizes; the answer may be ignored.
BOOL SetupComm(HANDLE handle, DWORD inQueue, DWORD outQueue);
// status->cbInQue: the bytes that have arrived and are not yet read. FALSE on a handle that fails.
BOOL ClearCommError(HANDLE handle, DWORD* errors, COMSTAT* status);
// Reads up to count bytes. With ReadIntervalTimeout 0 it returns TRUE once count bytes have arrived or
// once ReadTotalTimeoutMultiplier x count + ReadTotalTimeoutConstant milliseconds have passed since the
// call began, with *received the bytes that came by then, 0 included: a time-out is not a failure. All
// three 0 waits until count bytes have arrived. FALSE when the device fails (a hung-up line).
BOOL ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* received, OVERLAPPED* overlapped);
// Writes count bytes. Returns once all are handed to the device, or when WriteTotalTimeoutMultiplier x
// count + WriteTotalTimeoutConstant milliseconds have passed (both 0: no limit) with *written the bytes
// taken by then. FALSE when the device fails.
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD count, DWORD* written, OVERLAPPED* overlapped);
// Puts a break on the line, and takes it off.
BOOL SetCommBreak(HANDLE handle);
BOOL ClearCommBreak(HANDLE handle);
// Waits.
void Sleep(DWORD milliseconds);
// Milliseconds on a monotonic clock, wrapping at 2^32, read without a system call; a resolution of a few
// milliseconds is enough.
DWORD GetTickCount();

#endif
