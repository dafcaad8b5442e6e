// Test support: a kv_simulator started for one test, ready once its ready line has been read, and the
// child-process names of dyx_process as the tools' tests use them.
#ifndef DYX_TOOLS_TESTS_RUNNING_SIMULATOR_H
#define DYX_TOOLS_TESTS_RUNNING_SIMULATOR_H

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SimulatorProcess.h"

namespace toolstest {

using process::ChildProcess;
using process::ExitedWith;
using process::kRunLimit;
using process::kStartLimit;
using process::ProgramResult;
using process::RunProgram;

// The path of the kv_simulator these tests were built with.
std::string SimulatorPath();

class RunningSimulator : public process::SimulatorProcess {
public:
    // Starts the simulator built with these tests with `arguments` and reads its ready line.
    explicit RunningSimulator(const std::vector<std::string>& arguments)
        : SimulatorProcess(SimulatorPath(), arguments) {}
};

} // namespace toolstest

#endif
