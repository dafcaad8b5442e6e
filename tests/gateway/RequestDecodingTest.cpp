// The gateway's request decoding, one request PDU a row: the exception it gets and why, or what a
// line is asked for.
#include <gtest/gtest.h>
#include <modbus.h>

#include <fstream>
#include <sstream>

#include "LineCounters.h"
#include "RequestDecoding.h"

namespace gateway {
namespace {

constexpr bool kReadOnly = true;
constexpr bool kNoLine = false;

struct DecodeCase {
    std::vector<std::uint8_t> Pdu;
    int Exception;          // 0: accepted
    const char* Reason;     // a part of the reason, for a refusal
    std::uint16_t Quantity; // accepted: items asked for
    std::vector<std::uint16_t> Values = {};
    bool ReadOnly = false;
    bool UnitServed = true;
    const std::vector<AddressRange>* Writable = nullptr;
};

constexpr int kFunction = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
constexpr int kAddress = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
constexpr int kValue = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
constexpr int kPath = MODBUS_EXCEPTION_GATEWAY_PATH;

// writable = ["holding:100-109", "coil:21"]
const std::vector<AddressRange> kWritable = {
    {ModbusTable::HoldingRegisters, 100, 109},
    {ModbusTable::Coils, 21, 21},
};
const std::vector<AddressRange> kNothingWritable = {};

const DecodeCase kDecodeCases[] = {
    // Reads: every table, the largest quantities and one beyond, the map's edges.
    {{0x03, 0x00, 0x64, 0x00, 0x0A}, 0, nullptr, 10},
    {{0x03, 0x00, 0x00, 0x00, 125}, 0, nullptr, 125},
    {{0x03, 0x00, 0x00, 0x00, 126}, kValue, "quantity 126 is outside 1 to 125", 0},
    {{0x03, 0x00, 0x00, 0x00, 0x00}, kValue, "quantity 0 is outside 1 to 125", 0},
    {{0x01, 0x00, 0x15, 0x07, 0xD0}, 0, nullptr, 2000},
    {{0x01, 0x00, 0x15, 0x07, 0xD1}, kValue, "outside 1 to 2000", 0},
    {{0x02, 0x46, 0x5A, 0x00, 0x0A}, 0, nullptr, 10}, // 18010 to 18019
    {{0x02, 0x00, 0x00, 0x00, 0x01}, kAddress, "discrete input 0 is outside the map", 0},
    {{0x04, 0x75, 0x30, 0x00, kCounterBlockRegisters}, 0, nullptr, kCounterBlockRegisters},
    {{0x04, 0x75, 0x30, 0x00, kCounterBlockRegisters + 1}, kAddress, "is outside the map", 0},
    {{0x04, 0x00, 0x00, 0x00, 0x01}, kAddress, "input register 0 is outside the map", 0},
    {{0x01, 0x4A, 0x38, 0x00, 0x01}, kAddress, "coil 19000 is outside the map", 0},
    {{0x03, 0x27, 0x74, 0x00, 0x01}, kAddress, "holding register 10100 is outside the map", 0},
    {{0x03, 0x27, 0x6A, 0x00, 0x14}, kAddress, "holding register 10100 is outside the map", 0}, // past TM99
    {{0x03, 0x27, 0x0F, 0x00, 0x02}, 0, nullptr, 2},                                            // DM9999, TM00
    {{0x03, 0xFF, 0xFF, 0x00, 0x02}, kAddress, "holding register 65535 is outside", 0},
    // Functions not served, and frames too short for their fields.
    {{0x2B, 0x0E, 0x01, 0x00}, kFunction, "function 0x2B is not served", 0},
    {{0x07}, kFunction, "function 0x07 is not served", 0},
    {{}, kFunction, "an empty request", 0},
    {{0x03, 0x00, 0x00, 0x00}, kFunction, "4 bytes are too few", 0},
    // Single writes: coil values, rules of the items, addresses outside the holding registers.
    {{0x05, 0x00, 0x15, 0xFF, 0x00}, 0, nullptr, 1, {1}},
    {{0x05, 0x00, 0x15, 0x00, 0x00}, 0, nullptr, 1, {0}},
    {{0x05, 0x00, 0x15, 0x12, 0x34}, kValue, "coil value 0x1234 is neither 0xFF00 (on) nor 0x0000", 0},
    {{0x05, 0xFF, 0xFF, 0x12, 0x34}, kValue, "coil value 0x1234", 0}, // the value is checked first
    {{0x05, 0x46, 0x68, 0xFF, 0x00}, kValue, "coil 18024 (RCC00004) does not take 1: it can only be reset", 0},
    {{0x05, 0x46, 0x68, 0x00, 0x00}, 0, nullptr, 1, {0}},
    {{0x05, 0x46, 0xB5, 0x00, 0x00}, kValue, "coil 18101 (ER$00000) does not take 0: it takes only 1", 0},
    {{0x05, 0x46, 0xB5, 0xFF, 0x00}, 0, nullptr, 1, {1}},
    {{0x06, 0x00, 0x01, 0x12, 0x34}, 0, nullptr, 1, {0x1234}},
    {{0x06, 0x3A, 0xA5, 0x00, 0x01}, kAddress, "holding register 15013 is outside the map", 0}, // an input register
    // Multiple writes: values unpacked, byte counts, quantities, frames cut short.
    {{0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02}, 0, nullptr, 2, {1, 2}},
    {{0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x01}, kValue, "stops 2 bytes short", 0},
    {{0x10, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x01, 0x00}, kValue, "byte count 3 does not match 2 values (4", 0},
    {{0x10, 0x00, 0x00, 0x00, 0x02}, kValue, "byte count -1 does not match", 0},
    {{0x10, 0x00, 0x00, 0x00, 124, 248}, kValue, "quantity 124 is outside 1 to 123", 0},
    {{0x10, 0x00, 0x00, 0x00, 0x00, 0x00}, kValue, "quantity 0 is outside", 0},
    {{0x10, 0x27, 0x73, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02}, kAddress, "holding register 10100", 0},
    {{0x0F, 0x00, 0x10, 0x00, 0x0A, 0x02, 0xFF, 0x02}, 0, nullptr, 10, {1, 1, 1, 1, 1, 1, 1, 1, 0, 1}},
    {{0x0F, 0x00, 0x10, 0x00, 0x0A, 0x01, 0xFF}, kValue, "byte count 1 does not match 10 values (2 bytes)", 0},
    {{0x0F, 0x00, 0x10, 0x07, 0xB1, 0xF7}, kValue, "quantity 1969 is outside 1 to 1968", 0},
    {{0x0F, 0x46, 0x64, 0x00, 0x02, 0x01, 0x02}, kValue, "coil 18021 (RCC00001) does not take 1", 0},
    // A read-only gateway refuses writes before anything else, and still reads; a unit without a
    // line is refused after that, before the fields are looked at.
    {{0x06, 0x00, 0x00, 0x00, 0x01}, kFunction, "writes are refused (--read-only)", 0, {}, kReadOnly},
    {{0x05, 0x00, 0x15, 0x12, 0x34}, kFunction, "--read-only", 0, {}, kReadOnly},
    {{0x0F, 0x00, 0x00, 0x00, 0x00, 0x00}, kFunction, "--read-only", 0, {}, kReadOnly},
    {{0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01}, kFunction, "--read-only", 0, {}, kReadOnly},
    {{0x03, 0x00, 0x00, 0x00, 0x01}, 0, nullptr, 1, {}, kReadOnly},
    {{0x03, 0x00, 0x00, 0x00, 0x00}, kPath, "no line serves the unit identifier", 0, {}, false, kNoLine},
    {{0x06, 0x00, 0x00, 0x00, 0x01}, kFunction, "--read-only", 0, {}, kReadOnly, kNoLine},
    {{0x2B, 0x0E, 0x01, 0x00}, kFunction, "not served", 0, {}, false, kNoLine},
    // Writes only inside the writable ranges, every one of a multiple write; reads of everything.
    {{0x06, 0x00, 0x64, 0x00, 0x01}, 0, nullptr, 1, {1}, false, true, &kWritable},
    {{0x06, 0x00, 0x6D, 0x00, 0x01}, 0, nullptr, 1, {1}, false, true, &kWritable},
    {{0x06, 0x00, 0x6E, 0x00, 0x01}, kAddress, "holding register 110 (", 0, {}, false, true, &kWritable},
    {{0x06, 0x00, 0x63, 0x00, 0x01}, kAddress, "99 (DM$0099) is not writable through", 0, {}, false, true, &kWritable},
    {{0x10, 0x00, 0x6C, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02}, 0, nullptr, 2, {1, 2}, false, true, &kWritable},
    {{0x10, 0x00, 0x6C, 0x00, 0x03, 0x06, 0, 1, 0, 2, 0, 3}, kAddress, "110", 0, {}, false, true, &kWritable},
    {{0x05, 0x00, 0x15, 0xFF, 0x00}, 0, nullptr, 1, {1}, false, true, &kWritable},
    {{0x05, 0x00, 0x16, 0xFF, 0x00}, kAddress, "coil 22 (", 0, {}, false, true, &kWritable},
    {{0x0F, 0x00, 0x15, 0x00, 0x02, 0x01, 0x03}, kAddress, "coil 22", 0, {}, false, true, &kWritable},
    {{0x06, 0x27, 0x74, 0x00, 0x01}, kAddress, "is outside the map", 0, {}, false, true, &kWritable},
    {{0x06, 0x00, 0x64, 0x00, 0x01}, kAddress, "not writable", 0, {}, false, true, &kNothingWritable},
    {{0x03, 0x00, 0xC8, 0x00, 0x0A}, 0, nullptr, 10, {}, false, true, &kNothingWritable},
    {{0x01, 0x00, 0x00, 0x00, 0x20}, 0, nullptr, 32, {}, false, true, &kWritable},
};

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char byte[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, "%02X ", b);
        text += byte;
    }
    return text;
}

