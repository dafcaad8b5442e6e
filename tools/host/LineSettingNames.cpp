// Tables of parity and stop-bit names for dyx_host.
#include "LineSettingNames.h"

#include <string>

#include "PortLine.h"

namespace host {

const std::array<SettingName, 5> kParityNames = {{
    {0, "none"},
    {1, "odd"},
    {2, "even"},
    {3, "mark"},
    {4, "space"},
}};

const std::array<SettingName, 3> kStopBitsNames = {{
    {0, "1"},
    {1, "1.5"},
    {2, "2"},
}};

} // namespace host

namespace host {

// Only the low byte of each code is looked up. For example, 9600 baud, DataBits 8, ParityCode 2
// and StopBitsCode 1 give "9600 baud, 8 data bits, parity even, 1.5 stop bits". A code outside a
// table prints "?".
std::string LineSummary(const SerialParams& settings) {
    const std::uint16_t stopCode = settings.StopBitsCode & 0xFFU;
    return std::to_string(settings.Baud) + " baud, " + std::to_string(settings.DataBits & 0xFFU) +
           " data bits, parity " + std::string(NameForCode(kParityNames, settings.ParityCode & 0xFFU)) + ", " +
           std::string(NameForCode(kStopBitsNames, stopCode)) + (stopCode == 0 ? " stop bit" : " stop bits");
}

} // namespace host
