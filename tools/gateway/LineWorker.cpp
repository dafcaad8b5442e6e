// The line's thread: opening and reopening the port with back-off, writes ahead of first reads ahead
// of round-robin polling, and the cache that clients' reads are answered from.
#include "LineWorker.h"

#include <algorithm>

#include "ByteEscaping.h"
#include "GatewayLog.h"

namespace gateway {
namespace {

// Reopening a port that failed: the first retry comes soon, then the gap doubles up to a ceiling,
// so a line that is gone costs little and one that comes back is served again within seconds.
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kLongestBackoff{2000};
// A client never waits longer than this for its items, even on a line whose time-outs are long.
constexpr std::chrono::seconds kLongestClientWait{60};

Outcome OutcomeOf(std::uint32_t result) {
    switch (result) {
    case DYX_DONE: return Outcome::Done;
    case DYX_COMMUNICATION_FAILED: return Outcome::NoAnswer;
    default: return Outcome::Refused; // 1, or a result the driver does not define
    }
}

const char* WordsFor(Outcome outcome) {
    switch (outcome) {
    case Outcome::Done: return "done";
    case Outcome::Refused: return "refused";
    case Outcome::NoAnswer: return "no answer";
    case Outcome::LineDown: return "line down";
    }
    return "?";
}

} // namespace

LineWorker::LineWorker(const client::DriverLibrary& library, std::uint32_t stateSize, LineSettings settings)
    : Settings(std::move(settings)), Library(&library), Channel(library.Entry()), Backoff(kFirstBackoff) {
    // GatewayMain made sure the size holds a ChannelState before any line was made.
    Channel.AllocateState(stateSize);
}

LineWorker::~LineWorker() {
    Stop();
}

void LineWorker::Start() {
    Started = Clock::now();
    NextOpen = Started;
    Thread = std::thread([this] { Run(); });
}

void LineWorker::Stop() {
    {
        const std::lock_guard<std::mutex> lock(Mutex);
        if (Stopped) return;
        Stopped = true;
        Stopping = true;
    }
    WorkReady.notify_all();
    Answered.notify_all();
    if (Thread.joinable()) Thread.join();
    Channel.Close();
}

void LineWorker::Run() {
    std::unique_lock<std::mutex> lock(Mutex);
    while (!Stopping) {
        if (!PortOpen) {
            if (Clock::now() < NextOpen) {
                WorkReady.wait_until(lock, NextOpen);
            } else {
                TryOpen(lock);
            }
            continue;
        }
        if (!WriteQueue.empty()) {
            WriteJob* job = WriteQueue.front();
            WriteQueue.pop_front();
            RunWriteJob(*job, lock);
            continue;
        }
        if (!FetchQueue.empty()) {
            const std::uint32_t key = FetchQueue.front();
            FetchQueue.pop_front();
            Entries[key].FetchQueued = false;
            ReadEntry(key, false, lock);
            continue;
        }
        std::uint32_t key = 0;
        if (NextPollKey(key)) {
            ReadEntry(key, true, lock);
            continue;
        }
        WorkReady.wait(lock);
    }
    FailPending(Outcome::LineDown);
}

void LineWorker::TryOpen(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::string reason;
    const std::uint32_t result = Reopen(reason);
    lock.lock();
    if (result == DYX_DONE) {
        PortOpen = true;
        if (LineIsDown) {
            ++Count[static_cast<int>(CounterIndex::Reopens)];
            PrintLine(stderr, "dyx_gateway: " + Settings.Name + ": the port is open again; serving");
        }
        LineIsDown = false;
        Backoff = kFirstBackoff;
        Answered.notify_all();
        return;
    }
    if (!LineIsDown) {
        PrintLine(stderr, "dyx_gateway: " + Settings.Name + ": the port " + Settings.Open.PortName +
                              " cannot be opened" + reason + "; answering exception 0A and trying again, every " +
                              std::to_string(kLongestBackoff.count() / 1000) + " s at the longest");
        ++Count[static_cast<int>(CounterIndex::LineDown)];
    }
    LineIsDown = true;
    FailPending(Outcome::LineDown);
    NextOpen = Clock::now() + Backoff;
    Backoff = std::min(Backoff * 2, kLongestBackoff);
}

std::uint32_t LineWorker::Reopen(std::string& reason) {
    // The driver reports a failed open to the host library, whose recording is not made for several
    // threads at once; opens are rare, so every line's opens take turns.
    static std::mutex openMutex;
    const std::lock_guard<std::mutex> turn(openMutex);
    Channel.Close(); // a port the driver still holds after a failure is let go first
    const int reportsBefore = Library != nullptr ? Library->HostMessageCount() : 0;
    OpenParams params = Settings.Open;
    const std::uint32_t result = Channel.Open(params);
    if (result != DYX_DONE && Library != nullptr && Library->HostMessageCount() > reportsBefore) {
        reason = " (the driver reported: " + Library->HostMessage(reportsBefore) + ")";
    }
    return result;
}

Outcome LineWorker::Transaction(const std::string& address, std::uint32_t dataType, bool write, std::uint16_t& value,
                                std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    const Clock::time_point start = Clock::now();
    const std::uint32_t result =
        write ? Channel.Write(address, dataType, value) : Channel.Read(address, dataType, value);
    const Clock::time_point end = Clock::now();
    const Outcome outcome = OutcomeOf(result);
    if (Settings.Trace) {
        const ChannelState& state = *Channel.StateRecord();
        PrintLine(stderr, "TRACE " + SecondsSinceStart() + " " + Settings.Name + " " + (write ? "write " : "read ") +
                              address + ": \"" + toolscommon::EscapeBytes(client::CommandFromState(state) + "\r") +
                              "\" -> \"" + toolscommon::EscapeBytes(client::ReplyFromState(state)) + "\" " +
                              WordsFor(outcome));
    }
    lock.lock();
    Busy += end - start;
    ++Count[static_cast<int>(CounterIndex::Transactions)];
    if (outcome == Outcome::Refused) ++Count[static_cast<int>(CounterIndex::Refused)];
    return outcome;
}

Outcome LineWorker::CheckPortAfterSilence(std::unique_lock<std::mutex>& lock) {
    // The driver answers 2 both for a silent controller and for a line that hung up; only opening the
    // port again tells them apart. A port that opens means the controller is silent.
    lock.unlock();
    std::string reason;
    const std::uint32_t result = Reopen(reason);
    lock.lock();
    if (result == DYX_DONE) {
        ++Count[static_cast<int>(CounterIndex::NoAnswer)];
        return Outcome::NoAnswer;
    }
    PrintLine(stderr, "dyx_gateway: " + Settings.Name + ": the line hung up or the port " + Settings.Open.PortName +
                          " went away" + reason + "; answering exception 0A and reopening it");
    ++Count[static_cast<int>(CounterIndex::LineDown)];
    PortOpen = false;
    LineIsDown = true;
    NextOpen = Clock::now() + Backoff;
    Backoff = std::min(Backoff * 2, kLongestBackoff);
    return Outcome::LineDown;
}

void LineWorker::ReadEntry(std::uint32_t key, bool polled, std::unique_lock<std::mutex>& lock) {
    // Only this thread erases entries, and std::map keeps references valid across insertions.
    Entry& entry = Entries[key];
    const std::string address = entry.AddressText;
    const std::uint32_t dataType = entry.DataType;
    const Clock::time_point start = Clock::now();
    std::uint16_t value = 0;
    Outcome outcome = Transaction(address, dataType, false, value, lock);
    if (outcome == Outcome::NoAnswer) outcome = CheckPortAfterSilence(lock);
    ++Count[static_cast<int>(polled ? CounterIndex::PollReads : CounterIndex::Fetches)];
    entry.LastAttempt = Clock::now();
    entry.LastOutcome = outcome;
    if (outcome == Outcome::Done) {
        entry.Value = value;
        entry.HasValue = true;
        entry.ValueTime = start;
    } else if (outcome != Outcome::Refused) {
        // A silent controller or a lost line fails everything queued behind this read at once,
        // rather than making each waiting client sit through its own six time-outs.
        FailPending(outcome);
    }
    Answered.notify_all();
}

void LineWorker::RunWriteJob(WriteJob& job, std::unique_lock<std::mutex>& lock) {
    for (const ItemWrite& write : job.Writes) {
        const Clock::time_point start = Clock::now();
        std::uint16_t value = write.Value;
        Outcome outcome;
        if (write.Item.Kind == ItemKind::ErrorReset) {
            // The driver clears the controller's error code when it reads the error bit.
            outcome = Transaction(write.Item.AddressText, write.Item.DataType, false, value, lock);
        } else {
            outcome = Transaction(write.Item.AddressText, write.Item.DataType, true, value, lock);
        }
        if (outcome == Outcome::NoAnswer) outcome = CheckPortAfterSilence(lock);
        if (outcome != Outcome::Done) {
            job.Result = outcome;
            if (outcome != Outcome::Refused) FailPending(outcome);
            break;
        }
        ++Count[static_cast<int>(CounterIndex::Writes)];
        if (write.Item.Kind == ItemKind::ErrorReset) {
            // The cached error code is now wrong: the next read of it goes to the controller.
            const auto code = Entries.find(MapKey(ModbusTable::InputRegisters, kErrorCodeRegister));
            if (code != Entries.end()) code->second.HasValue = false;
        }
        const auto found = Entries.find(write.Item.Key);
        if (found != Entries.end() && write.Item.Kind == ItemKind::DriverItem) {
            found->second.Value = write.Value;
            found->second.HasValue = true;
            found->second.ValueTime = start;
        }
    }
    job.Finished = true;
    Answered.notify_all();
}

void LineWorker::FailPending(Outcome outcome) {
    const Clock::time_point now = Clock::now();
    for (std::uint32_t key : FetchQueue) {
        Entry& entry = Entries[key];
        entry.FetchQueued = false;
        entry.LastAttempt = now;
        entry.LastOutcome = outcome;
    }
    FetchQueue.clear();
    for (WriteJob* job : WriteQueue) {
        job->Result = outcome;
        job->Finished = true;
    }
    WriteQueue.clear();
    Answered.notify_all();
}

bool LineWorker::NextPollKey(std::uint32_t& key) {
    const Clock::time_point now = Clock::now();
    std::size_t remaining = Entries.size();
    auto it = Entries.upper_bound(PollCursor);
    while (remaining > 0) {
        if (it == Entries.end()) it = Entries.begin();
        Entry& entry = it->second;
        if (now - entry.LastRequested > Settings.PollIdle) {
            // Nobody asked for it for a while: it leaves the cache, and memory stays bounded by what
            // clients use.
            if (entry.Waiters == 0 && !entry.FetchQueued) {
                it = Entries.erase(it);
            } else {
                ++it;
            }
            --remaining;
            continue;
        }
        // An item never read successfully is read again only when a client asks for it, so that an
        // address the controller refuses does not take the line round after round.
        if (!entry.FetchQueued && entry.HasValue) {
            PollCursor = it->first;
            key = it->first;
            return true;
        }
        ++it;
        --remaining;
    }
    return false;
}

Outcome LineWorker::Read(const std::vector<MapItem>& items, std::vector<std::uint16_t>& values) {
    // Counters alone are answered even while the line is down.
    const bool needsLine =
        std::any_of(items.begin(), items.end(), [](const MapItem& item) { return item.Kind == ItemKind::DriverItem; });
    std::unique_lock<std::mutex> lock(Mutex);
    if (needsLine && (Stopping || LineIsDown)) return Outcome::LineDown;
    const Clock::time_point requested = Clock::now();
    std::vector<Entry*> entries(items.size(), nullptr);
    bool queued = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const MapItem& item = items[i];
        if (item.Kind != ItemKind::DriverItem) continue;
        Entry& entry = Entries[item.Key];
        if (entry.AddressText.empty()) {
            entry.AddressText = item.AddressText;
            entry.DataType = item.DataType;
        }
        entry.LastRequested = requested;
        ++entry.Waiters;
        entries[i] = &entry;
        const bool fresh = entry.HasValue && requested - entry.ValueTime <= Settings.MaxAge;
        if (!fresh && !entry.FetchQueued) {
            FetchQueue.push_back(item.Key);
            entry.FetchQueued = true;
            queued = true;
        }
    }
    if (queued) WorkReady.notify_one();

