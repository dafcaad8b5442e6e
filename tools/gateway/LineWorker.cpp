// The line's thread: opening and reopening the port with back-off, writes ahead of first reads ahead
// of round-robin polling (the order is the cache's), and the answers clients wait for.
#include "LineWorker.h"

#include <algorithm>
#include <iterator>

#include "ByteEscaping.h"
#include "DeviceOpenFailure.h"
#include "GatewayLog.h"
#include "LineSettings.h"

namespace gateway {
namespace {

// Reopening a port that failed: the first retry comes soon, then the gap doubles up to a ceiling,
// so a line that is gone costs little and one that comes back is served again within seconds.
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kLongestBackoff{2000};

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
    case Outcome::Busy: return "busy";
    }
    return "?";
}

} // namespace

LineWorker::LineWorker(const client::DriverLibrary& library, std::uint32_t stateSize, LineSettings settings)
    : Settings(std::move(settings)), Library(&library), Channel(library.Entry()),
      Cache(Settings.MaxAge, Settings.PollIdle), Backoff(kFirstBackoff),
      Silence("dyx_gateway: " + Settings.Name + ": the controller did not answer"),
      OpenFailures("dyx_gateway: " + Settings.Name + ": the port " + Settings.Open.PortName + " did not open") {
    // GatewayMain made sure the size holds a ChannelState before any line was made.
    Channel.AllocateState(stateSize);
}

LineWorker::~LineWorker() {
    Stop();
}

void LineWorker::Start() {
    Started = Clock::now();
    {
        const std::lock_guard<std::mutex> lock(Mutex);
        NextOpen = Started;
        for (const PollGroup& group : Settings.Polls) {
            std::vector<MapItem> items;
            for (const AddressRange& range : group.Ranges) {
                for (std::uint32_t address = range.First; address <= range.Last; ++address) {
                    MapItem item;
                    if (FindMapItem(range.Table, static_cast<std::uint16_t>(address), item) &&
                        item.Kind == ItemKind::DriverItem) {
                        items.push_back(item);
                    }
                }
            }
            Cache.AddPollGroup(items, std::chrono::milliseconds(group.IntervalMs), Started);
        }
    }
    Thread = std::thread([this] { Run(); });
}

void LineWorker::RequestStop() {
    {
        const std::lock_guard<std::mutex> lock(Mutex);
        Stopping = true;
    }
    WorkReady.notify_all();
}

void LineWorker::Stop() {
    RequestStop();
    if (Thread.joinable()) Thread.join();
    if (!ChannelClosed) Channel.Close();
    ChannelClosed = true;
}

void LineWorker::Run() {
    std::unique_lock<std::mutex> lock(Mutex);
    while (!Stopping) {
        const LineJob job = TakeJob();
        if (job.What == LineJob::Kind::Wait) {
            if (job.WaitUntil == Clock::time_point::max()) {
                WorkReady.wait(lock);
            } else {
                WorkReady.wait_until(lock, job.WaitUntil);
            }
            continue;
        }
        lock.unlock();
        const LineResult result = Perform(job);
        lock.lock();
        Apply(job, result);
    }
    FailQueued(Outcome::LineDown);
    // Repeats not told yet are told as the line stops, so the log ends with the whole count.
    LogSummary(Silence.Ended(Clock::now()));
    LogSummary(OpenFailures.Ended(Clock::now()));
    ThreadEnded = true;
    Answered.notify_all();
}

LineWorker::LineJob LineWorker::TakeJob() {
    LineJob job;
    if (!PortOpen) {
        if (Clock::now() < NextOpen) {
            job.WaitUntil = NextOpen;
        } else {
            job.What = LineJob::Kind::Open;
            job.WasDown = LineIsDown;
        }
        return job;
    }
    if (Clock::now() < QuietUntil) {
        // The line rests after its last transaction; waiting here rather than in the transaction lets
        // a stop request end the wait.
        job.WaitUntil = QuietUntil;
        return job;
    }
    if (!WriteQueue.empty()) {
        job.What = LineJob::Kind::Write;
        job.Writes = WriteQueue.front();
        job.Writes->Taken = true;
        WriteQueue.pop_front();
        return job;
    }
    if (ControllerSilent) {
        // Clients are answered 0B at once; the line asks the controller again and again (each ask costs
        // the driver's time-outs) until it answers.
        job.What = LineJob::Kind::Read;
        job.Read = Probe;
        return job;
    }
    if (Cache.NextRead(Clock::now(), job.Read)) {
        job.What = LineJob::Kind::Read;
    } else {
        job.WaitUntil = Cache.NextGroupDue();
    }
    return job;
}

