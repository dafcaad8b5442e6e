/* Public interface of the KV serial driver: the records a host builds, the function codes, the result
 * codes and the single entry point DyxMain. C and C++ hosts compile against this header alone. */
#ifndef DYX_DRIVER_H
#define DYX_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define DYX_CALL __stdcall
#else
#define DYX_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Layout. On 32-bit x86 (the DLL) every record has the byte layout the offsets below give, checked at
 * compile time. On 64-bit builds (the Linux library) the records keep the same fields in the same order
 * with the compiler's natural alignment, so pointers are 8 bytes and the offsets behind them move. */

/* Function codes: the index into the driver's function table. Codes 0, 8, 9 and 16 and above have no
 * operation and answer DYX_REFUSED. */
enum DyxFunctionCode {
    DYX_OPEN_CHANNEL = 1,
    DYX_OPEN_LINK = 2,
    DYX_VALIDATE_ADDRESS = 3,
    DYX_READ_ITEM = 5,
    DYX_WRITE_ITEM = 7,
    DYX_CLOSE_CHANNEL = 11,
    DYX_CLOSE_CHANNEL_12 = 12, /* the same close as DYX_CLOSE_CHANNEL, under a second code */
    DYX_REOPEN_CHANNEL = 13,
    DYX_DESCRIBE_DRIVER = 14,
    DYX_RECONFIGURE_CHANNEL = 15
};

/* Result of every call, a whole 32-bit value. */
enum DyxResult {
    DYX_DONE = 0,
    DYX_REFUSED = 1,             /* no such operation, invalid address or data type, bad reply shape */
    DYX_COMMUNICATION_FAILED = 2 /* port not opened or closed, handshake failed, six attempts failed */
};

/* Data types of an item: only the low 8 bits of a DataType field count. Types 0 and 1 both mean a word. */
enum DyxDataType { DYX_WORD_ITEM = 0, DYX_WORD_ITEM_1 = 1, DYX_BIT_ITEM = 6 };

/* The request the host passes to DyxMain; the driver only reads it. State may be null for codes 4, 6,
 * 10 and 14; Params may be null for codes 2, 4, 6, 10, 11, 12 and 13. */
typedef struct DriverRequest {
    struct ChannelState* State; /* 0 */
    uint32_t FunctionCode;      /* 4 */
    uint32_t HostWords[2];      /* 8: the host's, never touched */
    void* Params;               /* 16 */
} DriverRequest;

/* Line settings, Win32 codes: StopBitsCode 0 one, 1 one and a half, 2 two; ParityCode 0 none, 1 odd,
 * 2 even, 3 mark, 4 space. DataBits, StopBitsCode and ParityCode use their low byte. */
typedef struct SerialParams {
    uint16_t Baud;
    uint16_t DataBits;
    uint16_t StopBitsCode;
    uint16_t ParityCode;
} SerialParams;

/* Code 1. PortName holds at most 11 characters and its NUL; a name without a NUL in its 12 bytes is
 * refused with DYX_COMMUNICATION_FAILED and leaves the channel untouched. ReadTimeout counts 10 ms; 0
 * asks for the driver's default of 100 (1 s per read call), so a read never waits for ever. */
typedef struct OpenParams {
    char PortName[12];                /* 0 */
    uint32_t PortEnabled;             /* 12 */
    uint32_t ReadTimeout;             /* 16 */
    struct SerialParams SerialParams; /* 20 */
} OpenParams;

/* Code 15. ReadTimeout 0 keeps the channel's value. PortName as in OpenParams. */
typedef struct ReconfigureParams {
    char PortName[12];                /* 0 */
    uint32_t ReadTimeout;             /* 12 */
    struct SerialParams SerialParams; /* 16 */
} ReconfigureParams;

/* Code 3. AddressText is a NUL-terminated address such as "DM$1234" or "RD$00105"; a text longer than
 * 8 characters is refused (result 1) and nothing of it past the eighth character is stored. The five
 * result words are written, all five, only on result 0, with 0, 0, 0, 255 and 16. */
typedef struct AddressParams {
    const char* AddressText; /* 0 */
    uint32_t HostWord1;      /* 4: the host's */
    uint32_t DataType;       /* 8 */
    uint32_t HostWord3;      /* 12: the host's */
    uint32_t ResultWords[5]; /* 16 */
} AddressParams;

/* The host's value record: the driver touches only Value (code 5 writes it, code 7 reads it). The
 * host's record may be longer; bytes outside Value stay as they are. */
typedef struct ItemValue {
    uint8_t HostBytes[2]; /* 0: the host's */
    uint16_t Value;       /* 2 */
} ItemValue;

/* Codes 5 and 7. AddressText as in AddressParams; Item must point at the host's ItemValue. */
typedef struct ItemParams {
    const char* AddressText; /* 0 */
    uint8_t HostBytes[24];   /* 4: the host's */
    uint32_t DataType;       /* 28 */
    uint8_t HostTail[8];     /* 32: the host's */
    ItemValue* Item;         /* 40 */
} ItemParams;

/* Code 14, filled on every call. The two texts are static and live as long as the library. StateSize
 * is the size to allocate for each ChannelState: 564 on 32-bit builds; where a 64-bit build's record
 * is larger than that, its own size. */
typedef struct DriverDescription {
    uint32_t FirstWord;                      /* 0: 70 */
    const char* DriverName;                  /* 4: "KEYENCE KV Series" */
    const char* Banner;                      /* 8: 379 characters of code page 437 */
    uint32_t StateSize;                      /* 12 */
    uint32_t FifthWord;                      /* 16: 4 */
    struct SerialParams DefaultSerialParams; /* 20: 9600, 8, 0, 2 */
    uint32_t LastWord;                       /* 28: 0 */
} DriverDescription;

