// Builds the request records for each DyxMain call of a host.
#include "DriverChannel.h"

namespace client {
namespace {

// The parameter block of a read or a write of `address`, its value record `item`.
ItemParams ItemParamsFor(const std::string& address, std::uint32_t dataType, ItemValue& item) {
    // Value-initialised, so every field not set here is zero.
    ItemParams params{};
    // The pointer refers to the caller's string, which must outlive the call that uses these
    // params.
    params.AddressText = address.c_str();
    params.DataType = dataType;
    params.Item = &item;
    return params;
}

} // namespace

std::uint32_t DriverChannel::Describe(DriverDescription& description) const {
    DriverRequest request{};
    request.FunctionCode = DYX_DESCRIBE_DRIVER;
    request.Params = &description;
    // Describe sends no State, so it works before AllocateState has run.
    return Entry(&request);
}

DriverChannel::~DriverChannel() {
    // Close, with its default function code, runs only when state exists and its record holds a
    // port handle.
    if (State != nullptr && StateRecord()->PortHandle != nullptr) {
        Close();
    }
}

bool DriverChannel::AllocateState(std::uint32_t stateSize) {
    // A size too small for the channel record is refused, and any earlier state is kept.
    if (!StateSizeHoldsChannel(stateSize)) return false;
    // make_unique value-initialises the bytes, and array new aligns them for any record.
    State = std::make_unique<unsigned char[]>(stateSize);
    return true;
}

std::uint32_t DriverChannel::AllocateReportedState() {
    DriverDescription description{};
    const std::uint32_t result = Describe(description);
    if (result != DYX_DONE) {
        return result;
    }
    // A failure of Describe is passed through unchanged; a reported size that cannot hold the
    // channel gives DYX_REFUSED.
    return AllocateState(description.StateSize) ? DYX_DONE : DYX_REFUSED;
}

std::uint32_t DriverChannel::Call(std::uint32_t functionCode, void* params) {
    DriverRequest request{};
    // Before AllocateState has succeeded, State is null and the request carries a null state
    // pointer.
    request.State = reinterpret_cast<ChannelState*>(State.get());
    request.FunctionCode = functionCode;
    request.Params = params;
    return Entry(&request);
}

std::uint32_t DriverChannel::Open(const OpenParams& params) {
    // The driver gets a pointer to a local copy, so the caller's params stay as they were.
    OpenParams copy = params;
    return Call(DYX_OPEN_CHANNEL, &copy);
}

std::uint32_t DriverChannel::OpenLink() {
    return Call(DYX_OPEN_LINK, nullptr);
}

std::uint32_t DriverChannel::ValidateAddress(const std::string& address, std::uint32_t dataType) {
    AddressParams params{};
    params.AddressText = address.c_str();
    params.DataType = dataType;
    return Call(DYX_VALIDATE_ADDRESS, &params);
}

std::uint32_t DriverChannel::Read(const std::string& address, std::uint32_t dataType, std::uint16_t& value) {
    ItemValue item{};
    // The caller's value goes in as the starting value, and whatever the driver leaves in the item
    // is copied back, even when the call fails.
    item.Value = value;
    ItemParams params = ItemParamsFor(address, dataType, item);
    const std::uint32_t result = Call(DYX_READ_ITEM, &params);
    value = item.Value;
    return result;
}

std::uint32_t DriverChannel::Write(const std::string& address, std::uint32_t dataType, std::uint16_t value) {
    ItemValue item{};
    item.Value = value;
    ItemParams params = ItemParamsFor(address, dataType, item);
    return Call(DYX_WRITE_ITEM, &params);
}

std::uint32_t DriverChannel::Close(std::uint32_t functionCode) {
    return Call(functionCode, nullptr);
}

std::uint32_t DriverChannel::Reopen() {
    return Call(DYX_REOPEN_CHANNEL, nullptr);
}

std::uint32_t DriverChannel::Reconfigure(const ReconfigureParams& params) {
    ReconfigureParams copy = params;
    return Call(DYX_RECONFIGURE_CHANNEL, &copy);
}

std::string CommandFromState(const ChannelState& state) {
    // A length at or past the buffer's size gives an empty string instead of reading past the
    // buffer.
    const std::size_t length = state.CommandLength < sizeof state.CommandBuffer ? state.CommandLength : 0;
    return std::string(state.CommandBuffer, length);
}

std::string ReplyFromState(const ChannelState& state) {
    // A complete line counts its CR LF off (a lone LF wraps below 0); a broken one counts what came.
    std::size_t length = state.ReplyLength;
    // As with commands, a length at or past the buffer's size gives an empty string.
    if (length >= sizeof state.ReplyBuffer) return {};
    return std::string(state.ReplyBuffer, length);
}

} // namespace client