LineWorker::LineResult LineWorker::Perform(const LineJob& job) {
    LineResult result;
    switch (job.What) {
    case LineJob::Kind::Wait: break;
    case LineJob::Kind::Open: {
        std::string reason;
        result.Result = OutcomeOf(Reopen(reason));
        // A line that hung up logged that already; its failed reopens are repeats like any other.
        if (result.Result == Outcome::Done) {
            LogSummary(OpenFailures.Ended(Clock::now()));
            if (job.WasDown) LogLine("dyx_gateway: " + Settings.Name + ": the port is open again; serving");
        } else {
            std::string summary;
            const bool first = OpenFailures.Failed(Clock::now(), summary);
            LogSummary(summary);
            if (first && !job.WasDown) {
                result.Cause =
                    "the port " + std::string(Settings.Open.PortName) + " cannot be opened" + WhyNotOpened() + reason;
                LogLine("dyx_gateway: " + Settings.Name + ": " + result.Cause +
                        "; answering exception 0A and trying again, every " +
                        std::to_string(kLongestBackoff.count() / 1000) + " s at the longest");
            }
        }
        break;
    }
    case LineJob::Kind::Write:
        result.Start = Clock::now();
        for (const ItemWrite& write : job.Writes->Writes) {
            const Clock::time_point start = Clock::now();
            std::uint16_t value = write.Value;
            // The driver clears the controller's error code when it reads the error bit.
            const bool driverWrite = write.Item.Kind != ItemKind::ErrorReset;
            result.Result = Transaction(DriverAddressText(write.Item), write.Item.DataType, driverWrite, value, result);
            result.Answered = result.Answered || result.Result == Outcome::Done || result.Result == Outcome::Refused;
            if (result.Result == Outcome::NoAnswer) result.Result = CheckPortAfterSilence(result);
            if (result.Result != Outcome::Done) break;
            result.Written.push_back(start);
        }
        result.End = Clock::now();
        break;
    case LineJob::Kind::Read:
        result.Start = Clock::now();
        result.Result = Transaction(job.Read.AddressText, job.Read.DataType, false, result.Value, result);
        result.Answered = result.Result == Outcome::Done || result.Result == Outcome::Refused;
        if (result.Result == Outcome::NoAnswer) result.Result = CheckPortAfterSilence(result);
        result.End = Clock::now();
        break;
    }
    return result;
}

void LineWorker::Apply(const LineJob& job, const LineResult& result) {
    if (!result.Cause.empty()) DownCause = result.Cause;
    Busy += result.Busy;
    Add(Counter::Transactions, result.Transactions);
    Add(Counter::Refused, result.Refused);
    if (result.CheckedPort) {
        if (result.Result == Outcome::NoAnswer) Add(Counter::NoAnswer);
        if (result.Result == Outcome::LineDown) {
            Add(Counter::LineDown);
            MarkDown();
        }
    }
    // A silent controller or a lost line fails everything queued behind this job at once, rather than
    // making each waiting client sit through its own six time-outs.
    const bool failsQueue = result.Result == Outcome::NoAnswer || result.Result == Outcome::LineDown;
    switch (job.What) {
    case LineJob::Kind::Wait: break;
    case LineJob::Kind::Open:
        if (result.Result == Outcome::Done) {
            PortOpen = true;
            if (job.WasDown) Add(Counter::Reopens);
            LineIsDown = false;
            Backoff = kFirstBackoff;
        } else {
            if (!job.WasDown) Add(Counter::LineDown);
            MarkDown();
            FailQueued(Outcome::LineDown);
        }
        break;
    case LineJob::Kind::Write:
        for (std::size_t i = 0; i < result.Written.size(); ++i) {
            Cache.Written(job.Writes->Writes[i].Item, job.Writes->Writes[i].Value, result.Written[i]);
        }
        Add(Counter::Writes, result.Written.size());
        if (failsQueue) FailQueued(result.Result);
        job.Writes->Result = result.Result;
        job.Writes->Finished = true;
        break;
    case LineJob::Kind::Read:
        Add(job.Read.Polled ? Counter::PollReads : Counter::Fetches);
        Cache.ReadDone(job.Read, result.Result, result.Value, result.Start, result.End);
        if (failsQueue) FailQueued(result.Result);
        break;
    }
    if (job.What == LineJob::Kind::Read || job.What == LineJob::Kind::Write) NoteController(job, result);
    Answered.notify_all();
}

