// Starting the benchmarks' child processes and waiting for their ready line, never for a fixed time.
#include "ReadyProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Forks a child with its standard output on a new pipe; returns the child's id (0 in the child) and
// the reading end in `outputFd`, or -1 when neither pipe nor fork could be made.
pid_t ForkWithOutputPipe(int& outputFd) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        return 0;
    }
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return -1;
    }
    outputFd = pipeFds[0];
    return pid;
}

std::vector<std::string> WithProgram(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> command{program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

} // namespace

ReadyProcess::ReadyProcess(const std::vector<std::string>& command, std::chrono::milliseconds limit) {
    // The argument vector is built before the fork, so that the child only calls execv.
    std::vector<char*> argv;
    for (const std::string& part : command) {
        argv.push_back(const_cast<char*>(part.c_str()));
    }
    argv.push_back(nullptr);
    int outputFd = -1;
    Pid = ForkWithOutputPipe(outputFd);
    if (Pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    ReadFirstLine(outputFd, limit);
}

ReadyProcess::ReadyProcess(const std::function<void()>& body, std::chrono::milliseconds limit) {
    int outputFd = -1;
    Pid = ForkWithOutputPipe(outputFd);
    if (Pid == 0) {
        body();
        _exit(0);
    }
    ReadFirstLine(outputFd, limit);
}

ReadyProcess::~ReadyProcess() {
    Stop();
}

void ReadyProcess::ReadFirstLine(int outputFd, std::chrono::milliseconds limit) {
    if (Pid < 0) {
        return;
    }
    const Clock::time_point deadline = Clock::now() + limit;
    std::string text;
    for (;;) {
        const auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd output{outputFd, POLLIN, 0};
        if (leftMs <= 0 || poll(&output, 1, static_cast<int>(leftMs)) <= 0) {
            break;
        }
        char chunk[256];
        const ssize_t count = read(outputFd, chunk, sizeof chunk);
        if (count <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(count));
        const std::size_t end = text.find('\n');
        if (end != std::string::npos) {
            Line = text.substr(0, end);
            break;
        }
    }
    close(outputFd);
}

std::string ReadyProcess::After(const std::string& prefix) const {
    return Line.rfind(prefix, 0) == 0 ? Line.substr(prefix.size()) : std::string();
}

void ReadyProcess::Stop() {
    if (Pid <= 0) {
        return;
    }
    // A child that does not end on SIGTERM within the bound is killed, so that a benchmark never hangs
    // here; the process descriptor wakes the poll when the child ends.
    const int processFd = static_cast<int>(syscall(SYS_pidfd_open, Pid, 0));
    kill(Pid, SIGTERM);
    pollfd ended{processFd, POLLIN, 0};
    if (processFd >= 0 && poll(&ended, 1, static_cast<int>(kReadyLimit.count())) <= 0) {
        kill(Pid, SIGKILL);
    }
    if (processFd >= 0) {
        close(processFd);
    }
    waitpid(Pid, nullptr, 0);
    Pid = -1;
}

RunningSimulator::RunningSimulator(const std::string& simulatorPath, const std::vector<std::string>& arguments)
    : ReadyProcess(WithProgram(simulatorPath, arguments)) {}

} // namespace bench
