// The fixed map from Modbus tables and addresses to the controller's items, the same on every line:
// which driver address text and data type each Modbus address stands for, and what it may be written.
#ifndef DYX_GATEWAY_MODBUS_MAP_H
#define DYX_GATEWAY_MODBUS_MAP_H

#include <cstdint>
#include <string>
#include <vector>

#include "LineCounters.h"

namespace gateway {

// The four Modbus data tables, numbered as their read function codes.
enum class ModbusTable : std::uint8_t { Coils = 1, DiscreteInputs = 2, HoldingRegisters = 3, InputRegisters = 4 };

// What stands behind a mapped address.
enum class ItemKind : std::uint8_t {
    DriverItem, // read (and maybe written) through DyxMain
    ErrorReset, // a coil: writing 1 makes the controller clear its error code; reads as 0, never polled
    Counter,    // one register of the line's counters, answered by the gateway itself
};

// Which values a write may carry.
enum class WriteRule : std::uint8_t {
    ReadOnly,  // no write function reaches it (input registers, discrete inputs)
    AnyValue,  // a word: 0 to 65535; a bit: 0 or 1
    ResetOnly, // a bit that can only be reset: 1 is exception 03
    SetOnly,   // the error-reset coil: 0 is exception 03
};

// One mapped address. Its driver address text is made only when a transaction needs it
// (DriverAddressText): a request's items are found and copied register by register, the text is not.
struct MapItem {
    ItemKind Kind = ItemKind::DriverItem;
    WriteRule Rule = WriteRule::ReadOnly;
    std::uint32_t DataType = 0;        // 0 word, 6 bit
    std::uint16_t CounterRegister = 0; // a Counter item: its register within the counters block
    std::uint32_t Key = 0;             // unique per table and address
};

// The key of the item at `address` of `table`, unique over the whole map.
constexpr std::uint32_t MapKey(ModbusTable table, std::uint16_t address) {
    return static_cast<std::uint32_t>(table) << 16 | address;
}

// The input register of the controller's error code, which the error-reset coil clears.
constexpr std::uint16_t kErrorCodeRegister = 16010;

// Finds the item at `address` of `table`. False for an address outside the map (exception 02).
bool FindMapItem(ModbusTable table, std::uint16_t address, MapItem& item);

// Finds the items at `count` addresses of `table` from `first` into `items` (resized to `count`), as
// FindMapItem for each, looking the map up again only where a row ends. Returns how many were found
// before the first address outside the map (or past 65535); `count` when all were.
std::size_t FindMapItems(ModbusTable table, std::uint32_t first, std::size_t count, std::vector<MapItem>& items);

// The driver's address text of a DriverItem or ErrorReset item, such as "DM$0100" or "RD$00105";
// empty for a Counter item.
std::string DriverAddressText(const MapItem& item);

// Addresses First to Last (both included) of one Modbus table, such as "holding:100-109".
struct AddressRange {
    ModbusTable Table = ModbusTable::HoldingRegisters;
    std::uint16_t First = 0;
    std::uint16_t Last = 0;
};

// True when one of `ranges` holds `address` of `table`.
bool InRanges(const std::vector<AddressRange>& ranges, ModbusTable table, std::uint16_t address);

} // namespace gateway

#endif