/* How a channel's port was last opened: name, line settings, DTR/RTS selection (code 1 stores 8). */
typedef struct PortSettings {
    char PortName[12];
    struct SerialParams SerialParams;
    uint16_t OpenFlags;
} PortSettings;

/* One per channel, allocated by the host with StateSize bytes, zero-filled before the first call, and
 * written only by the driver. Between calls a host may read the last exchange from it, as diagnostic
 * tools do: CommandBuffer holds CommandLength characters (and the CR once sent), ReplyBuffer the last
 * line received (ReplyLength characters before its CR LF; after a failed receive, ReplyLength bytes
 * received so far). Both are counted, not NUL-terminated texts. */
typedef struct ChannelState {
    uint32_t ReadTimeout; /* 10 ms units, as last given by code 1 or 15 */
    uint32_t PortEnabled;
    void* PortHandle; /* null while no port is open */
    struct PortSettings PortSettings;
    char CommandBuffer[256]; /* command text, then the CR added at send time */
    char ReplyBuffer[256];   /* last reply line, NUL in place of its LF */
    char AddressField[8];    /* upper-cased address padded with spaces, no NUL */
    uint16_t CommandLength;
    uint16_t ReplyLength;
    uint16_t LinkUp;          /* 1 while the line is in step with the controller (below), else 0 */
    uint16_t OwedLinkAnswers; /* "CR" lines sent whose "CC" has not been read; code 1 clears it */
} ChannelState;

/* What a result 0 carries. The line protocol carries no tag: an answer says nothing of the command it
 * answers, so the driver keeps count. A controller answers the commands it takes in their order; a
 * command may be lost on the line (never answered) and an answer may come late.
 * - LinkUp 1 means "in step": every answer owed to an earlier command has been read, or its command
 *   was lost. A read or write sends its command only in step, so the first line it takes that is not
 *   "CC" is the answer to its own command (all its attempts send the very same command).
 * - A call that cannot account for every answer its attempts are owed (it stopped waiting: the answers
 *   are later than it waits, or a command was lost) clears LinkUp. The next read or write then runs
 *   the "CR"/"CC" handshake first. "CC" answers only "CR" and cannot pass for a value or an "OK"; the
 *   handshake counts the "CR" lines still unanswered (OwedLinkAnswers, across calls) and succeeds only
 *   once the "CC" to every one of them has been read, so the last "CC" comes after every earlier answer.
 *   This also holds for code 2: a handshake that leaves a "CC" unaccounted for clears LinkUp.
 * - A "CR" whose "CC" never comes (lost) would keep the count above 0 for ever. A handshake that has
 *   read a "CC" and then hears no line for 13T (T below) counts the "CR" lines still unanswered as lost.
 * So for a controller that takes up one command at a time and answers each within 13T of taking it up,
 * or never, whatever its backlog and whichever commands are lost, a result 0 of code 5 carries the
 * answer to this call's own command and a result 0 of code 7 means that this call's command was
 * executed. What the protocol cannot tell apart: a line the controller or the line repeats, or sends
 * unasked, while the channel is in step, can be taken by the next call as its answer (the purge
 * before every send drops what has arrived by then, and a call that has read late answers treats a
 * line already waiting behind them as out of step); an answer that comes more than 13T after a quiet
 * line looks like such a line.
 *
 * How long a call takes. T is the read time-out in force (ReadTimeout x 10 ms after code 1; 1000 ms on a
 * port opened by code 13 or 15) and c the time of one character at the channel's line settings (start
 * bit, data bits, parity bit, stop bits; [c] rounded up to whole milliseconds).
 * - A controller that answers within T: one command line and its reply, nothing more.
 * - A silent controller: six attempts of T, then one T more for an answer still on its way: 7T, and
 *   result 2; LinkUp is then 0. With LinkUp 0 this is the handshake's cost, and no item command is sent.
 * - A controller that answers late: the call returns when the answers to all of its attempts have been
 *   read, or when it stops waiting for them (LinkUp 0): it waits for each answer up to 6T after its
 *   command, or, one command at a time, up to 6T after the answer before.
 * - A refused answer (a reply of the wrong form, E0, E1) waits up to T + twice the answer's lateness
 *   for a line behind it: the refused line may have been a stray one with the real answer behind it.
 * - Whatever the line does, a flood included, one exchange (the handshake, or an item's attempts) ends
 *   within max(6A, 43T), where one attempt A <= 150 ms (purge, when input is waiting) + 256[c] + T (the
 *   write: its bytes' time, then the write time-out) + 3T + 256c + 100 ms (a line must be complete within
 *   twice the wait for its first byte, plus the time of a 256-byte line, plus 100 ms). A read or write
 *   makes two exchanges when LinkUp is 0. Close, reopen and reconfigure take the platform's open and
 *   close. */

/* The single entry point: calls the operation that request->FunctionCode names and returns its result
 * (DYX_DONE, DYX_REFUSED or DYX_COMMUNICATION_FAILED). On 32-bit Windows it is __stdcall and exported
 * under the plain name DyxMain. */
uint32_t DYX_CALL DyxMain(const DriverRequest* request);

/* The type of DyxMain, for hosts that load the library at run time (GetProcAddress(module, "DyxMain")
 * or dlsym(handle, "DyxMain")) and call it through a pointer: the calling convention is part of it. */
typedef uint32_t(DYX_CALL* DyxMainFunction)(const DriverRequest* request);

#ifdef __cplusplus
}
#endif

#endif
