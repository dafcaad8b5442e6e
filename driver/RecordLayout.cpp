// The byte layout of every record that crosses the boundary with the host, checked where it is exact:
// 32-bit x86, the DLL's target.
#include <cstddef>

#include "DyxDriver.h"

#if defined(__i386__) || defined(_M_IX86)
// Checked only on 32-bit x86, where pointers take 4 bytes. Example: State takes 0 to 3 and
// FunctionCode 4 to 7, HostWords take 8 to 15, so Params sits at 16 and the record is 20 bytes.
static_assert(offsetof(DriverRequest, State) == 0 && offsetof(DriverRequest, FunctionCode) == 4 &&
                  offsetof(DriverRequest, Params) == 16 && sizeof(DriverRequest) == 20,
              "DriverRequest");
// Four 16-bit fields, 2 bytes apart, with no padding.
static_assert(sizeof(SerialParams) == 8 && offsetof(SerialParams, DataBits) == 2 &&
                  offsetof(SerialParams, StopBitsCode) == 4 && offsetof(SerialParams, ParityCode) == 6,
              "SerialParams");
// The 12-byte name puts PortEnabled at 12; 12 + 4 + 4 + 8 gives 28.
static_assert(offsetof(OpenParams, PortEnabled) == 12 && offsetof(OpenParams, ReadTimeout) == 16 &&
                  offsetof(OpenParams, SerialParams) == 20 && sizeof(OpenParams) == 28,
              "OpenParams");
static_assert(offsetof(ReconfigureParams, ReadTimeout) == 12 && offsetof(ReconfigureParams, SerialParams) == 16 &&
                  sizeof(ReconfigureParams) == 24,
              "ReconfigureParams");
// 4-byte pointer, HostWord1 at 4, DataType at 8, HostWord3 at 12, then five words: 16 + 20 = 36.
static_assert(offsetof(AddressParams, AddressText) == 0 && offsetof(AddressParams, DataType) == 8 &&
                  offsetof(AddressParams, ResultWords) == 16 && sizeof(AddressParams) == 36,
              "AddressParams");
// The pointer and 24 host bytes put DataType at 28; 8 tail bytes put Item at 40, making 44 in all.
static_assert(offsetof(ItemParams, AddressText) == 0 && offsetof(ItemParams, DataType) == 28 &&
                  offsetof(ItemParams, Item) == 40 && sizeof(ItemParams) == 44,
              "ItemParams");
static_assert(offsetof(ItemValue, Value) == 2, "ItemValue");
static_assert(offsetof(DriverDescription, DriverName) == 4 && offsetof(DriverDescription, Banner) == 8 &&
                  offsetof(DriverDescription, StateSize) == 12 && offsetof(DriverDescription, FifthWord) == 16 &&
                  offsetof(DriverDescription, DefaultSerialParams) == 20 &&
                  offsetof(DriverDescription, LastWord) == 28 && sizeof(DriverDescription) == 32,
              "DriverDescription");
// 12 + 8 + 2 = 22, unpadded because every field needs at most 2-byte alignment.
static_assert(sizeof(PortSettings) == 22 && offsetof(PortSettings, SerialParams) == 12 &&
                  offsetof(PortSettings, OpenFlags) == 20,
              "PortSettings");
// 12 + 22 puts CommandBuffer at 34; each 256-byte buffer and the 8-byte field follow, and
// OwedLinkAnswers ends at 562. The pointer's 4-byte alignment pads the record to 564, which
// kStateSize reports.
static_assert(offsetof(ChannelState, ReadTimeout) == 0 && offsetof(ChannelState, PortEnabled) == 4 &&
                  offsetof(ChannelState, PortHandle) == 8 && offsetof(ChannelState, PortSettings) == 12 &&
                  offsetof(ChannelState, CommandBuffer) == 34 && offsetof(ChannelState, ReplyBuffer) == 290 &&
                  offsetof(ChannelState, AddressField) == 546 && offsetof(ChannelState, CommandLength) == 554 &&
                  offsetof(ChannelState, ReplyLength) == 556 && offsetof(ChannelState, LinkUp) == 558 &&
                  offsetof(ChannelState, OwedLinkAnswers) == 560 && sizeof(ChannelState) <= 564,
              "ChannelState");
#endif
