// The cache of one line of the gateway: the items clients asked for, their values and ages, which of
// them wait for a first read and which is polled next. Plain data, no threads, the time passed in:
// the line worker calls it under its mutex, and its tests on a clock of their own.
#ifndef DYX_GATEWAY_ITEM_CACHE_H
#define DYX_GATEWAY_ITEM_CACHE_H

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LineOutcome.h"
#include "ModbusMap.h"
#include "StatusSnapshot.h"
#include "TrendRing.h"

namespace gateway {

class ItemCache {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // How many polling rounds old a value may be when one round is longer than `maxAge`.
    static constexpr int kRoundsServed = 2;

    // No value older than the serve bound (ServeBound) when its answer is made is served; an item
    // nobody asked for within `pollIdle` is no longer polled and leaves the cache.
    ItemCache(std::chrono::milliseconds maxAge, std::chrono::milliseconds pollIdle);
    ItemCache(const ItemCache&) = delete; // Index points into its own Entries
    ItemCache& operator=(const ItemCache&) = delete;

    // A read for the line to make, copied out of the cache so that it is made with no reference into it.
    struct ReadJob {
        std::uint32_t Key = 0;
        std::string AddressText;
        std::uint32_t DataType = 0;
        bool Polled = false; // false: a first read some client waits for
    };

    // What a client that asked at some time gets for an item now.
    enum class Answer : std::uint8_t {
        Ready,   // a value no older than the bound at the time of the request
        Failed,  // a read of it ended without a value after the request; the outcome says how
        Waiting, // neither yet
    };

    // What a request found.
    enum class Asked : std::uint8_t {
        Fresh,         // a value no older than the bound: it can be served at once
        Queued,        // a first read of it is queued now
        QueuedAlready, // a first read of it was queued by an earlier request
    };

    // A client asks for `item` (a DriverItem) at `now`: the item counts as requested (polled from now
    // on) and held for the client until Release. A first read is queued unless the item has a value no
    // older than the bound or one is queued already.
    Asked Request(const MapItem& item, TimePoint now);

    // One request of several items (DriverItems) at `now`, as Request for each; the first reads it
    // queues form one batch. The line takes first reads one from each batch in turn, so a request of
    // few items is not held behind a large one. Fresh when every item was, Queued when any read was
    // queued now, else QueuedAlready.
    Asked Request(const std::vector<MapItem>& items, TimePoint now);

    // The answer to a request at `now` of `items` (DriverItems) that all have a value within the serve
    // bound: their values in `values`, the greatest age in `oldest`, each item counted as requested
    // now. False when one has no such value: the request then goes through Request, AnswerFor and
    // Release. One pass, and no hold, since the answer is made at once.
    bool ServeFresh(const std::vector<MapItem>& items, TimePoint now, std::vector<std::uint16_t>& values,
                    std::chrono::milliseconds& oldest);

    // The state of `key` at `now` for a client that asked at `requested`: Ready when its value is within
    // the serve bound at `now`; `failure` is set for Failed.
    Answer AnswerFor(std::uint32_t key, TimePoint requested, TimePoint now, Outcome& failure) const;

    // Queues a first read of `key` (in a batch of its own) when its value is past the serve bound at
    // `now` and none is queued or being read: a value that aged while its client waited for other items is read again.
    void Refresh(std::uint32_t key, TimePoint now);

    // The client is done with `key`: its hold ends. Returns the value, and in `age` how old it is at `now`.
    std::uint16_t Release(std::uint32_t key, TimePoint now, std::chrono::milliseconds& age);

    // The read to make next: the oldest queued first read, else the next item round-robin that was
    // requested within the poll bound and has a value (an item never read is read only when asked for,
    // so that an address the controller refuses does not take the line round after round). Items idle
    // longer than the poll bound, held by nobody, leave the cache on the way. False when there is none.
    bool NextRead(TimePoint now, ReadJob& job);

    // Items polled from `now` on, every `interval` (from the start of one round of the group to the
    // next), whether or not a client asked for them: they never leave the cache, are read even before
    // they have a value, and are served like any polled item. Their rounds come after first reads and
    // before the round-robin of the items clients asked for, which leaves them out.
    void AddPollGroup(const std::vector<MapItem>& items, std::chrono::milliseconds interval, TimePoint now);

    // When the next round of a poll group is due: the line need not wait past it. TimePoint::max()
    // without groups.
    TimePoint NextGroupDue() const;

    // The read `job`, started at `start`, ended at `end` with `outcome` and, for Done, `value`.
    void ReadDone(const ReadJob& job, Outcome outcome, std::uint16_t value, TimePoint start, TimePoint end);

