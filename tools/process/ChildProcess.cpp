// Child processes for the tests and the benchmarks: programs started with posix_spawnp (a bare name is
// looked up on the PATH), functions in a forked child, both watched with poll.
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace process {
namespace {

using Clock = std::chrono::steady_clock;

// The pipes a child writes to: standard output always, standard error when it is collected. The
// ends are made close-on-exec, so that no other child started later keeps them open.
struct OutputPipes {
    int Out[2] = {-1, -1};
    int Err[2] = {-1, -1};

    explicit OutputPipes(ErrorStream errors) {
        if (pipe2(Out, O_CLOEXEC) != 0 || (errors == ErrorStream::Collected && pipe2(Err, O_CLOEXEC) != 0)) {
            CloseAll();
            throw std::runtime_error("pipe failed");
        }
    }

    // The parent's side once the child has its ends: the reading ends go to `outFd` and `errFd`.
    void KeepReadingEnds(int& outFd, int& errFd) {
        CloseEnd(Out[1]);
        CloseEnd(Err[1]);
        outFd = Out[0];
        errFd = Err[0];
    }

    void CloseAll() {
        for (int* end : {&Out[0], &Out[1], &Err[0], &Err[1]}) CloseEnd(*end);
    }

    static void CloseEnd(int& fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

pid_t Spawn(const std::vector<std::string>& command, OutputPipes& pipes) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes.Out[1], STDOUT_FILENO);
    if (pipes.Err[1] >= 0) posix_spawn_file_actions_adddup2(&actions, pipes.Err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const std::string& part : command) {
        argv.push_back(const_cast<char*>(part.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        pipes.CloseAll();
        throw std::runtime_error("cannot start " + command.front());
    }
    return pid;
}

// The forked child's side: its standard streams on the pipes and /dev/null, then `body`.
[[noreturn]] void RunBody(const std::function<void()>& body, OutputPipes& pipes) {
    dup2(pipes.Out[1], STDOUT_FILENO);
    if (pipes.Err[1] >= 0) dup2(pipes.Err[1], STDERR_FILENO);
    const int nothing = open("/dev/null", O_RDONLY);
    if (nothing >= 0) dup2(nothing, STDIN_FILENO);
    pipes.CloseAll();
    // An exception must not carry the child on into the parent's code.
    try {
        body();
    } catch (...) {
        _exit(1);
    }
    _exit(0);
}

// Reads what is available on `fd` into `text`; false once the other end is closed.
bool ReadAvailable(int& fd, std::string& text) {
    if (fd < 0) {
        return false;
    }
    char chunk[4096];
    const ssize_t count = read(fd, chunk, sizeof chunk);
    if (count > 0) {
        text.append(chunk, static_cast<std::size_t>(count));
        return true;
    }
    close(fd);
    fd = -1;
    return false;
}

int RemainingMs(Clock::time_point deadline) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return remaining > 0 ? static_cast<int>(remaining) : 0;
}

} // namespace

bool ExitedWith(int waitStatus, int exitStatus) {
    return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == exitStatus;
}

std::string TextAfter(const std::string& line, const std::string& prefix) {
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

ProgramResult RunProgram(const std::vector<std::string>& command, std::chrono::milliseconds limit) {
    ChildProcess child(command);
    ProgramResult result;
    const std::optional<int> status = child.WaitForExit(limit);
    if (!status) {
        child.StopWith(SIGKILL);
    }
    result.Out = child.OutputSoFar();
    result.Err = child.ErrorOutput();
    if (status && WIFEXITED(*status)) {
        result.Exited = true;
        result.ExitStatus = WEXITSTATUS(*status);
    }
    return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& command, ErrorStream errors) {
    OutputPipes pipes(errors);
    ProcessId = Spawn(command, pipes);
    pipes.KeepReadingEnds(OutFd, ErrFd);
    ProcessFd = static_cast<int>(syscall(SYS_pidfd_open, ProcessId, 0));
}

ChildProcess::ChildProcess(const std::function<void()>& body, ErrorStream errors) {
    OutputPipes pipes(errors);
    ProcessId = fork();
    if (ProcessId == 0) {
        RunBody(body, pipes);
    }
    if (ProcessId < 0) {
        pipes.CloseAll();
        throw std::runtime_error("fork failed");
    }
    pipes.KeepReadingEnds(OutFd, ErrFd);
    ProcessFd = static_cast<int>(syscall(SYS_pidfd_open, ProcessId, 0));
}

ChildProcess::~ChildProcess() {
    Stop();
    if (OutFd >= 0) {
        close(OutFd);
    }
    if (ErrFd >= 0) {
        close(ErrFd);
    }
    if (ProcessFd >= 0) {
        close(ProcessFd);
    }
}

void ChildProcess::Stop() {
    if (!Ended && !StopWith(SIGTERM)) {
        StopWith(SIGKILL);
    }
}

void ChildProcess::Drain(int timeoutMs) {
    // The process descriptor wakes the poll when the child ends, so waiting for an exit needs no sleep.
    pollfd fds[3] = {{OutFd, POLLIN, 0}, {ErrFd, POLLIN, 0}, {Ended ? -1 : ProcessFd, POLLIN, 0}};
    if (poll(fds, 3, timeoutMs) <= 0) {
        return;
    }
    if (fds[0].revents != 0) {
        ReadAvailable(OutFd, Out);
    }
    if (fds[1].revents != 0) {
        ReadAvailable(ErrFd, Err);
    }
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        const std::size_t end = Out.find('\n', OutRead);
        if (end != std::string::npos) {
            std::string line = Out.substr(OutRead, end - OutRead);
            OutRead = end + 1;
            return line;
        }
        if (OutFd < 0 || Clock::now() >= deadline) {
            return std::nullopt;
        }
        Drain(RemainingMs(deadline));
    }
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t ended = wait4(ProcessId, &status, WNOHANG, &EndUsage);
        if (ended == ProcessId) {
            Ended = true;
            // What the child wrote before it ended; a process of its own that still holds a pipe
            // open is given the start bound, not more.
            const Clock::time_point drained = Clock::now() + kStartLimit;
            while ((OutFd >= 0 || ErrFd >= 0) && Clock::now() < drained) {
                Drain(RemainingMs(drained));
            }
            return status;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        // Reading the pipes meanwhile keeps a chatty child from blocking on a full pipe.
        Drain(RemainingMs(deadline));
    }
}

std::optional<int> ChildProcess::StopWith(int signalNumber, std::chrono::milliseconds limit) {
    if (Ended) {
        return std::nullopt;
    }
    kill(ProcessId, signalNumber);
    return WaitForExit(limit);
}

bool ChildProcess::WaitForError(const std::string& text, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (Err.find(text) == std::string::npos) {
        if (Clock::now() >= deadline || Ended || ErrFd < 0) {
            return Err.find(text) != std::string::npos;
        }
        Drain(RemainingMs(deadline));
    }
    return true;
}

std::string ChildProcess::ErrorOutput() {
    if (!Ended) {
        Drain(0);
    }
    return Err;
}

} // namespace process
