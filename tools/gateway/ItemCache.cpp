// The line's cache and polling order: first reads in the order clients asked, then round-robin
// polling of what clients still ask for, and the ages that decide whether a value may be served.
#include "ItemCache.h"

#include <algorithm>

namespace gateway {

ItemCache::ItemCache(std::chrono::milliseconds maxAge, std::chrono::milliseconds pollIdle)
    : MaxAge(maxAge), PollIdle(pollIdle) {}

ItemCache::Entry* ItemCache::Find(std::uint32_t key) const {
    const std::size_t page = key >> kPageBits;
    if (page >= Index.size() || !Index[page]) return nullptr;
    return Index[page]->Slots[key % kPageSize];
}

ItemCache::Entry& ItemCache::FindOrAdd(std::uint32_t key) {
    if (Entry* found = Find(key)) return *found;
    std::unique_ptr<IndexPage>& page = Index.at(key >> kPageBits);
    if (!page) page = std::make_unique<IndexPage>();
    Entry& entry = Entries.emplace(key, Entry{}).first->second;
    page->Slots[key % kPageSize] = &entry;
    ++page->Used;
    return entry;
}

ItemCache::EntryMap::iterator ItemCache::Erase(EntryMap::iterator it) {
    std::unique_ptr<IndexPage>& page = Index[it->first >> kPageBits];
    page->Slots[it->first % kPageSize] = nullptr;
    if (--page->Used == 0) page.reset();
    return Entries.erase(it);
}

std::chrono::milliseconds ItemCache::PollRound() const {
    if (RoundValued > 0) {
        // The round measured, longer in proportion when more items have a value now than then.
        return ValuedItems > RoundValued
                   ? LastRound * static_cast<std::int64_t>(ValuedItems) / static_cast<std::int64_t>(RoundValued)
                   : LastRound;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(AverageRead * static_cast<std::int64_t>(ValuedItems));
}

std::chrono::milliseconds ItemCache::ServeBound() const {
    return std::max(MaxAge, kRoundsServed * PollRound());
}

bool ItemCache::Fresh(const Entry& entry, TimePoint now, std::chrono::milliseconds bound) {
    return entry.HasValue && now - entry.ValueTime <= bound;
}

ItemCache::ReadJob ItemCache::JobFor(std::uint32_t key, const Entry& entry, bool polled) {
    return ReadJob{key, entry.AddressText, entry.DataType, polled};
}

// Asks for one item as a one-item request, with the same holding and queueing as the list form.
ItemCache::Asked ItemCache::Request(const MapItem& item, TimePoint now) {
    return Request(std::vector<MapItem>{item}, now);
}

// Newly queued keys go out together as one batch. An empty list answers Fresh. Each item's holder
// count goes up even when it is fresh, so every asked item needs a matching Release.
ItemCache::Asked ItemCache::Request(const std::vector<MapItem>& items, TimePoint now) {
    std::deque<std::uint32_t> batch;
    bool allFresh = true;
    bool queued = false;
    const std::chrono::milliseconds bound = ServeBound();
    for (const MapItem& item : items) {
        const Asked asked = Ask(item, now, bound, batch);
        allFresh = allFresh && asked == Asked::Fresh;
        queued = queued || asked == Asked::Queued;
    }
    if (!batch.empty()) FetchBatches.push_back(std::move(batch));
    // Fresh only when every item is fresh. Otherwise Queued if this call queued any key, else
    // QueuedAlready (all stale keys were already waiting on an earlier batch).
    return allFresh ? Asked::Fresh : queued ? Asked::Queued : Asked::QueuedAlready;
}

ItemCache::Asked ItemCache::Ask(const MapItem& item, TimePoint now, std::chrono::milliseconds bound,
                                std::deque<std::uint32_t>& batch) {
    // The driver address text and data type are set only the first time a key is seen by a
    // request. An entry made by AddPollGroup already has them.
    Entry& entry = FindOrAdd(item.Key);
    if (entry.AddressText.empty()) {
        entry.AddressText = DriverAddressText(item);
        entry.DataType = item.DataType;
    }
    entry.LastRequested = now;
    ++entry.Holders;
    if (Fresh(entry, now, bound)) return Asked::Fresh;
    if (entry.FetchQueued) return Asked::QueuedAlready;
    batch.push_back(item.Key);
    entry.FetchQueued = true;
    return Asked::Queued;
}

// Stops at the first missing or stale item and returns false, leaving `values` partly filled and
// `oldest` untouched. Each item served has its LastRequested renewed, so it stays in the
// round-robin.
bool ItemCache::ServeFresh(const std::vector<MapItem>& items, TimePoint now, std::vector<std::uint16_t>& values,
                           std::chrono::milliseconds& oldest) {
    const std::chrono::milliseconds bound = ServeBound();
    Clock::duration greatest{};
    values.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        Entry* entry = Find(items[i].Key);
        if (entry == nullptr || !Fresh(*entry, now, bound)) return false;
        entry->LastRequested = now;
        values[i] = entry->Value;
        greatest = std::max(greatest, now - entry->ValueTime);
    }
    oldest = std::chrono::duration_cast<std::chrono::milliseconds>(greatest);
    return true;
}

ItemCache::Answer ItemCache::AnswerFor(std::uint32_t key, TimePoint requested, TimePoint now, Outcome& failure) const {
    const Entry* found = Find(key);
    if (found == nullptr) return Answer::Waiting;
    const Entry& entry = *found;
    if (Fresh(entry, now, ServeBound())) return Answer::Ready;
    // A failure counts only if its attempt ended at or after `requested`. An older failure keeps
    // the caller Waiting for the fetch its own request queued. A fresh value is Ready even when
    // the last attempt failed.
    if (entry.LastAttempt >= requested && entry.LastOutcome != Outcome::Done) {
        failure = entry.LastOutcome;
        return Answer::Failed;
    }
    return Answer::Waiting;
}

// Queues a one-key batch unless the key is unknown, already queued, being read, or still fresh.
void ItemCache::Refresh(std::uint32_t key, TimePoint now) {
    Entry* found = Find(key);
    if (found == nullptr || found->FetchQueued || found->Reading || Fresh(*found, now, ServeBound())) return;
    found->FetchQueued = true;
    FetchBatches.push_back(std::deque<std::uint32_t>{key});
}

std::uint16_t ItemCache::Release(std::uint32_t key, TimePoint now, std::chrono::milliseconds& age) {
    age = std::chrono::milliseconds::zero();
    Entry* found = Find(key);
    if (found == nullptr) return 0;
    Entry& entry = *found;
    // The holder count stops at zero, so an extra Release does no harm to it.
    if (entry.Holders > 0) --entry.Holders;
    age = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.ValueTime);
    return entry.Value;
}

