// The cache of one line of the gateway: the items clients asked for, their values and ages, which of
// them wait for a first read and which is polled next. Plain data, no threads, the time passed in:
// the line worker calls it under its mutex, and its tests on a clock of their own.
#ifndef DYX_GATEWAY_ITEM_CACHE_H
#define DYX_GATEWAY_ITEM_CACHE_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "LineOutcome.h"
#include "ModbusMap.h"

namespace gateway {

class ItemCache {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // No value read longer than `maxAge` before a request is served for it; an item nobody asked for
    // within `pollIdle` is no longer polled and leaves the cache.
    ItemCache(std::chrono::milliseconds maxAge, std::chrono::milliseconds pollIdle);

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

    // The state of `key` for a client that asked at `requested`; `failure` is set for Failed.
    Answer AnswerFor(std::uint32_t key, TimePoint requested, Outcome& failure) const;

    // The client is done with `key`: its hold ends. Returns the value, and in `age` how old it is at `now`.
    std::uint16_t Release(std::uint32_t key, TimePoint now, std::chrono::milliseconds& age);

    // The read to make next: the oldest queued first read, else the next item round-robin that was
    // requested within the poll bound and has a value (an item never read is read only when asked for,
    // so that an address the controller refuses does not take the line round after round). Items idle
    // longer than the poll bound, held by nobody, leave the cache on the way. False when there is none.
    bool NextRead(TimePoint now, ReadJob& job);

    // The read `job`, started at `start`, ended at `end` with `outcome` and, for Done, `value`.
    void ReadDone(const ReadJob& job, Outcome outcome, std::uint16_t value, TimePoint start, TimePoint end);

    // The controller confirmed writing `value` to `item` in a transaction started at `start`: a cached
    // driver item takes the value; the error reset makes the cached error code a value to read again.
    void Written(const MapItem& item, std::uint16_t value, TimePoint start);

    // Every queued first read ends at `now` with `outcome`, without a transaction.
    void FailQueued(Outcome outcome, TimePoint now);

    // Items requested within the poll bound at `now`.
    std::size_t ItemsPolled(TimePoint now) const;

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
        int Holders = 0; // clients waiting for it; the entry is not dropped while any holds it
    };

    bool Fresh(const Entry& entry, TimePoint requested) const;
    static ReadJob JobFor(std::uint32_t key, const Entry& entry, bool polled);

    std::chrono::milliseconds MaxAge;
    std::chrono::milliseconds PollIdle;
    std::map<std::uint32_t, Entry> Entries;
    std::deque<std::uint32_t> FetchQueue;
    std::uint32_t PollCursor = 0;
};

} // namespace gateway

#endif