void LineWorker::NoteController(const LineJob& job, const LineResult& result) {
    LastAnswered = result.Answered;
    if (result.Answered) LastAnswer = result.End;
    if (result.Result == Outcome::Done) LastGoodAnswer = result.End;
    if (result.Result != Outcome::Done) LastFailure = result.Result;
    if (result.Result == Outcome::NoAnswer && ControllerSilent) {
        std::string summary;
        Silence.Failed(result.End, summary);
        LogSummary(summary);
    }
    if (result.Answered && ControllerSilent) {
        ControllerSilent = false;
        LogSummary(Silence.Ended(result.End));
        LogLine("dyx_gateway: " + Settings.Name + ": the controller answers again; serving");
    }
    if (result.Result == Outcome::NoAnswer && !ControllerSilent) {
        // The item that went unanswered is the probe; a write's item is read back for it.
        bool probe = job.What == LineJob::Kind::Read;
        if (probe) Probe = job.Read;
        for (const ItemWrite& write :
             job.What == LineJob::Kind::Write ? job.Writes->Writes : std::vector<ItemWrite>{}) {
            if (probe || write.Item.Kind != ItemKind::DriverItem) continue;
            Probe = ItemCache::ReadJob{write.Item.Key, DriverAddressText(write.Item), write.Item.DataType, true};
            probe = true;
        }
        Probe.Polled = true;
        if (probe) {
            ControllerSilent = true;
            SilentSince = result.End;
            SilentCause = "the controller does not answer (" + Probe.AddressText + ")";
            std::string summary;
            Silence.Failed(result.End, summary);
            LogLine("dyx_gateway: " + Settings.Name + ": the controller does not answer (" + Probe.AddressText +
                    "); answering exception 0B at once and asking it again");
        }
    }
    const std::chrono::milliseconds round = Cache.PollRound();
    if (!RoundReported && round > Settings.MaxAge) {
        RoundReported = true;
        LogLine("dyx_gateway: " + Settings.Name + ": a polling round of " +
                std::to_string(Cache.ItemsPolled(result.End)) + " items takes " + std::to_string(round.count()) +
                " ms, longer than --max-age " + std::to_string(Settings.MaxAge.count()) + " ms; values up to " +
                std::to_string(ItemCache::kRoundsServed) +
                " rounds old are served from the cache instead of making clients wait for the line");
    }
}

Outcome LineWorker::Late(Clock::time_point requested) const {
    // Past the client's bound: a controller that answered something since the request is there and the
    // line is only busy (06); one that answered nothing is reported as not answering (0B).
    return LastAnswer >= requested ? Outcome::Busy : Outcome::NoAnswer;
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
                                LineResult& result) {
    // Between the items of one write request the rest is taken here, on the line's thread.
    if (Settings.Idle > Clock::duration::zero()) std::this_thread::sleep_until(QuietUntil);
    const Clock::time_point start = Clock::now();
    const std::uint32_t code = write ? Channel.Write(address, dataType, value) : Channel.Read(address, dataType, value);
    const Clock::time_point end = Clock::now();
    result.Busy += end - start;
    QuietUntil = end + Settings.Idle;
    const Outcome outcome = OutcomeOf(code);
    ++result.Transactions;
    if (outcome == Outcome::Refused) ++result.Refused;
    if (Settings.Trace) {
        const ChannelState& state = *Channel.StateRecord();
        LogLine("TRACE " + SecondsSinceStart() + " " + Settings.Name + " " + (write ? "write " : "read ") + address +
                ": \"" + toolscommon::EscapeBytes(client::CommandFromState(state) + "\r") + "\" -> \"" +
                toolscommon::EscapeBytes(client::ReplyFromState(state)) + "\" " + WordsFor(outcome));
    }
    return outcome;
}