// Reads are chosen in a fixed order of precedence. First come batches queued by requests. Next
// come due poll groups. Last comes the round-robin over the cache. A job marks its entry Reading
// until ReadDone.
bool ItemCache::NextRead(TimePoint now, ReadJob& job) {
    while (!FetchBatches.empty()) {
        // One read from the front batch, which then goes to the back: batches take turns.
        std::deque<std::uint32_t> batch = std::move(FetchBatches.front());
        FetchBatches.pop_front();
        const std::uint32_t key = batch.front();
        batch.pop_front();
        // For example, with batches {1, 2} and {3}, the reads are 1, then 3, then 2.
        if (!batch.empty()) FetchBatches.push_back(std::move(batch));
        Entry* found = Find(key);
        if (found == nullptr) continue;
        found->FetchQueued = false;
        found->Reading = true;
        job = JobFor(key, *found, false);
        return true;
    }
    // A group that is not due yet is skipped. A due group hands out its keys in order, one per
    // call, skipping keys that are already queued or being read.
    for (PollGroupState& group : Groups) {
        while (now >= group.Due) {
            if (group.Next == group.Keys.size()) {
                // A round ends; one that took longer than the interval is followed by the next at once.
                group.Next = 0;
                // For example, with a 1000 ms interval and a round starting at 0: a round ending
                // at 300 ms makes the next one due at 1000 ms. A round ending at 1500 ms makes it
                // due at 1500 ms, which is now, so the next round starts at once.
                group.Due = std::max(group.Due + group.Interval, now);
                if (group.Due > now) break;
            }
            if (group.Next == 0) group.Due = now; // the interval counts from when a round starts
            const std::uint32_t key = group.Keys[group.Next++];
            Entry& entry = FindOrAdd(key);
            if (entry.FetchQueued || entry.Reading) continue;
            entry.Reading = true;
            job = JobFor(key, entry, true);
            return true;
        }
    }
    // `remaining` limits the walk to one lap of the entries. The walk starts just after the last
    // key polled, so successive calls take turns over the whole cache.
    std::size_t remaining = Entries.size();
    auto it = Entries.upper_bound(PollCursor);
    while (remaining > 0) {
        if (it == Entries.end()) {
            // A round ends where the round-robin goes back to the first item.
            if (RoundStart != TimePoint{}) {
                LastRound = std::chrono::duration_cast<std::chrono::milliseconds>(now - RoundStart);
                RoundValued = ValuedItems;
            }
            RoundStart = now;
            it = Entries.begin();
        }
        const Entry& entry = it->second;
        --remaining;
        // Grouped entries are read on their group's schedule, never by the round-robin.
        if (entry.Grouped) {
            ++it;
            continue;
        }
        if (now - entry.LastRequested > PollIdle) {
            // Nobody asked for it for a while: it leaves the cache, and memory stays bounded by what
            // clients use.
            if (entry.Holders == 0 && !entry.FetchQueued) {
                ValuedItems -= entry.HasValue ? 1 : 0;
                it = Erase(it);
            } else {
                ++it;
            }
            continue;
        }
        // Only entries that already have a value are polled here. An entry without one gets its
        // first value through a request's fetch.
        if (!entry.FetchQueued && entry.HasValue) {
            if (RoundStart == TimePoint{}) RoundStart = now;
            PollCursor = it->first;
            it->second.Reading = true;
            job = JobFor(it->first, entry, true);
            return true;
        }
        ++it;
    }
    // Nothing to poll: the line pauses, and the next round is timed from when polling starts again.
    RoundStart = TimePoint{};
    return false;
}

