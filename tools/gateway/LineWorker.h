// One serial line of the gateway: its own thread owns the driver channel, keeps a cache of the items
// clients ask for, polls them round-robin at the line's pace, and puts writes ahead of polling.
#ifndef DYX_GATEWAY_LINE_WORKER_H
#define DYX_GATEWAY_LINE_WORKER_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DriverChannel.h"
#include "DriverLibrary.h"
#include "DyxDriver.h"
#include "GatewayLog.h"
#include "GatewayOptions.h"
#include "ItemCache.h"
#include "LineCounters.h"
#include "LineOutcome.h"
#include "ModbusMap.h"
#include "StatusSnapshot.h"

namespace gateway {

struct LineSettings {
    std::string Name; // for messages: "unit 3 (/dev/ttyS0)" or "/dev/ttyS0"
    OpenParams Open{};
    std::string Device; // the device's path, looked at for the cause when the driver cannot open it
    std::chrono::milliseconds PollIdle{10000};
    std::chrono::milliseconds MaxAge{2000};
    // A client's request is answered within this, with its values or an exception (06 when the line is
    // still reading, 0B when the controller answered nothing in that time).
    std::chrono::milliseconds AnswerWithin{400};
    bool Trace = false;
    // The line is left quiet at least this long between the end of one transaction and the start of
    // the next (room for a controller's scan, or for a second master on the line). A client's wait is
    // still bounded by AnswerWithin.
    std::chrono::milliseconds Idle{0};
    // Items polled from the start, each group at its interval, whether or not a client asked; items
    // of the ranges that the line does not read (counters, the error reset) are left out.
    std::vector<PollGroup> Polls;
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
    // Asks the line's thread to stop and returns at once: new requests end as LineDown from now on; the
    // job under way (a read, or every item of one write request) is finished and its client answered;
    // queued jobs end as LineDown. Stopping several lines this way first lets them stop together.
    void RequestStop();
    // RequestStop, then waits for the thread to end and closes the channel (code 11). Later calls do
    // nothing.
    void Stop();

    // Values of `items`, in order: from the cache when a value is within the cache's serve bound when
    // the answer is made, otherwise read from the controller first. Counter items come from the line's
    // counters; the error-reset coil reads 0. `values` is written only on Done. Marks every item as
    // requested, so that it is polled. Returns within AnswerWithin: Busy when some item is still being
    // read (the reads go on, so a later request finds them in the cache), NoAnswer when the controller
    // answered nothing since the request; NoAnswer at once while the controller is known to be silent
    // (the line probes it meanwhile), LineDown at once while the line is down.
    Outcome Read(const std::vector<MapItem>& items, std::vector<std::uint16_t>& values);

    // Writes `writes` in order ahead of all polling; returns once the controller confirmed every
    // write, or with the first failure (later writes are not made). Within AnswerWithin: a write the
    // line has not started by then is withdrawn (nothing written); one under way is finished in the
    // background. Either way Busy, or NoAnswer when the controller answered nothing since the request.
    Outcome Write(const std::vector<ItemWrite>& writes);

    // The counters, indexed by CounterSlot.
    std::array<std::uint64_t, kCounterCount> Counters();

    const std::string& Name() const { return Settings.Name; }

    // The line as the status page shows it: its counters (as Counters), its state with how long it
    // has been so and its cause, and with `withItems` every cached item with its trend. Holds the
    // line's mutex only while it copies; Units is left for the caller, who knows them.
    LineStatus Status(bool withItems);

private:
    using Clock = std::chrono::steady_clock;

    // A write request as a client queued it. Writes never changes; Result and Finished are the line
    // mutex's to guard. Shared, so that the line's thread holds the job itself, not a reference.
    struct WriteJob {
        explicit WriteJob(std::vector<ItemWrite> writes) : Writes(std::move(writes)) {}
        const std::vector<ItemWrite> Writes;
        Outcome Result = Outcome::Done;
        bool Taken = false; // the line's thread started it: it can no longer be withdrawn
        bool Finished = false;
    };