    Outcome outcome = Outcome::Done;
    const auto answered = [&] {
        if (needsLine && (Stopping || LineIsDown)) {
            outcome = Outcome::LineDown;
            return true;
        }
        for (Entry* entry : entries) {
            if (entry == nullptr) continue;
            if (entry->HasValue && requested - entry->ValueTime <= Settings.MaxAge) continue;
            if (entry->LastAttempt >= requested && entry->LastOutcome != Outcome::Done) {
                outcome = entry->LastOutcome;
                return true;
            }
            return false;
        }
        return true;
    };
    if (!Answered.wait_until(lock, requested + kLongestClientWait, answered)) outcome = Outcome::NoAnswer;

    values.assign(items.size(), 0);
    const Clock::time_point served = Clock::now();
    std::uint64_t& oldest = Count[static_cast<int>(CounterIndex::OldestServedMs)];
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (entries[i] != nullptr) {
            --entries[i]->Waiters;
            values[i] = entries[i]->Value;
            if (outcome == Outcome::Done) {
                const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(served - entries[i]->ValueTime);
                oldest = std::max(oldest, static_cast<std::uint64_t>(age.count()));
            }
        } else if (items[i].Kind == ItemKind::Counter) {
            const std::uint64_t counter = CounterValue(static_cast<CounterIndex>(items[i].CounterIndex / 2));
            values[i] = static_cast<std::uint16_t>(items[i].CounterIndex % 2 == 0 ? counter >> 16 : counter);
        }
    }
    return outcome;
}

