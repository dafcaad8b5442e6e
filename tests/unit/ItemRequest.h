// A code-5 or code-7 request with its parameter block and a host value record with guard bytes.
#ifndef DYX_ITEM_REQUEST_H
#define DYX_ITEM_REQUEST_H

#include <cstring>
#include <string>

#include "DyxDriver.h"

struct ItemRequest {
    ItemRequest(ChannelState& state, std::uint32_t functionCode, const std::string& address, std::uint32_t dataType,
                std::uint16_t value)
        : Text(address) {
        std::memset(&Params, 0, sizeof Params);
        std::memset(Host, 0xA5, sizeof Host);
        Params.AddressText = Text.c_str();
        Params.DataType = dataType;
        Params.Item = reinterpret_cast<ItemValue*>(Host + kGuard);
        Params.Item->Value = value;
        Request = {&state, functionCode, {0, 0}, &Params};
    }

    std::uint16_t Value() const { return Params.Item->Value; }

    // True when every byte of the host's record but Value still holds its pattern.
    bool GuardsIntact() const {
        for (std::size_t i = 0; i < sizeof Host; ++i) {
            if ((i == kGuard + 2 || i == kGuard + 3)) continue;
            if (Host[i] != 0xA5) return false;
        }
        return true;
    }

    static constexpr std::size_t kGuard = 8;
    std::string Text;
    ItemParams Params;
    alignas(4) unsigned char Host[kGuard + 4 + kGuard];
    DriverRequest Request;
};

#endif
