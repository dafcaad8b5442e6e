// Stand-in for the host runtime's library: records each report it is given. Channels may report from
// different threads at once, so one lock guards the store and the log file.
#include "Tarnel.h"

// The public declaration of the call, so that the compiler holds this definition to it.
#include "DyxHostLibrary.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {

// A lock that needs no constructor, so that loading the library runs none of our code: a slim
// reader/writer lock on Windows, a statically initialised mutex elsewhere.
#if defined(_WIN32)
SRWLOCK gStoreLock = SRWLOCK_INIT;
void LockStore() {
    AcquireSRWLockExclusive(&gStoreLock);
}
void UnlockStore() {
    ReleaseSRWLockExclusive(&gStoreLock);
}
#else
pthread_mutex_t gStoreLock = PTHREAD_MUTEX_INITIALIZER;
void LockStore() {
    pthread_mutex_lock(&gStoreLock);
}
void UnlockStore() {
    pthread_mutex_unlock(&gStoreLock);
}
#endif

class StoreGuard {
public:
    StoreGuard() { LockStore(); }
    ~StoreGuard() { UnlockStore(); }
    StoreGuard(const StoreGuard&) = delete;
    StoreGuard& operator=(const StoreGuard&) = delete;
};

constexpr int kKeptReports = 16;
constexpr int kTextBytes = 256;
constexpr int kFormatBytes = 64;

struct Report {
    int Level;
    char Format[kFormatBytes];
    char Text[kTextBytes];
};

Report gReports[kKeptReports];
int gReportCount;

const Report* Kept(int index) {
    if (index < 0 || index >= gReportCount || index < gReportCount - kKeptReports) return nullptr;
    return &gReports[index % kKeptReports];
}

} // namespace

extern "C" {

int TarnelErr(int level, const char* format, ...) {
    const StoreGuard guard;
    Report& report = gReports[gReportCount % kKeptReports];
    report.Level = level;
    std::snprintf(report.Format, sizeof report.Format, "%s", format);
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(report.Text, sizeof report.Text, format, arguments);
    va_end(arguments);
    ++gReportCount;

    const char* logPath = std::getenv("TARNEL_LOG");
    if (logPath != nullptr && logPath[0] != '\0') {
        if (std::FILE* log = std::fopen(logPath, "a")) {
            std::fprintf(log, "%d|%s|%s\n", report.Level, report.Format, report.Text);
            std::fclose(log);
        }
    }
    return 0;
}

int TarnelMessageCount(void) {
    const StoreGuard guard;
    return gReportCount;
}

const char* TarnelMessageText(int index) {
    const StoreGuard guard;
    const Report* report = Kept(index);
    return report != nullptr ? report->Text : nullptr;
}

int TarnelMessageLevel(int index) {
    const StoreGuard guard;
    const Report* report = Kept(index);
    return report != nullptr ? report->Level : -1;
}

const char* TarnelMessageFormat(int index) {
    const StoreGuard guard;
    const Report* report = Kept(index);
    return report != nullptr ? report->Format : nullptr;
}

void TarnelReset(void) {
    const StoreGuard guard;
    gReportCount = 0;
}
}