Outcome LineWorker::CheckPortAfterSilence(LineResult& result) {
    // The driver answers 2 both for a silent controller and for a line that hung up; only opening the
    // port again tells them apart. A port that opens means the controller is silent.
    result.CheckedPort = true;
    std::string reason;
    if (Reopen(reason) == DYX_DONE) return Outcome::NoAnswer;
    result.Cause =
        "the line hung up or the port " + std::string(Settings.Open.PortName) + " went away" + WhyNotOpened() + reason;
    LogLine("dyx_gateway: " + Settings.Name + ": " + result.Cause + "; answering exception 0A and reopening it");
    return Outcome::LineDown;
}

std::string LineWorker::WhyNotOpened() const {
    // Looked for only when it is logged: naming the holder of a port in use reads all of /proc.
    const client::OpenFailureReport cause = client::DiagnoseOpen(Settings.Device, Settings.Open.SerialParams);
    return cause.Message.empty() ? std::string() : " (" + cause.Message + ")";
}

void LineWorker::MarkDown() {
    if (!LineIsDown) DownSince = Clock::now();
    PortOpen = false;
    LineIsDown = true;
    NextOpen = Clock::now() + Backoff;
    Backoff = std::min(Backoff * 2, kLongestBackoff);
}

void LineWorker::FailQueued(Outcome outcome) {
    Cache.FailQueued(outcome, Clock::now());
    for (const std::shared_ptr<WriteJob>& job : WriteQueue) {
        job->Result = outcome;
        job->Finished = true;
    }
    WriteQueue.clear();
    Answered.notify_all();
}

Outcome LineWorker::Read(const std::vector<MapItem>& items, std::vector<std::uint16_t>& values) {
    // Counters alone are answered even while the line is down. A request is mostly driver items alone,
    // and then they are used as they came, without a copy.
    const auto isDriverItem = [](const MapItem& item) { return item.Kind == ItemKind::DriverItem; };
    std::vector<MapItem> someItems;
    if (!std::all_of(items.begin(), items.end(), isDriverItem)) {
        std::copy_if(items.begin(), items.end(), std::back_inserter(someItems), isDriverItem);
    }
    const std::vector<MapItem>& driverItems = someItems.empty() ? items : someItems;
    const bool needsLine = std::any_of(items.begin(), items.end(), isDriverItem);
    std::unique_lock<std::mutex> lock(Mutex);
    if (needsLine && (Stopping || LineIsDown)) return Outcome::LineDown;
    if (needsLine && ControllerSilent) return Outcome::NoAnswer;
    const Clock::time_point requested = Clock::now();
    std::chrono::milliseconds oldestAge{};
    if (someItems.empty() && needsLine && Cache.ServeFresh(items, requested, values, oldestAge)) {
        // Every value fresh: answered at once, at the time the ages were checked.
        std::uint64_t& oldest = Count[CounterSlot(Counter::OldestServedMs)];
        oldest = std::max(oldest, static_cast<std::uint64_t>(oldestAge.count()));
        return Outcome::Done;
    }
    const ItemCache::Asked asked = needsLine ? Cache.Request(driverItems, requested) : ItemCache::Asked::Fresh;
    if (asked == ItemCache::Asked::Queued) WorkReady.notify_one();

    Outcome outcome = Outcome::Done;
    const auto answered = [&] {
        if (LineIsDown || ControllerSilent) {
            outcome = LineIsDown ? Outcome::LineDown : Outcome::NoAnswer;
            return true;
        }
        // Ages are checked now, as the answer is made: a value that aged while the client waited for
        // other items is read again.
        const Clock::time_point now = Clock::now();
        bool ready = true;
        for (const MapItem& item : driverItems) {
            switch (Cache.AnswerFor(item.Key, requested, now, outcome)) {
            case ItemCache::Answer::Ready: continue;
            case ItemCache::Answer::Failed: return true;
            case ItemCache::Answer::Waiting:
                // A line that stopped finished every job it took and failed the rest: nothing more comes.
                if (ThreadEnded) {
                    outcome = Outcome::LineDown;
                    return true;
                }
                Cache.Refresh(item.Key, now);
                ready = false;
            }
        }
        if (!ready) WorkReady.notify_one();
        return ready;
    };
    if (needsLine && !Answered.wait_until(lock, requested + Settings.AnswerWithin, answered)) {
        outcome = Late(requested);
    }

    values.assign(items.size(), 0);
    const Clock::time_point served = Clock::now();
    std::uint64_t& oldest = Count[CounterSlot(Counter::OldestServedMs)];
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].Kind == ItemKind::DriverItem) {
            std::chrono::milliseconds age{};
            values[i] = Cache.Release(items[i].Key, served, age);
            if (outcome == Outcome::Done) oldest = std::max(oldest, static_cast<std::uint64_t>(age.count()));
        } else if (items[i].Kind == ItemKind::Counter) {
            const std::uint64_t counter = CounterValue(static_cast<Counter>(items[i].CounterRegister / 2), served);
            values[i] = static_cast<std::uint16_t>(items[i].CounterRegister % 2 == 0 ? counter >> 16 : counter);
        }
    }
    return outcome;
}