    // What the line's thread does next, taken under the mutex with everything it needs copied in.
    struct LineJob {
        enum class Kind : std::uint8_t { Wait, Open, Write, Read };
        Kind What = Kind::Wait;
        Clock::time_point WaitUntil = Clock::time_point::max(); // Wait
        bool WasDown = false;                                   // Open: the line was down before
        std::shared_ptr<WriteJob> Writes;                       // Write
        ItemCache::ReadJob Read;                                // Read
    };

    // What a job did on the line, made with the mutex released and applied under it.
    struct LineResult {
        Outcome Result = Outcome::Done;
        std::uint16_t Value = 0;                // Read: the value read
        Clock::time_point Start, End;           // when its transactions started and ended
        bool Answered = false;                  // the controller answered a transaction of it (done or refused)
        std::vector<Clock::time_point> Written; // Write: when each confirmed write started
        std::uint64_t Transactions = 0;
        std::uint64_t Refused = 0;
        Clock::duration Busy{};
        bool CheckedPort = false; // the driver answered 2 and the port was opened again to tell why
        std::string Cause;        // the port went down: the cause, as logged
    };

    void Run();
    LineJob TakeJob();
    LineResult Perform(const LineJob& job);
    void Apply(const LineJob& job, const LineResult& result);
    Outcome Transaction(const std::string& address, std::uint32_t dataType, bool write, std::uint16_t& value,
                        LineResult& result);
    Outcome CheckPortAfterSilence(LineResult& result);
    std::uint32_t Reopen(std::string& reason);
    void MarkDown();
    std::string WhyNotOpened() const; // " (the cause)" of a failed open, or empty
    void NoteController(const LineJob& job, const LineResult& result);
    Outcome Late(Clock::time_point requested) const;
    void FailQueued(Outcome outcome);
    std::uint64_t CounterValue(Counter counter, Clock::time_point now) const;
    void Add(Counter counter, std::uint64_t amount = 1) { Count[CounterSlot(counter)] += amount; }

    // Read only after construction, or touched by the line's thread alone (the channel), or by the
    // thread that starts and stops the line (Thread, ChannelClosed, Started before the thread runs).
    const LineSettings Settings;
    const client::DriverLibrary* Library;
    client::DriverChannel Channel;
    std::thread Thread;
    bool ChannelClosed = false;
    Clock::time_point Started;
    Clock::time_point QuietUntil; // the line's thread: no transaction starts before this (Settings.Idle)

    // Mutex guards every member below it: the cache, the write queue, the port's state, the back-off,
    // the stop flags and the counters. On the line's thread only Run locks it; clients lock it in Read,
    // Write and Counters, and the thread that starts and stops the line in Start and RequestStop.
    std::mutex Mutex;
    std::condition_variable WorkReady; // the line's thread waits here for work
    std::condition_variable Answered;  // clients wait here for their items or writes
    ItemCache Cache;
    std::deque<std::shared_ptr<WriteJob>> WriteQueue;
    bool PortOpen = false;
    bool LineIsDown = false;  // set by a failed open or a hang-up, cleared by a successful open
    bool Stopping = false;    // no new job is taken from clients
    bool ThreadEnded = false; // the line's thread finished its last job and failed the queued ones
    std::chrono::milliseconds Backoff;
    Clock::time_point NextOpen;
    std::array<std::uint64_t, kCounterCount> Count{};
    Clock::duration Busy{};
    // The controller's health. While ControllerSilent, clients get NoAnswer at once and the line reads
    // Probe over and over until the controller answers.
    bool ControllerSilent = false;
    ItemCache::ReadJob Probe;
    bool LastAnswered = false;           // the controller answered the last transaction
    Outcome LastFailure = Outcome::Done; // how the last failed transaction ended
    Clock::time_point LastAnswer;        // when the controller last answered anything
    Clock::time_point LastGoodAnswer;    // when it last answered with a value or a confirmation
    bool RoundReported = false;          // the log said once that a round is longer than MaxAge
    // Failures that repeat at every probe or reopen: logged once, then summarised (line's thread only).
    RepeatedFailure Silence;
    RepeatedFailure OpenFailures;
    // For the status page: since when and why the line is down, or its controller silent.
    Clock::time_point DownSince;
    std::string DownCause;
    Clock::time_point SilentSince;
    std::string SilentCause;
};

} // namespace gateway

#endif
