// One serial line of the gateway: its own thread owns the driver channel, keeps a cache of the items
// clients ask for, polls them round-robin at the line's pace, and puts writes ahead of polling.
#ifndef DYX_GATEWAY_LINE_WORKER_H
#define DYX_GATEWAY_LINE_WORKER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DriverChannel.h"
#include "DriverLibrary.h"
#include "DyxDriver.h"
#include "ModbusMap.h"

namespace gateway {

// How a client's request on a line ended. Modbus exceptions: Refused 04, NoAnswer 0B, LineDown 0A.
enum class Outcome : std::uint8_t {
    Done = 0,
    Refused = 1,  // the driver answered 1: the controller refused or its reply had the wrong form
    NoAnswer = 2, // the driver answered 2 and the port could be opened again: the controller is silent
    LineDown = 3, // the port cannot be opened or the line hung up; the gateway is reopening it
};

// What the line's counters hold; the counters block of input registers shows them in this order,
// each as two registers, high word first.
enum class CounterIndex : std::uint16_t {
    Transactions,   // DyxMain calls for reads and writes
    Refused,        // of them, result 1
    NoAnswer,       // of them, result 2 with the port still there
    LineDown,       // the port found unusable: an open that failed, or a hang-up
    Reopens,        // the port opened again after a failure
    ItemsPolled,    // items being kept fresh now
    PollReads,      // reads made by polling
    Fetches,        // reads made because a client asked for an item not in the cache or too old
    Writes,         // writes confirmed by the controller
    BusyMs,         // time spent in transactions
    RunningMs,      // time since the line started
    LineUp,         // 1 while the port is open, 0 while the gateway is reopening it
    OldestServedMs, // the greatest age of a value when it was served, since the line started
};
constexpr std::size_t kCounterCount = 13;

struct LineSettings {
    std::string Name; // for messages: "unit 3 (/dev/ttyS0)" or "/dev/ttyS0"
    OpenParams Open{};
    std::chrono::milliseconds PollIdle{10000};
    std::chrono::milliseconds MaxAge{2000};
    bool Trace = false;
};

struct ItemWrite {
    MapItem Item;
    std::uint16_t Value = 0; // a bit: 0 or 1
};

class LineWorker {
public:
    // `library` is the loaded driver library; it must outlive the line.
    LineWorker(const client::DriverLibrary& library, std::uint32_t stateSize, LineSettings settings);
    LineWorker(const LineWorker&) = delete;
    LineWorker& operator=(const LineWorker&) = delete;
    ~LineWorker();

    // Starts the line's thread, which opens the port at once.
    void Start();
    // Wakes every waiting client (their requests end as LineDown), waits for the transaction under way,
    // ends the thread and closes the channel (code 11). Called once; later calls do nothing.
    void Stop();

    // Values of `items`, in order: from the cache when a value is no older than MaxAge, otherwise read
    // from the controller first. Counter items come from the line's counters; the error-reset coil
    // reads 0. `values` is written only on Done. Marks every item as requested, so that it is polled.
    Outcome Read(const std::vector<MapItem>& items, std::vector<std::uint16_t>& values);

    // Writes `writes` in order ahead of all polling; returns once the controller confirmed every
    // write, or with the first failure (later writes are not made).
    Outcome Write(const std::vector<ItemWrite>& writes);

    // The counters, indexed by CounterIndex.
    std::vector<std::uint64_t> Counters();

    const std::string& Name() const { return Settings.Name; }

private:
    using Clock = std::chrono::steady_clock;

    struct Entry {
        std::string AddressText;
        std::uint32_t DataType = 0;
        std::uint16_t Value = 0;
        bool HasValue = false;
        Clock::time_point ValueTime;     // when the transaction that read (or wrote) it started
        Clock::time_point LastRequested; // when a client last asked for it
        Clock::time_point LastAttempt;   // when the last read of it ended
        Outcome LastOutcome = Outcome::Done;
        bool FetchQueued = false;
        int Waiters = 0; // clients waiting for it; the entry is not dropped while any waits
    };

    struct WriteJob {
        std::vector<ItemWrite> Writes;
        Outcome Result = Outcome::Done;
        bool Finished = false;
    };

    void Run();
    void TryOpen(std::unique_lock<std::mutex>& lock);
    std::uint32_t Reopen(std::string& reason);
    void ReadEntry(std::uint32_t key, bool polled, std::unique_lock<std::mutex>& lock);
    void RunWriteJob(WriteJob& job, std::unique_lock<std::mutex>& lock);
    Outcome Transaction(const std::string& address, std::uint32_t dataType, bool write, std::uint16_t& value,
                        std::unique_lock<std::mutex>& lock);
    Outcome CheckPortAfterSilence(std::unique_lock<std::mutex>& lock);
    void FailPending(Outcome outcome);
    bool NextPollKey(std::uint32_t& key);
    std::uint64_t CounterValue(CounterIndex index);

    LineSettings Settings;
    const client::DriverLibrary* Library;
    client::DriverChannel Channel;
    std::thread Thread;

    std::mutex Mutex;
    std::condition_variable WorkReady; // the line's thread waits here for work
    std::condition_variable Answered;  // clients wait here for their items or writes
    std::map<std::uint32_t, Entry> Entries;
    std::deque<std::uint32_t> FetchQueue;
    std::deque<WriteJob*> WriteQueue;
    std::uint32_t PollCursor = 0;
    bool PortOpen = false;
    bool LineIsDown = false; // set by a failed open, cleared by a successful one
    bool Stopping = false;
    bool Stopped = false;
    std::chrono::milliseconds Backoff;
    Clock::time_point NextOpen;
    Clock::time_point Started;
    std::uint64_t Count[kCounterCount] = {};
    Clock::duration Busy{};
};

} // namespace gateway

#endif
