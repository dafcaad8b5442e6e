// Benchmark support: a child process that announces itself with a first line of output (its ready
// line), such as the simulator's "READY /dev/pts/N", waited for with a bound and stopped by the
// process id started here. Linux only, like the benchmarks.
#ifndef DYX_BENCH_READY_PROCESS_H
#define DYX_BENCH_READY_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Far more than a start takes; only a broken program reaches it.
constexpr std::chrono::milliseconds kReadyLimit{10000};

class ReadyProcess {
public:
    // Runs `command` (the program's path first) with its standard output on a pipe and reads the
    // first line, waiting at most `limit`. Standard error stays the benchmark's.
    explicit ReadyProcess(const std::vector<std::string>& command, std::chrono::milliseconds limit = kReadyLimit);
    // The same for `body`, run in a forked child whose standard output is the pipe; the child ends
    // when `body` returns.
    explicit ReadyProcess(const std::function<void()>& body, std::chrono::milliseconds limit = kReadyLimit);
    ReadyProcess(const ReadyProcess&) = delete;
    ReadyProcess& operator=(const ReadyProcess&) = delete;
    // Stop().
    ~ReadyProcess();

    // The first line without its LF; empty when none came: the child ended first or was too slow.
    const std::string& ReadyLine() const { return Line; }
    // The rest of the ready line after `prefix`; empty when the line does not start with it.
    std::string After(const std::string& prefix) const;

    // Sends SIGTERM to the child started here and waits for it to end; nothing once it has ended.
    // Output after the ready line is not read: the pipe is closed once the line has come.
    void Stop();

private:
    void ReadFirstLine(int outputFd, std::chrono::milliseconds limit);

    pid_t Pid = -1;
    std::string Line;
};

// kv_simulator started with `arguments`, ready once it has named its device.
class RunningSimulator : public ReadyProcess {
public:
    RunningSimulator(const std::string& simulatorPath, const std::vector<std::string>& arguments);
    // The device from the ready line "READY /dev/pts/N"; empty when the simulator did not get ready.
    std::string DevicePath() const { return After("READY "); }
};

} // namespace bench

#endif
