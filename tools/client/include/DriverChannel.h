// One channel of the driver as a host uses it: the ChannelState the host owns and the calls
// through DyxMain with the records of DyxDriver.h. dyx_host, the gateway, the end-to-end tests and
// the benchmark all call the driver through it (the tools' driver-client library).
#ifndef DYX_CLIENT_DRIVER_CHANNEL_H
#define DYX_CLIENT_DRIVER_CHANNEL_H

#include <cstdint>
#include <memory>
#include <string>

#include "DriverLibrary.h"
#include "DyxDriver.h"

namespace client {

// How many times the driver sends a command before a call gives up: a silent controller costs this
// many read time-outs. The driver's behaviour, stated here for what the tools show and wait for.
constexpr int kAttemptsPerExchange = 6;

// True when a state of stateSize bytes holds the driver's ChannelState; a driver that reports less
// would have the host's memory overrun, so no channel is made with it.
constexpr bool StateSizeHoldsChannel(std::uint32_t stateSize) {
    return stateSize >= sizeof(ChannelState);
}

class DriverChannel {
public:
    // `entry` is DyxMain: found in a loaded library, or &DyxMain where the driver is linked in. It must
    // stay callable for as long as the channel lives.
    explicit DriverChannel(DyxEntry entry) : Entry(entry) {}
    DriverChannel(const DriverChannel&) = delete;
    DriverChannel& operator=(const DriverChannel&) = delete;
    // Closes the port (code 11) if the state still holds one, so that a channel never leaves its
    // port held.
    ~DriverChannel();

    // Code 14, with no ChannelState. Fills `description`.
    std::uint32_t Describe(DriverDescription& description) const;

    // Allocates the channel's state with the size code 14 reported, zero-filled, as the driver
    // expects of a fresh channel. Must come before every call below. False, with nothing allocated,
    // for a size that does not hold a ChannelState (see StateSizeHoldsChannel).
    bool AllocateState(std::uint32_t stateSize);

    // Asks the driver for its description (code 14) and allocates the state at the StateSize it
    // reports. Returns code 14's result; on any other than DYX_DONE, or a StateSize too small for a
    // ChannelState, nothing is allocated and DYX_DONE is not returned.
    std::uint32_t AllocateReportedState();

    std::uint32_t Open(const OpenParams& params);                                      // code 1
    std::uint32_t OpenLink();                                                          // code 2
    std::uint32_t ValidateAddress(const std::string& address, std::uint32_t dataType); // code 3
    // Code 5. `value` goes in as the item record's Value and comes back as the driver left it: the
    // read value on DYX_DONE, unchanged otherwise.
    std::uint32_t Read(const std::string& address, std::uint32_t dataType, std::uint16_t& value);
    std::uint32_t Write(const std::string& address, std::uint32_t dataType, std::uint16_t value); // code 7
    // Code 11, or `functionCode` 12, which closes the same way.
    std::uint32_t Close(std::uint32_t functionCode = DYX_CLOSE_CHANNEL);
    std::uint32_t Reopen();                                     // code 13
    std::uint32_t Reconfigure(const ReconfigureParams& params); // code 15

    // The channel's state as the driver left it after the last call (its last command and reply),
    // for a host to look at; null before AllocateState.
    const ChannelState* StateRecord() const { return reinterpret_cast<const ChannelState*>(State.get()); }

private:
    std::uint32_t Call(std::uint32_t functionCode, void* params);

    DyxEntry Entry;
    std::unique_ptr<unsigned char[]> State;
};

// The last command of `state` (CommandBuffer up to CommandLength, without its CR) and its last reply
// (ReplyBuffer up to ReplyLength, as the driver kept it), each bounded by its buffer: empty for a
// length the buffer cannot hold.
std::string CommandFromState(const ChannelState& state);
std::string ReplyFromState(const ChannelState& state);

} // namespace client

#endif
