// The function codes the gateway serves as one table, and the checks of a request's fields in the
// order the gateway has always made them.
#include "RequestDecoding.h"

#include <modbus.h>

#include <cstdio>

namespace gateway {
namespace {

constexpr std::uint16_t kCoilOn = 0xFF00;
constexpr std::uint16_t kCoilOff = 0x0000;
// Function code, address and quantity (or value): the fields every served function has.
constexpr int kShortestPdu = 5;
// A multiple write's byte count follows its quantity; its values follow the byte count.
constexpr int kByteCountOffset = 5;
// Function code (1 byte), address (2), quantity (2) and byte count (1) come first, so a multiple
// write's values start at byte 6.
constexpr int kValuesOffset = 6;

// How the word after the address is read: as a quantity (Range, Multiple) or as the one value
// written (Single).
enum class Form : std::uint8_t {
    Range,    // address, quantity
    Single,   // address, one value
    Multiple, // address, quantity, byte count, values
};

// Bits selects bit packing and the coil value check; Single rows have MaxQuantity 1, so their
// fixed quantity of 1 always passes the quantity check.
struct FunctionRow {
    int Function;
    ModbusTable Table;
    bool Write;
    bool Bits;
    Form Shape;
    std::uint16_t MaxQuantity;
};

// A function code that matches no row is answered with exception 01; the limits come from
// libmodbus's own constants.
constexpr FunctionRow kFunctions[] = {
    {0x01, ModbusTable::Coils, false, true, Form::Range, MODBUS_MAX_READ_BITS},
    {0x02, ModbusTable::DiscreteInputs, false, true, Form::Range, MODBUS_MAX_READ_BITS},
    {0x03, ModbusTable::HoldingRegisters, false, false, Form::Range, MODBUS_MAX_READ_REGISTERS},
    {0x04, ModbusTable::InputRegisters, false, false, Form::Range, MODBUS_MAX_READ_REGISTERS},
    {0x05, ModbusTable::Coils, true, true, Form::Single, 1},
    {0x06, ModbusTable::HoldingRegisters, true, false, Form::Single, 1},
    {0x0F, ModbusTable::Coils, true, true, Form::Multiple, MODBUS_MAX_WRITE_BITS},
    {0x10, ModbusTable::HoldingRegisters, true, false, Form::Multiple, MODBUS_MAX_WRITE_REGISTERS},
};

// Used only to word refusal texts; "?" covers a value outside the four enumerators.
const char* TableName(ModbusTable table) {
    switch (table) {
    case ModbusTable::Coils: return "coil";
    case ModbusTable::DiscreteInputs: return "discrete input";
    case ModbusTable::HoldingRegisters: return "holding register";
    case ModbusTable::InputRegisters: return "input register";
    }
    return "?";
}

// Hex(0x0F, 2) gives "0x0F" and Hex(0xFF00, 4) gives "0xFF00"; the field width pads with zeros.
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// Modbus sends words high byte first: bytes 0x12, 0x34 give 0x1234.
std::uint16_t Word(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// Why `item` does not take `value`; empty when it does.
std::string ValueRefusal(const MapItem& item, std::uint16_t value) {
    // Bit values arrive here already as 0 or 1, so ResetOnly takes exactly 0 and SetOnly exactly
    // 1; for a word, 1 is compared as the whole register value.
    switch (item.Rule) {
    case WriteRule::ReadOnly: return "it is read only";
    case WriteRule::AnyValue: return "";
    case WriteRule::ResetOnly: return value == 0 ? "" : "it can only be reset (0)";
    case WriteRule::SetOnly: return value == 1 ? "" : "it takes only 1 (the error reset)";
    }
    // Reached only for a Rule holding none of the enumerated values.
    return "no rule allows it";
}

// Returns the exception so each check can refuse in one `return Refuse(...)` statement.
int Refuse(int exception, std::string text, std::string& reason) {
    reason = std::move(text);
    return exception;
}

// The MBAP header: transaction identifier, protocol identifier, length (of the unit identifier and
// the PDU), unit identifier.
constexpr int kProtocolOffset = 2;
// The length field counts the unit identifier and the PDU, so anything below 2 cannot hold a
// function code.
constexpr int kLengthOffset = 4;
constexpr int kHeaderLength = 7;
constexpr int kShortestLengthField = 2; // a unit identifier and a function code
// A function code with the high bit set is a server's exception reply, not a request.
constexpr std::uint8_t kExceptionBit = 0x80;

// Breaks tests a frame; Why builds the reason text only for the rule that broke, so a served frame
// formats no strings.
struct FrameRule {
    FrameVerdict Verdict;
    bool (*Breaks)(const std::uint8_t* adu);
    std::string (*Why)(const std::uint8_t* adu);
};

// In the order checked: the first rule a frame breaks decides.
const FrameRule kFrameRules[] = {
    {FrameVerdict::DropConnection, [](const std::uint8_t* adu) { return Word(adu + kProtocolOffset) != 0; },
     [](const std::uint8_t* adu) {
         return "protocol identifier " + std::to_string(Word(adu + kProtocolOffset)) + " is not Modbus (0)";
     }},
    {FrameVerdict::DropConnection,
     [](const std::uint8_t* adu) { return Word(adu + kLengthOffset) < kShortestLengthField; },
     [](const std::uint8_t* adu) {
         return "length field " + std::to_string(Word(adu + kLengthOffset)) +
                " cannot hold a unit identifier and a function code";
     }},
    {FrameVerdict::DropRequest, [](const std::uint8_t* adu) { return (adu[kHeaderLength] & kExceptionBit) != 0; },
     [](const std::uint8_t* adu) {
         return "function " + Hex(adu[kHeaderLength], 2) + " is an exception code, not a request";
     }},
};

} // namespace

// A frame must be longer than the 7-byte header so that byte 7, the function code, exists; the
// rules read only bytes 2 to 5 and 7, so this one guard covers them all. A 7-byte frame closes the
// connection.
FrameVerdict CheckFrame(const std::uint8_t* adu, int length, std::string& reason) {
    if (length <= kHeaderLength) {
        reason = "a frame of " + std::to_string(length) + " bytes holds no function code";
        return FrameVerdict::DropConnection;
    }
    // The first broken rule wins: a frame with protocol identifier 1 and function 0x83 closes the
    // connection rather than being silently dropped.
    for (const FrameRule& rule : kFrameRules) {
        if (rule.Breaks(adu)) {
            reason = rule.Why(adu);
            return rule.Verdict;
        }
    }
    return FrameVerdict::Serve;
}

int DecodeRequest(const std::uint8_t* pdu, int length, const RequestRoute& route, DecodedRequest& request,
                  std::string& reason) {
    const FunctionRow* row = nullptr;
    for (const FunctionRow& candidate : kFunctions) {
        // The length test keeps pdu[0] unread for an empty PDU; row then stays null and the
        // refusal text names the empty request.
        if (length >= 1 && candidate.Function == pdu[0]) row = &candidate;
    }
    if (row == nullptr) {
        return Refuse(MODBUS_EXCEPTION_ILLEGAL_FUNCTION,
                      length < 1 ? "an empty request" : "function " + Hex(pdu[0], 2) + " is not served", reason);
    }
    // Named only in a refusal: every request passes here.
    const auto function = [&] { return "function " + Hex(static_cast<unsigned>(row->Function), 2); };
    // Five bytes hold the function, address and quantity or value; a 3-byte read request gets 01
    // here, not 03.
    if (length < kShortestPdu) {
        return Refuse(MODBUS_EXCEPTION_ILLEGAL_FUNCTION,
                      function() + ": " + std::to_string(length) + " bytes are too few for its fields", reason);
    }
    // Checked before the unit: a write to an unserved unit on a read-only gateway gets 01, not 0A.
    if (row->Write && route.ReadOnly) {
        return Refuse(MODBUS_EXCEPTION_ILLEGAL_FUNCTION, function() + ": writes are refused (--read-only)", reason);
    }
    if (!route.UnitServed) {
        return Refuse(MODBUS_EXCEPTION_GATEWAY_PATH, "no line serves the unit identifier", reason);
    }

    // The vectors keep their storage from the connection's last request: a poll that asks for the same
    // range again allocates nothing.
    request.Values.clear();
    // The fields are filled before the remaining checks, so a refused request is left partly
    // filled and must not be used.
    request.Function = row->Function;
    request.Write = row->Write;
    request.Table = row->Table;
    request.Address = Word(pdu + 1);
    const std::uint16_t field = Word(pdu + 3);
    switch (row->Shape) {
    case Form::Range: request.Quantity = field; break;
    case Form::Single:
        request.Quantity = 1;
        // For example, a 0x05 request carrying 0x0001 is refused with 03.
        if (row->Bits && field != kCoilOn && field != kCoilOff) {
            return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE,
                          function() + ": coil value " + Hex(field, 4) + " is neither " + Hex(kCoilOn, 4) +
                              " (on) nor " + Hex(kCoilOff, 4) + " (off)",
                          reason);
        }
        request.Values.push_back(row->Bits ? (field == kCoilOn ? 1 : 0) : field);
        break;
    case Form::Multiple: request.Quantity = field; break;
    }
    // A Range or Multiple quantity of 0, or above the row's libmodbus limit, is refused with 03.
    if (request.Quantity < 1 || request.Quantity > row->MaxQuantity) {
        return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE,
                      function() + ": quantity " + std::to_string(request.Quantity) + " is outside 1 to " +
                          std::to_string(row->MaxQuantity),
                      reason);
    }
    if (row->Shape == Form::Multiple) {
        // Ten coils need (10 + 7) / 8 = 2 bytes; three registers need 6.
        const int expectedBytes = row->Bits ? (request.Quantity + 7) / 8 : request.Quantity * 2;
        // -1 when the PDU ends before the byte count; expectedBytes is at least 1 here, so -1
        // never matches and the request is refused.
        const int byteCount = length > kByteCountOffset ? pdu[kByteCountOffset] : -1;
        if (byteCount != expectedBytes) {
            return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE,
                          function() + ": byte count " + std::to_string(byteCount) + " does not match " +
                              std::to_string(request.Quantity) + " values (" + std::to_string(expectedBytes) +
                              " bytes)",
                          reason);
        }
        // For example, a 0x10 write of 2 registers has byte count 4 and needs 6 + 4 = 10 bytes; an
        // 8-byte PDU stops 2 bytes short.
        if (length < kValuesOffset + byteCount) {
            return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE,
                          function() + ": the request stops " + std::to_string(kValuesOffset + byteCount - length) +
                              " bytes short of its values",
                          reason);
        }
        const std::uint8_t* values = pdu + kValuesOffset;
        for (std::uint16_t i = 0; i < request.Quantity; ++i) {
            // Coils are packed lowest bit first: coil i is bit i % 8 of byte i / 8, so a first
            // byte 0x05 gives 1, 0, 1 for coils 0 to 2.
            request.Values.push_back(row->Bits ? static_cast<std::uint16_t>((values[i / 8] >> (i % 8)) & 1)
                                               : Word(values + 2 * i));
        }
    }

    // FindMapItems stops at the first unmapped address or past 65535, so Address + mapped names
    // the first address refused.
    const std::size_t mapped = FindMapItems(row->Table, request.Address, request.Quantity, request.Items);
    if (mapped < request.Quantity) {
        return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS,
                      function() + ": " + TableName(row->Table) + " " + std::to_string(request.Address + mapped) +
                          " is outside the map",
                      reason);
    }
    // Reads skip this loop, and a null Writable allows every mapped address; each address fits 16
    // bits because FindMapItems already mapped it.
    for (std::uint16_t i = 0; row->Write && route.Writable != nullptr && i < request.Quantity; ++i) {
        const std::uint32_t address = static_cast<std::uint32_t>(request.Address) + i;
        if (!InRanges(*route.Writable, row->Table, static_cast<std::uint16_t>(address))) {
            return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS,
                          function() + ": " + TableName(row->Table) + " " + std::to_string(address) + " (" +
                              DriverAddressText(request.Items[i]) +
                              ") is not writable through this gateway (writable in "
                              "the configuration file)",
                          reason);
        }
    }
    // Values is empty for reads, so only writes reach the value rules; Items holds one entry per
    // value here.
    for (std::size_t i = 0; i < request.Values.size(); ++i) {
        const std::string refusal = ValueRefusal(request.Items[i], request.Values[i]);
        if (!refusal.empty()) {
            return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE,
                          function() + ": " + TableName(row->Table) + " " + std::to_string(request.Address + i) + " (" +
                              DriverAddressText(request.Items[i]) + ") does not take " +
                              std::to_string(request.Values[i]) + ": " + refusal,
                          reason);
        }
    }
    // 0 means no exception: `request` is complete.
    return 0;
}

} // namespace gateway
