// Device names on Linux for dyx_host: the driver's names for devices and the --help words on them.
#include "DeviceNames.h"

#include "PortLine.h"

namespace host {

std::string DevicePath(std::string name) {
    if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
    if (name.size() > 3 && name.size() <= 6 && (name[0] == 'C' || name[0] == 'c') &&
        (name[1] == 'O' || name[1] == 'o') && (name[2] == 'M' || name[2] == 'm') &&
        name.find_first_not_of("0123456789", 3) == std::string::npos && name[3] != '0') {
        return "/dev/ttyS" + std::to_string(std::stoi(name.substr(3)) - 1);
    }
    return !name.empty() && name[0] == '/' ? name : "/dev/" + name;
}

HelpWords PlatformHelp() {
    return {"a path such as /dev/ttyS0 or /dev/ttyUSB0, or a\n"
            "                             name under /dev (COM1 is /dev/ttyS0, as for the driver)\n",
            "the one built with\n"
            "                             this program, else DYXWNKV.so beside it)\n"};
}

} // namespace host
