// Decoding a Modbus request PDU for the gateway: one table row per function code (its data table,
// whether it writes, whether it carries bits, its largest quantity), and every refusal with the
// exception code and a reason the trace prints.
#ifndef DYX_GATEWAY_REQUEST_DECODING_H
#define DYX_GATEWAY_REQUEST_DECODING_H

#include <cstdint>
#include <string>
#include <vector>

#include "ModbusMap.h"

namespace gateway {

// Where a request stands before it is decoded.
struct RequestRoute {
    bool ReadOnly = false;  // the gateway refuses every write (--read-only)
    bool UnitServed = true; // a line serves the request's unit identifier
    // The addresses clients may write (writable in the configuration file); null: every writable item
    // of the map. Not owned; it outlives the decoding.
    const std::vector<AddressRange>* Writable = nullptr;
};

// A request that passed every check, ready for a line.
struct DecodedRequest {
    int Function = 0;
    bool Write = false;
    ModbusTable Table = ModbusTable::HoldingRegisters; // where its addresses are
    std::uint16_t Address = 0;
    std::uint16_t Quantity = 0;
    std::vector<MapItem> Items;        // one per address, in order
    std::vector<std::uint16_t> Values; // a write's values, one per item; a bit is 0 or 1
};

// What the server does with a Modbus TCP frame, by its header and function code alone.
enum class FrameVerdict : std::uint8_t {
    Serve,          // a request: decode and answer it
    DropRequest,    // no answer at all (an answer would read as a normal reply); the connection goes on
    DropConnection, // the stream cannot be trusted to frame the next request: close this connection
};

// Checks the frame `adu` of `length` bytes (the 7-byte MBAP header, then the PDU) from one table of
// rules: a protocol identifier other than 0 or a length field too small to hold a unit identifier and
// a function code closes the connection; a function code of 0x80 or above (an exception code, not a
// request) is not answered. `reason` says why for anything but Serve.
FrameVerdict CheckFrame(const std::uint8_t* adu, int length, std::string& reason);

// Decodes the request PDU `pdu` of `length` bytes (the function code first) as a request to
// `route`. Returns 0 with `request` filled, or the Modbus exception to answer with its reason in
// `reason`: 01 for a function not served, a PDU too short to hold its fields, or a write to a
// read-only gateway; 0A for a unit no line serves; 03 for a quantity, byte count or coil value out of
// range, or a value the item does not take; 02 for an address outside the map, or a write to one
// outside `route.Writable` (reads of every address stay possible). The checks run in
// that order (a write's values before its addresses, their rules after), so a request with several
// faults gets the first one's exception.
int DecodeRequest(const std::uint8_t* pdu, int length, const RequestRoute& route, DecodedRequest& request,
                  std::string& reason);

} // namespace gateway

#endif
