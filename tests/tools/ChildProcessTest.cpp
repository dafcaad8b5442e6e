// The child processes of dyx_process: programs and functions started, their ready line and outputs
// read, their exit seen, and a program that cannot start refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "ChildProcess.h"

namespace process {
namespace {

TEST(ChildProcessTest, FunctionInAChildGivesItsReadyLineAndEndsWithStatusZero) {
    ChildProcess child([] {
        const char line[] = "PORT 5020\nafter\n";
        (void)!write(STDOUT_FILENO, line, sizeof line - 1);
    });
    const std::optional<std::string> ready = child.ReadLine();
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(TextAfter(*ready, "PORT "), "5020");
    EXPECT_EQ(child.ReadLine(), "after");
    const std::optional<int> status = child.WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(ExitedWith(*status, 0));
    EXPECT_EQ(child.ReadLine(), std::nullopt);
}

TEST(ChildProcessTest, RunProgramCollectsBothOutputsAndTheExitStatus) {
    const ProgramResult result = RunProgram({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_TRUE(result.Exited);
    EXPECT_EQ(result.ExitStatus, 3);
    EXPECT_EQ(result.Out, "out\n");
    EXPECT_EQ(result.Err, "err\n");
}

TEST(ChildProcessTest, InheritedStandardErrorIsNotCollected) {
    ChildProcess child({"/bin/sh", "-c", "echo 'a line on the standard error of the test' >&2; echo done"},
                       ErrorStream::Inherited);
    EXPECT_EQ(child.ReadLine(), "done");
    const std::optional<int> status = child.WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(ExitedWith(*status, 0));
    EXPECT_EQ(child.ErrorOutput(), "");
    EXPECT_FALSE(child.WaitForError("a line", std::chrono::milliseconds(10)));
}

TEST(ChildProcessTest, StopEndsARunningChildAndAStoppedOneStaysStopped) {
    ChildProcess child({"/bin/sh", "-c", "echo ready; exec sleep 60"});
    ASSERT_EQ(child.ReadLine(), "ready");
    const auto start = std::chrono::steady_clock::now();
    child.Stop();
    // SIGTERM ends it: the SIGKILL that follows a child deaf to it comes only after kStartLimit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStartLimit);
    EXPECT_EQ(kill(child.Pid(), 0), -1) << "the child was reaped";
    EXPECT_EQ(child.StopWith(SIGTERM), std::nullopt);
}

TEST(ChildProcessTest, ProgramThatCannotStartIsRefused) {
    EXPECT_THROW(ChildProcess({"/nonexistent/dyx-no-such-program"}), std::runtime_error);
}

// A child made by fork shares the parent's unwritten stdio buffers; one that ended with exit() would
// write them a second time. Every way a child of this library ends must leave them to the parent.
TEST(ChildProcessTest, NoChildWritesTheParentsBufferedOutputAgain) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::FILE* buffered = fdopen(ends[1], "w");
    ASSERT_NE(buffered, nullptr);
    ASSERT_EQ(setvbuf(buffered, nullptr, _IOFBF, 4096), 0);
    ASSERT_GT(std::fputs("written once\n", buffered), 0);
    {
        ChildProcess returns([] {});
        ChildProcess throws([] { throw std::runtime_error("the body failed"); });
        EXPECT_THROW(ChildProcess({"/nonexistent/dyx-no-such-program"}), std::runtime_error);
        const std::optional<int> returned = returns.WaitForExit();
        const std::optional<int> thrown = throws.WaitForExit();
        ASSERT_TRUE(returned.has_value() && thrown.has_value());
        EXPECT_TRUE(ExitedWith(*returned, 0));
        EXPECT_TRUE(ExitedWith(*thrown, 1));
    }
    std::fclose(buffered);
    std::string written;
    char chunk[256];
    for (ssize_t count; (count = read(ends[0], chunk, sizeof chunk)) > 0;) {
        written.append(chunk, static_cast<std::size_t>(count));
    }
    close(ends[0]);
    EXPECT_EQ(written, "written once\n");
}

TEST(ChildProcessTest, TextAfterAPrefixOnlyWhereTheLineStartsWithIt) {
    struct AfterCase {
        const char* Line;
        const char* Prefix;
        const char* Rest;
    };
    const AfterCase cases[] = {
        {"READY /dev/pts/3", "READY ", "/dev/pts/3"},
        {"READY ", "READY ", ""},
        {"READ", "READY ", ""},
        {"xREADY /dev/pts/3", "READY ", ""},
        {"LISTENING 127.0.0.1:502", "LISTENING 127.0.0.1:", "502"},
    };
    for (const AfterCase& c : cases) {
        SCOPED_TRACE(c.Line);
        EXPECT_EQ(TextAfter(c.Line, c.Prefix), c.Rest);
    }
}

} // namespace
} // namespace process
