// Starts kv_simulator and waits for its ready line, never for a fixed time.
#include "SimulatorProcess.h"

namespace process {
namespace {

constexpr char kReadyPrefix[] = "READY ";

std::vector<std::string> WithProgram(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> command{program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

} // namespace

SimulatorProcess::SimulatorProcess(const std::string& simulatorPath, const std::vector<std::string>& arguments,
                                   ErrorStream errors)
    : Child(WithProgram(simulatorPath, arguments), errors) {
    Line = Child.ReadLine().value_or("");
    Device = TextAfter(Line, kReadyPrefix);
}

} // namespace process