void ItemCache::AddPollGroup(const std::vector<MapItem>& items, std::chrono::milliseconds interval, TimePoint now) {
    PollGroupState group;
    group.Interval = interval;
    group.Due = now;
    for (const MapItem& item : items) {
        Entry& entry = FindOrAdd(item.Key);
        entry.AddressText = DriverAddressText(item);
        entry.DataType = item.DataType;
        entry.Grouped = true;
        group.Keys.push_back(item.Key);
    }
    if (!group.Keys.empty()) Groups.push_back(std::move(group));
}

ItemCache::TimePoint ItemCache::NextGroupDue() const {
    TimePoint due = TimePoint::max();
    for (const PollGroupState& group : Groups) due = std::min(due, group.Due);
    return due;
}

void ItemCache::ReadDone(const ReadJob& job, Outcome outcome, std::uint16_t value, TimePoint start, TimePoint end) {
    Entry* found = Find(job.Key);
    // The entry may have left the cache while its read was under way; the result is then dropped.
    if (found == nullptr) return;
    Entry& entry = *found;
    entry.Reading = false;
    entry.LastAttempt = end;
    entry.LastOutcome = outcome;
    // A quarter of the latest read: the average follows a change of baud rate or load within a few reads.
    // One read counts for at most four times the average, so that a single stalled read does not
    // multiply the estimate of a whole round.
    const Clock::duration took =
        AverageRead == Clock::duration::zero() ? end - start : std::min<Clock::duration>(end - start, 4 * AverageRead);
    // For example, with an average of 20 ms and a read of 200 ms: the read counts as 80 ms, and
    // the new average is (60 + 80) / 4 = 35 ms.
    AverageRead = AverageRead == Clock::duration::zero() ? took : (3 * AverageRead + took) / 4;
    // ValuedItems grows only on an entry's first value, which keeps PollRound's item count in
    // step.
    if (outcome == Outcome::Done) {
        ValuedItems += entry.HasValue ? 0 : 1;
        // The value is dated from the start of the read, so its age is never understated.
        TakeValue(entry, value, start);
    }
}

