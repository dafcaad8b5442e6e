// The fixed Modbus map as one table of ranges; each row turns an offset into a driver address text.
#include "ModbusMap.h"

#include <algorithm>
#include <cstring>

namespace gateway {
namespace {

constexpr std::uint32_t kWordType = 0;
constexpr std::uint32_t kBitType = 6;
constexpr std::uint16_t kRelayBitsPerChannel = 16;

// How a row's offset becomes the digits of the address text.
enum class DigitForm : std::uint8_t {
    Word4,    // four digits: the offset, such as DM$0100, RTR0005, RHR0001
    Bit5,     // five digits: the offset, such as RT$00005, RH$00001
    Relay,    // five digits: channel (offset / 16) and bit (offset % 16), such as RD$00105
    Constant, // the device's one item: four (word) or five (bit) zeros
};

struct MapRow {
    ModbusTable Table;
    std::uint16_t First;
    std::uint16_t Count;
    const char* Device; // the driver's three-character device code
    DigitForm Form;
    ItemKind Kind;
    WriteRule Rule;
};

constexpr MapRow kMapRows[] = {
    // Holding registers: words that can be read and written.
    {ModbusTable::HoldingRegisters, 0, 10000, "DM$", DigitForm::Word4, ItemKind::DriverItem, WriteRule::AnyValue},
    {ModbusTable::HoldingRegisters, 10000, 100, "TM$", DigitForm::Word4, ItemKind::DriverItem, WriteRule::AnyValue},
    {ModbusTable::HoldingRegisters, 11000, 1000, "RTR", DigitForm::Word4, ItemKind::DriverItem, WriteRule::AnyValue},
    {ModbusTable::HoldingRegisters, 12000, 1000, "RTP", DigitForm::Word4, ItemKind::DriverItem, WriteRule::AnyValue},
    {ModbusTable::HoldingRegisters, 13000, 1000, "RCR", DigitForm::Word4, ItemKind::DriverItem, WriteRule::AnyValue},
    {ModbusTable::HoldingRegisters, 14000, 1000, "RCP", DigitForm::Word4, ItemKind::DriverItem, WriteRule::AnyValue},
    {ModbusTable::HoldingRegisters, 15000, 10, "RHR", DigitForm::Word4, ItemKind::DriverItem, WriteRule::AnyValue},
    {ModbusTable::HoldingRegisters, 15030, 10, "RC2", DigitForm::Word4, ItemKind::DriverItem, WriteRule::AnyValue},
    // Input registers: words the driver can only read, and the line's counters.
    {ModbusTable::InputRegisters, 15010, 10, "RHP", DigitForm::Word4, ItemKind::DriverItem, WriteRule::ReadOnly},
    {ModbusTable::InputRegisters, 15020, 10, "RC1", DigitForm::Word4, ItemKind::DriverItem, WriteRule::ReadOnly},
    {ModbusTable::InputRegisters, 16000, 1, "AT0", DigitForm::Constant, ItemKind::DriverItem, WriteRule::ReadOnly},
    {ModbusTable::InputRegisters, 16001, 1, "AT1", DigitForm::Constant, ItemKind::DriverItem, WriteRule::ReadOnly},
    {ModbusTable::InputRegisters, kErrorCodeRegister, 1, "ER$", DigitForm::Constant, ItemKind::DriverItem,
     WriteRule::ReadOnly},
    {ModbusTable::InputRegisters, 16011, 1, "RK$", DigitForm::Constant, ItemKind::DriverItem, WriteRule::ReadOnly},
    {ModbusTable::InputRegisters, kCounterBlockStart, kCounterBlockRegisters, "", DigitForm::Constant,
     ItemKind::Counter, WriteRule::ReadOnly},
    // Coils: bits that can be read and written (set for 1, reset for 0).
    {ModbusTable::Coils, 0, 1000 * kRelayBitsPerChannel, "RD$", DigitForm::Relay, ItemKind::DriverItem,
     WriteRule::AnyValue},
    {ModbusTable::Coils, 16000, 1000, "RT$", DigitForm::Bit5, ItemKind::DriverItem, WriteRule::AnyValue},
    {ModbusTable::Coils, 17000, 1000, "RC$", DigitForm::Bit5, ItemKind::DriverItem, WriteRule::AnyValue},
    {ModbusTable::Coils, 18020, 10, "RCC", DigitForm::Bit5, ItemKind::DriverItem, WriteRule::ResetOnly},
    {ModbusTable::Coils, 18100, 1, "M$$", DigitForm::Constant, ItemKind::DriverItem, WriteRule::AnyValue},
    {ModbusTable::Coils, 18101, 1, "ER$", DigitForm::Constant, ItemKind::ErrorReset, WriteRule::SetOnly},
    // Discrete inputs: bits the driver can only read.
    {ModbusTable::DiscreteInputs, 18010, 10, "RH$", DigitForm::Bit5, ItemKind::DriverItem, WriteRule::ReadOnly},
};

// Writes `value` as `width` decimal digits (leading zeros) at `out`; the value has no more digits.
char* PutDigits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// The driver address text of `offset` in `row`.
std::string AddressText(const MapRow& row, std::uint16_t offset, bool bit) {
    char buffer[16];
    const std::size_t device = std::strlen(row.Device);
    std::memcpy(buffer, row.Device, device);
    char* end = buffer + device;
    switch (row.Form) {
    case DigitForm::Word4: end = PutDigits(end, offset, 4); break;
    case DigitForm::Bit5: end = PutDigits(end, offset, 5); break;
    case DigitForm::Relay:
        end = PutDigits(end, static_cast<unsigned>(offset / kRelayBitsPerChannel), 3);
        end = PutDigits(end, static_cast<unsigned>(offset % kRelayBitsPerChannel), 2);
        break;
    case DigitForm::Constant: end = PutDigits(end, 0, bit ? 5 : 4); break;
    }
    return std::string(buffer, static_cast<std::size_t>(end - buffer));
}

const MapRow* FindRow(ModbusTable table, std::uint16_t address) {
    for (const MapRow& row : kMapRows) {
        if (row.Table == table && address >= row.First && address - row.First < row.Count) return &row;
    }
    return nullptr;
}

bool IsBitTable(ModbusTable table) {
    return table == ModbusTable::Coils || table == ModbusTable::DiscreteInputs;
}

void FillItem(const MapRow& row, std::uint16_t address, MapItem& item) {
    const auto offset = static_cast<std::uint16_t>(address - row.First);
    item.Kind = row.Kind;
    item.Rule = row.Rule;
    item.DataType = IsBitTable(row.Table) ? kBitType : kWordType;
    item.CounterRegister = row.Kind == ItemKind::Counter ? offset : 0;
    item.Key = MapKey(row.Table, address);
}

} // namespace

bool FindMapItem(ModbusTable table, std::uint16_t address, MapItem& item) {
    const MapRow* row = FindRow(table, address);
    if (row == nullptr) return false;
    FillItem(*row, address, item);
    return true;
}

std::size_t FindMapItems(ModbusTable table, std::uint32_t first, std::size_t count, std::vector<MapItem>& items) {
    items.resize(count);
    const MapRow* row = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t address = first + static_cast<std::uint32_t>(i);
        if (address > 0xFFFF) return i;
        if (row == nullptr || address - row->First >= row->Count) {
            row = FindRow(table, static_cast<std::uint16_t>(address));
            if (row == nullptr) return i;
            FillItem(*row, static_cast<std::uint16_t>(address), items[i]);
            continue;
        }
        // The next address of the same row: the item before it, one further on.
        items[i] = items[i - 1];
        ++items[i].Key;
        if (row->Kind == ItemKind::Counter) ++items[i].CounterRegister;
    }
    return count;
}

std::string DriverAddressText(const MapItem& item) {
    const auto table = static_cast<ModbusTable>(item.Key >> 16);
    const auto address = static_cast<std::uint16_t>(item.Key & 0xFFFF);
    const MapRow* row = FindRow(table, address);
    if (row == nullptr || row->Kind == ItemKind::Counter) return std::string();
    return AddressText(*row, static_cast<std::uint16_t>(address - row->First), IsBitTable(table));
}

bool InRanges(const std::vector<AddressRange>& ranges, ModbusTable table, std::uint16_t address) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const AddressRange& range) {
        return range.Table == table && range.First <= address && address <= range.Last;
    });
}

} // namespace gateway