Outcome LineWorker::Write(const std::vector<ItemWrite>& writes) {
    std::unique_lock<std::mutex> lock(Mutex);
    if (Stopping || LineIsDown) return Outcome::LineDown;
    if (ControllerSilent) return Outcome::NoAnswer;
    const Clock::time_point requested = Clock::now();
    const auto job = std::make_shared<WriteJob>(writes);
    WriteQueue.push_back(job);
    WorkReady.notify_one();
    // The line's thread finishes every job it took, and fails every queued one when it stops.
    if (Answered.wait_until(lock, requested + Settings.AnswerWithin, [&] { return job->Finished; })) return job->Result;
    if (!job->Taken) {
        WriteQueue.erase(std::find(WriteQueue.begin(), WriteQueue.end(), job));
        return Late(requested);
    }
    return Late(requested);
}
std::uint64_t LineWorker::CounterValue(Counter counter, Clock::time_point now) const {
    const auto milliseconds = [](Clock::duration duration) {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
    };
    switch (counter) {
    case Counter::ItemsPolled: return Cache.ItemsPolled(now);
    case Counter::BusyMs: return milliseconds(Busy);
    case Counter::RunningMs: return milliseconds(now - Started);
    case Counter::LineUp: return PortOpen ? 1 : 0;
    case Counter::Answering: return LastAnswered ? 1 : 0;
    case Counter::LastFailure: return static_cast<std::uint64_t>(LastFailure);
    case Counter::SinceAnswerS:
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              now - (LastGoodAnswer == Clock::time_point{} ? Started : LastGoodAnswer))
                                              .count());
    case Counter::PollRoundMs: return static_cast<std::uint64_t>(Cache.PollRound().count());
    case Counter::OldestValueMs: return static_cast<std::uint64_t>(Cache.OldestValueAge(now).count());
    default: return Count[CounterSlot(counter)];
    }
}

std::array<std::uint64_t, kCounterCount> LineWorker::Counters() {
    const std::lock_guard<std::mutex> lock(Mutex);
    const Clock::time_point now = Clock::now();
    std::array<std::uint64_t, kCounterCount> counters{};
    for (const CounterName& row : kCounterNames) counters[CounterSlot(row.Which)] = CounterValue(row.Which, now);
    return counters;
}

LineStatus LineWorker::Status(bool withItems) {
    LineStatus status;
    status.Name = Settings.Name;
    status.Device = Settings.Device;
    const std::uint32_t timeoutMs =
        Settings.Open.ReadTimeout != 0 ? Settings.Open.ReadTimeout * 10 : client::kDriverDefaultTimeoutMs;
    status.Settings =
        client::LineSummary(Settings.Open.SerialParams) + ", time-out " + std::to_string(timeoutMs) + " ms";
    const auto since = [](Clock::time_point now, Clock::time_point start) {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    };
    const std::lock_guard<std::mutex> lock(Mutex);
    const Clock::time_point now = Clock::now();
    for (const CounterName& row : kCounterNames) status.Counters[CounterSlot(row.Which)] = CounterValue(row.Which, now);
    if (LineIsDown) {
        status.State = LineState::PortDown;
        status.StateForMs = since(now, DownSince);
        status.Cause = DownCause;
    } else if (ControllerSilent || (!LastAnswered && LastFailure == Outcome::NoAnswer)) {
        // Not silent yet only when a write of no driver item went unanswered: no probe is made then.
        status.State = LineState::Silent;
        status.StateForMs = ControllerSilent ? since(now, SilentSince) : 0;
        status.Cause = ControllerSilent ? SilentCause : "the controller did not answer the last transaction";
    } else {
        status.State = LastAnswered ? LineState::Answering : LineState::Idle;
    }
    if (withItems) Cache.Status(now, status.Items);
    return status;
}

} // namespace gateway