void ItemCache::TakeValue(Entry& entry, std::uint16_t value, TimePoint start) {
    // The first value an entry gets does not count as a change; only a different later value sets
    // Changed.
    if (entry.HasValue && entry.Value != value) {
        entry.Changed = true;
        entry.LastChange = start;
    }
    entry.Value = value;
    entry.HasValue = true;
    entry.ValueTime = start;
    entry.Trend.Add(start, value);
}

void ItemCache::Written(const MapItem& item, std::uint16_t value, TimePoint start) {
    // An error reset drops the cached value of the error code register. The next request for it
    // then has to read it again instead of being served the old code.
    if (item.Kind == ItemKind::ErrorReset) {
        Entry* code = Find(MapKey(ModbusTable::InputRegisters, kErrorCodeRegister));
        if (code != nullptr && code->HasValue) {
            code->HasValue = false;
            --ValuedItems;
        }
        return;
    }
    Entry* found = Find(item.Key);
    // Only keys already in the cache and of kind DriverItem take the written value. Other writes
    // leave the cache as it is.
    if (found == nullptr || item.Kind != ItemKind::DriverItem) return;
    ValuedItems += found->HasValue ? 0 : 1;
    TakeValue(*found, value, start);
}

// Every key in a queued batch gets this outcome dated `now`. AnswerFor then reports Failed to
// requests made up to now instead of leaving them Waiting. Entries being read are left to their
// ReadDone.
void ItemCache::FailQueued(Outcome outcome, TimePoint now) {
    for (const std::deque<std::uint32_t>& batch : FetchBatches) {
        for (std::uint32_t key : batch) {
            Entry* found = Find(key);
            if (found == nullptr) continue;
            found->FetchQueued = false;
            found->LastAttempt = now;
            found->LastOutcome = outcome;
        }
    }
    FetchBatches.clear();
}

// Counts only items with a value that are still polled, either grouped or asked for within
// PollIdle. Zero when there are none.
std::chrono::milliseconds ItemCache::OldestValueAge(TimePoint now) const {
    std::chrono::milliseconds oldest{};
    for (const auto& entry : Entries) {
        if (!entry.second.HasValue || (!entry.second.Grouped && now - entry.second.LastRequested > PollIdle)) continue;
        oldest = std::max(oldest, std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.second.ValueTime));
    }
    return oldest;
}

// Appends to `items` without clearing it. Polled uses the same rule as ItemsPolled.
void ItemCache::Status(TimePoint now, std::vector<ItemStatus>& items) const {
    const auto milliseconds = [](Clock::duration duration) {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
    };
    for (const auto& [key, entry] : Entries) {
        ItemStatus item;
        item.Key = key;
        item.AddressText = entry.AddressText;
        item.HasValue = entry.HasValue;
        item.Value = entry.Value;
        item.AgeMs = entry.HasValue ? milliseconds(now - entry.ValueTime) : 0;
        item.Changed = entry.Changed;
        item.SinceChangeMs = entry.Changed ? milliseconds(now - entry.LastChange) : 0;
        item.Polled = entry.Grouped || now - entry.LastRequested <= PollIdle;
        item.LastRead = entry.LastOutcome;
        item.Trend = entry.Trend.Samples();
        items.push_back(std::move(item));
    }
}

// Counts entries the line keeps reading: every grouped entry, and any other asked for within
// PollIdle.
std::size_t ItemCache::ItemsPolled(TimePoint now) const {
    return static_cast<std::size_t>(std::count_if(Entries.begin(), Entries.end(), [&](const auto& entry) {
        return entry.second.Grouped || now - entry.second.LastRequested <= PollIdle;
    }));
}

} // namespace gateway