    // The controller confirmed writing `value` to `item` in a transaction started at `start`: a cached
    // driver item takes the value; the error reset makes the cached error code a value to read again.
    void Written(const MapItem& item, std::uint16_t value, TimePoint start);

    // Every queued first read ends at `now` with `outcome`, without a transaction.
    void FailQueued(Outcome outcome, TimePoint now);

    // Items of poll groups, and items requested within the poll bound at `now`.
    std::size_t ItemsPolled(TimePoint now) const;

    // The length of a polling round: the last whole round measured (from one pass of the round-robin
    // over the first item to the next), longer in proportion when more items have a value now than when
    // it was measured; before any round has been measured, the items with a value times the average
    // read (in which one read counts for at most four times the average).
    std::chrono::milliseconds PollRound() const;

    // How old a served value may be: `maxAge`, or kRoundsServed polling rounds when that is longer, so
    // that a line whose round is longer than `maxAge` serves what polling keeps rather than making
    // every request wait for the line.
    std::chrono::milliseconds ServeBound() const;

    // The age at `now` of the oldest value among the items polled; zero when none has a value.
    std::chrono::milliseconds OldestValueAge(TimePoint now) const;

    // Every cached item as the status page shows it at `now`, ordered by key, appended to `items`.
    void Status(TimePoint now, std::vector<ItemStatus>& items) const;

private:
    struct Entry {
        std::string AddressText;
        std::uint32_t DataType = 0;
        std::uint16_t Value = 0;
        bool HasValue = false;
        TimePoint ValueTime;     // when the transaction that read (or wrote) it started
        TimePoint LastRequested; // when a client last asked for it
        TimePoint LastAttempt;   // when the last read of it ended
        Outcome LastOutcome = Outcome::Done;
        bool FetchQueued = false;
        bool Reading = false; // taken by the line, not done yet
        int Holders = 0;      // clients waiting for it; the entry is not dropped while any holds it
        bool Grouped = false; // in a poll group: polled at its interval, never dropped
        TimePoint LastChange; // when a read or write last gave it a value other than the one before
        bool Changed = false; // it changed since its first value
        TrendRing Trend;      // recent values, for the status page
    };

    static void TakeValue(Entry& entry, std::uint16_t value, TimePoint start);

    struct PollGroupState {
        std::vector<std::uint32_t> Keys;
        std::chrono::milliseconds Interval{};
        TimePoint Due;        // when the round under way started, or the next one starts
        std::size_t Next = 0; // the next of Keys to read in this round
    };

    using EntryMap = std::map<std::uint32_t, Entry>;

    static bool Fresh(const Entry& entry, TimePoint now, std::chrono::milliseconds bound);
    // Every entry by key without a search: one page of entry pointers for each run of kPageSize
    // addresses of a table that holds an entry, made with its first entry and freed with its last.
    static constexpr std::uint32_t kPageBits = 8;
    static constexpr std::uint32_t kPageSize = std::uint32_t{1} << kPageBits;
    static constexpr std::size_t kPages = (static_cast<std::size_t>(ModbusTable::InputRegisters) + 1)
                                          << (16 - kPageBits);
    struct IndexPage {
        std::array<Entry*, kPageSize> Slots{};
        std::size_t Used = 0;
    };

    // The entry of `key`, or null.
    Entry* Find(std::uint32_t key) const;
    // The entry of `key`, made when there is none.
    Entry& FindOrAdd(std::uint32_t key);
    // Removes the entry at `it`; returns the one after it.
    EntryMap::iterator Erase(EntryMap::iterator it);
    Asked Ask(const MapItem& item, TimePoint now, std::chrono::milliseconds bound, std::deque<std::uint32_t>& batch);
    static ReadJob JobFor(std::uint32_t key, const Entry& entry, bool polled);

    std::chrono::milliseconds MaxAge;
    std::chrono::milliseconds PollIdle;
    EntryMap Entries; // in key order, the order of polling and of the status page
    std::vector<std::unique_ptr<IndexPage>> Index = std::vector<std::unique_ptr<IndexPage>>(kPages);
    std::deque<std::deque<std::uint32_t>> FetchBatches; // first reads, one queue per request
    std::vector<PollGroupState> Groups;
    std::uint32_t PollCursor = 0;
    TimePoint RoundStart{};                // when the round under way began; zero: polling paused
    std::chrono::milliseconds LastRound{}; // the last whole round
    std::size_t RoundValued = 0;           // ValuedItems when LastRound was measured; 0: none measured yet
    Clock::duration AverageRead{};         // of the reads that ended, weighted towards the latest
    std::size_t ValuedItems = 0;           // entries with HasValue
};

} // namespace gateway

#endif