TEST(RequestDecodingTest, EveryRequestGetsItsExceptionAndReasonOrItsItemsAndValues) {
    // One request record for every row, as a connection keeps one for all its requests: nothing of an
    // earlier request may show in a later one.
    DecodedRequest request;
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(Hex(c.Pdu) + (c.ReadOnly ? "(read-only) " : "") + (c.UnitServed ? "" : "(no line)") +
                     (c.Writable != nullptr ? "(writable ranges)" : ""));
        std::string reason;
        const int exception = DecodeRequest(c.Pdu.data(), static_cast<int>(c.Pdu.size()),
                                            RequestRoute{c.ReadOnly, c.UnitServed, c.Writable}, request, reason);
        EXPECT_EQ(exception, c.Exception) << reason;
        if (c.Exception != 0) {
            EXPECT_NE(reason.find(c.Reason), std::string::npos) << reason;
            continue;
        }
        EXPECT_EQ(request.Function, c.Pdu[0]);
        EXPECT_EQ(request.Write, c.Pdu[0] >= 0x05);
        EXPECT_EQ(request.Address, c.Pdu[1] << 8 | c.Pdu[2]);
        EXPECT_EQ(request.Quantity, c.Quantity);
        ASSERT_EQ(request.Items.size(), c.Quantity);
        EXPECT_EQ(request.Values, c.Values);
        // Every item is the map's own for its table and address.
        const ModbusTable table = request.Table;
        for (std::uint16_t i = 0; i < c.Quantity; ++i) {
            MapItem expected;
            ASSERT_TRUE(FindMapItem(table, static_cast<std::uint16_t>(request.Address + i), expected));
            EXPECT_EQ(request.Items[i].Key, expected.Key);
        }
    }
}

