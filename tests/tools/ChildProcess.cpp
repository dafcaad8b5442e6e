// Child processes for the tools' end-to-end tests, started with posix_spawnp (a bare name is looked up on the PATH) and
// watched with poll.
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

// Passed to posix_spawnp so the child gets the test program's environment.
extern char** environ;

namespace toolstest {
namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::vector<std::string>& command, int& outFd, int& errFd) {
    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies onto descriptors 1
    // and 2 are not close-on-exec.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // Standard input comes from /dev/null, so the child never waits on the test's input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const std::string& part : command) {
        // argv points into the strings of command, which must outlive the spawn call.
        argv.push_back(const_cast<char*>(part.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends are closed so that a read sees end of file once the child and
    // everything it passed them to have closed theirs.
    close(outPipe[1]);
    close(errPipe[1]);
    if (failed != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error("cannot start " + command.front());
    }
    outFd = outPipe[0];
    errFd = errPipe[0];
    return pid;
}

// Reads what is available on `fd` into `text`; false once the other end is closed.
bool ReadAvailable(int& fd, std::string& text) {
    // A descriptor already set to -1 has been read to its end.
    if (fd < 0) {
        return false;
    }
    char chunk[4096];
    const ssize_t count = read(fd, chunk, sizeof chunk);
    if (count > 0) {
        text.append(chunk, static_cast<std::size_t>(count));
        return true;
    }
    // A read of 0 (end of file) or an error closes the pipe and sets fd to -1, which poll skips.
    close(fd);
    fd = -1;
    return false;
}

int RemainingMs(Clock::time_point deadline) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped to 0 because a negative timeout makes poll wait forever.
    return remaining > 0 ? static_cast<int>(remaining) : 0;
}

} // namespace

bool ExitedWith(int waitStatus, int exitStatus) {
    return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == exitStatus;
}

ProgramResult RunProgram(const std::vector<std::string>& command, std::chrono::milliseconds limit) {
    ChildProcess child(command);
    ProgramResult result;
    // An unfinished child is killed, and StopWith's own wait reaps it; the output then read
    // includes what was drained while waiting.
    const std::optional<int> status = child.WaitForExit(limit);
    if (!status) {
        child.StopWith(SIGKILL);
    }
    result.Out = child.OutputSoFar();
    result.Err = child.ErrorOutput();
    // A child ended by a signal leaves Exited as it was in the new result.
    if (status && WIFEXITED(*status)) {
        result.Exited = true;
        result.ExitStatus = WEXITSTATUS(*status);
    }
    return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& command) {
    ProcessId = Spawn(command, OutFd, ErrFd);
    // If pidfd_open fails, ProcessFd is -1 and poll skips it, so an exit is noticed only at the
    // next timeout.
    ProcessFd = static_cast<int>(syscall(SYS_pidfd_open, ProcessId, 0));
}

ChildProcess::~ChildProcess() {
    // SIGKILL follows when SIGTERM brings no exit within StopWith's limit.
    if (!Ended && !StopWith(SIGTERM)) {
        StopWith(SIGKILL);
    }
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

void ChildProcess::Drain(int timeoutMs) {
    // The process descriptor wakes the poll when the child ends, so waiting for an exit needs no sleep.
    pollfd fds[3] = {{OutFd, POLLIN, 0}, {ErrFd, POLLIN, 0}, {Ended ? -1 : ProcessFd, POLLIN, 0}};
    // On timeout or error nothing is read.
    if (poll(fds, 3, timeoutMs) <= 0) {
        return;
    }
    // A hang-up shows in revents too; ReadAvailable then reads 0 and closes the pipe.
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
        // OutRead is where the unread output starts; the returned line has its '\n' removed, and a
        // last line without one is never returned.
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
        // WNOHANG makes this a check that reaps the child and fills EndUsage only if it has ended.
        const pid_t ended = wait4(ProcessId, &status, WNOHANG, &EndUsage);
        if (ended == ProcessId) {
            Ended = true;
            // After the exit every remaining byte is drained until both pipes reach end of file,
            // with no time limit.
            while (OutFd >= 0 || ErrFd >= 0) {
                Drain(-1);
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
    // An already reaped child gets no signal, since its process id may have been reused.
    if (Ended) {
        return std::nullopt;
    }
    kill(ProcessId, signalNumber);
    return WaitForExit(limit);
}

bool ChildProcess::WaitForError(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Err.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // After the exit WaitForExit has drained both pipes, so one last search over Err decides.
        if (left.count() <= 0 || Ended) {
            return Err.find(text) != std::string::npos;
        }
        Drain(static_cast<int>(left.count()));
    }
    return true;
}

std::string ChildProcess::ErrorOutput() {
    if (!Ended) {
        // A zero timeout only collects output that is ready, without waiting.
        Drain(0);
    }
    return Err;
}

} // namespace toolstest
