// Entry point of dyx_host, the command-line host that drives the KV serial driver through DyxMain.
#include <iostream>
#include <string>
#include <vector>

#include "HostCommands.h"
#include "HostOptions.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (host::AsksForVersion(arguments)) {
        std::cout << host::HostVersion();
        return 0;
    }
    return host::RunHost(arguments, std::cout, std::cerr);
}