TEST(RequestDecodingTest, EachFunctionAddressesItsOwnTable) {
    // One item of each function, value 0, at an address; the fields after it as the function has them.
    const std::pair<std::uint8_t, std::vector<std::uint8_t>> functions[] = {
        {0x01, {0x00, 0x01}},
        {0x02, {0x00, 0x01}},
        {0x03, {0x00, 0x01}},
        {0x04, {0x00, 0x01}},
        {0x05, {0x00, 0x00}},
        {0x06, {0x00, 0x00}},
        {0x0F, {0x00, 0x01, 0x01, 0x00}},
        {0x10, {0x00, 0x01, 0x02, 0x00, 0x00}},
    };
    const ModbusTable tables[] = {ModbusTable::Coils, ModbusTable::DiscreteInputs, ModbusTable::HoldingRegisters,
                                  ModbusTable::InputRegisters};
    // 15003: a holding register and a coil; 18013: a discrete input; 16000: an input register and a coil.
    for (const std::uint16_t address : {15003, 18013, 16000}) {
        for (const auto& [function, rest] : functions) {
            SCOPED_TRACE(std::to_string(function) + " at " + std::to_string(address));
            std::vector<std::uint8_t> pdu{function, static_cast<std::uint8_t>(address >> 8),
                                          static_cast<std::uint8_t>(address)};
            pdu.insert(pdu.end(), rest.begin(), rest.end());
            DecodedRequest request;
            std::string reason;
            const int exception =
                DecodeRequest(pdu.data(), static_cast<int>(pdu.size()), RequestRoute{}, request, reason);
            const bool write = function >= 0x05;
            const ModbusTable table =
                write ? (function == 0x05 || function == 0x0F ? ModbusTable::Coils : ModbusTable::HoldingRegisters)
                      : tables[function - 1];
            MapItem item;
            const bool mapped = FindMapItem(table, address, item);
            EXPECT_EQ(exception, mapped ? 0 : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS) << reason;
            if (mapped) {
                EXPECT_EQ(request.Table, table);
                EXPECT_EQ(DriverAddressText(request.Items[0]), DriverAddressText(item));
            }
        }
    }
}

std::string SourceFile(const std::string& path) {
    std::ifstream file(DYX_SOURCE_DIR "/" + path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Every counter in tools/README.md's table, by name at its two registers, and the whole block in the
// map of README.md.
TEST(LineCountersTest, ReadmesListEveryCounterByNameAtItsRegisters) {
    const std::string tools = SourceFile("tools/README.md");
    for (const CounterName& row : kCounterNames) {
        SCOPED_TRACE(row.Name);
        const unsigned first = kCounterBlockStart + 2 * CounterSlot(row.Which);
        const std::string line =
            "| " + std::to_string(first) + "–" + std::to_string(first + 1) + " | " + row.Name + " |";
        EXPECT_NE(tools.find(line), std::string::npos) << line;
    }
    const std::string block = "| input registers | " + std::to_string(kCounterBlockStart) + "–" +
                              std::to_string(kCounterBlockStart + kCounterBlockRegisters - 1) + " |";
    EXPECT_NE(SourceFile("README.md").find(block), std::string::npos) << block;
}

} // namespace
} // namespace gateway
