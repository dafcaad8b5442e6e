// The simulator's pseudo-terminal pair: the master side it serves on, the slave device a host opens.
#ifndef KV_SIMULATOR_PSEUDO_TERMINAL_H
#define KV_SIMULATOR_PSEUDO_TERMINAL_H

#include <string>

namespace simulator {

class PseudoTerminal {
public:
    PseudoTerminal() = default;
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    ~PseudoTerminal();

    // Opens a pair (a new one after Close) with both sides in raw mode and the master non-blocking. The simulator keeps
    // a descriptor of the slave open for its whole life, so a host may close and reopen the device any number of times
    // without the master seeing a hang-up. Returns false with `error` set.
    bool Open(std::string& error);

    int MasterFd() const { return Master; }
    const std::string& DevicePath() const { return Device; }

    // Bytes sent by the simulator that the host has not read yet.
    int PendingForHost() const;

    // Holds or releases the device's output, as flow control does on a real line: while held, a host's
    // write to the device takes nothing and blocks (or fails with EAGAIN when non-blocking).
    bool HoldHostOutput(bool hold);

    // Reads and drops everything waiting on the master. Returns the bytes dropped.
    long DropHostDirection();

    // Closes the master side: whoever has the device open sees a hang-up.
    void CloseMaster();

    // Closes both sides: whoever has the device open sees a hang-up, and once they close it too the
    // device is gone. Open makes a new pair afterwards.
    void Close();

private:
    int Master = -1;
    int Slave = -1;
    std::string Device;
};

} // namespace simulator

#endif
