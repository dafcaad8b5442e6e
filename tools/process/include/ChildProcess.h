// Child processes for the tests and the benchmarks (library dyx_process, Linux only): starting a program
// or a function in a child, reading its output line by line with a bound, stopping it by the process id
// started here, never by name.
#ifndef DYX_PROCESS_CHILD_PROCESS_H
#define DYX_PROCESS_CHILD_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace process {

// Generous bounds that only a broken program reaches; passing runs take milliseconds.
constexpr std::chrono::milliseconds kStartLimit{10000};
constexpr std::chrono::milliseconds kRunLimit{60000};

// Where a child's standard error goes: to a pipe this side reads (ErrorOutput, WaitForError), or to
// this process's own standard error.
enum class ErrorStream { Collected, Inherited };

struct ProgramResult {
    bool Exited = false; // false: it was killed at the limit or by a signal
    int ExitStatus = -1;
    std::string Out;
    std::string Err;
};

// Runs `command` (program path first) to its end, collecting both outputs. A program still running
// at `limit` is killed by its pid and reported as not exited.
ProgramResult RunProgram(const std::vector<std::string>& command, std::chrono::milliseconds limit = kRunLimit);

// A running child whose standard output is read line by line; its standard input is /dev/null.
class ChildProcess {
public:
    // Starts `command`: a program's path, or a bare name looked up on the PATH, then its arguments.
    // Throws std::runtime_error when no pipe can be made or the program cannot be started.
    explicit ChildProcess(const std::vector<std::string>& command, ErrorStream errors = ErrorStream::Collected);
    // Runs `body` in a forked child, which ends with status 0 when `body` returns. `body` writes with
    // write(2): the stdio buffers the child inherited are never flushed. Throws std::runtime_error when
    // no pipe or no child can be made.
    explicit ChildProcess(const std::function<void()>& body, ErrorStream errors = ErrorStream::Collected);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Stop().
    ~ChildProcess();

    pid_t Pid() const { return ProcessId; }

    // The next line of standard output without its LF, or nothing if none came within `limit` or the
    // child closed its output first.
    std::optional<std::string> ReadLine(std::chrono::milliseconds limit = kStartLimit);

    // Sends `signalNumber` to the child and waits for it to end, at most `limit`. The value is the
    // raw wait status; nothing when the child did not end in time or had ended before.
    std::optional<int> StopWith(int signalNumber, std::chrono::milliseconds limit = kStartLimit);

    // Stops a child that is still running: SIGTERM, then SIGKILL if it has not ended within
    // kStartLimit. Nothing once it has ended.
    void Stop();

    // Waits for the child to end on its own, at most `limit`. The value is the raw wait status.
    std::optional<int> WaitForExit(std::chrono::milliseconds limit = kStartLimit);

    // Resource use of the ended child (valid after StopWith or WaitForExit returned a status).
    const rusage& Usage() const { return EndUsage; }

    // Waits until standard error contains `text`, at most `limit`; false if it did not come (always
    // false when standard error is inherited).
    bool WaitForError(const std::string& text, std::chrono::milliseconds limit = kStartLimit);

    // Everything read so far from standard output and standard error (empty when inherited).
    const std::string& OutputSoFar() const { return Out; }
    std::string ErrorOutput();

private:
    void Drain(int timeoutMs);

    pid_t ProcessId = -1;
    int OutFd = -1;
    int ErrFd = -1;
    int ProcessFd = -1;
    bool Ended = false;
    rusage EndUsage{};
    std::string Out;
    std::size_t OutRead = 0;
    std::string Err;
};

// True when the raw wait status `waitStatus` is an exit with `exitStatus`.
bool ExitedWith(int waitStatus, int exitStatus);

// The rest of `line` after `prefix`; empty when `line` does not start with it.
std::string TextAfter(const std::string& line, const std::string& prefix);

} // namespace process

#endif
