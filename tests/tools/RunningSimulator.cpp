// The kv_simulator the tools' tests start: the one built with them.
#include "RunningSimulator.h"

namespace toolstest {

std::string SimulatorPath() {
    return KV_SIMULATOR_PATH;
}

} // namespace toolstest
