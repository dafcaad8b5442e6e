// kv_simulator as a child process of a test or a benchmark (library dyx_process): started with its
// arguments and ready once its ready line has named its device.
#ifndef DYX_PROCESS_SIMULATOR_PROCESS_H
#define DYX_PROCESS_SIMULATOR_PROCESS_H

#include <string>
#include <vector>

#include "ChildProcess.h"

namespace process {

class SimulatorProcess {
public:
    // Starts the simulator at `simulatorPath` with `arguments` and reads its first line, at most
    // kStartLimit. Throws std::runtime_error when it cannot be started at all.
    SimulatorProcess(const std::string& simulatorPath, const std::vector<std::string>& arguments,
                     ErrorStream errors = ErrorStream::Collected);

    // True when the ready line "READY <device>" came.
    bool Ready() const { return !Device.empty(); }
    // The device the ready line named, such as /dev/pts/3; empty when the simulator did not get ready.
    const std::string& DevicePath() const { return Device; }
    // The first line the simulator printed; empty when none came.
    const std::string& ReadyLine() const { return Line; }
    ChildProcess& Process() { return Child; }
    // Stops the simulator (ChildProcess::Stop).
    void Stop() { Child.Stop(); }

private:
    ChildProcess Child;
    std::string Line;
    std::string Device;
};

} // namespace process

#endif