Outcome LineWorker::Write(const std::vector<ItemWrite>& writes) {
    std::unique_lock<std::mutex> lock(Mutex);
    if (Stopping || LineIsDown) return Outcome::LineDown;
    WriteJob job;
    job.Writes = writes;
    WriteQueue.push_back(&job);
    WorkReady.notify_one();
    // The line's thread finishes every job it took, and fails every queued one when it stops.
    Answered.wait(lock, [&] { return job.Finished; });
    return job.Result;
}

std::uint64_t LineWorker::CounterValue(CounterIndex index) {
    const Clock::time_point now = Clock::now();
    switch (index) {
    case CounterIndex::ItemsPolled:
        return static_cast<std::uint64_t>(std::count_if(Entries.begin(), Entries.end(), [&](const auto& entry) {
            return now - entry.second.LastRequested <= Settings.PollIdle;
        }));
    case CounterIndex::BusyMs:
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Busy).count());
    case CounterIndex::RunningMs:
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - Started).count());
    case CounterIndex::LineUp: return PortOpen ? 1 : 0;
    default: return Count[static_cast<int>(index)];
    }
}

std::vector<std::uint64_t> LineWorker::Counters() {
    const std::lock_guard<std::mutex> lock(Mutex);
    std::vector<std::uint64_t> counters(kCounterCount);
    for (std::size_t i = 0; i < kCounterCount; ++i) counters[i] = CounterValue(static_cast<CounterIndex>(i));
    return counters;
}

} // namespace gateway
