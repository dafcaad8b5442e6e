// The line's cache and polling order: first reads in the order clients asked, then round-robin
// polling of what clients still ask for, and the ages that decide whether a value may be served.
#include "ItemCache.h"

#include <algorithm>

namespace gateway {

ItemCache::ItemCache(std::chrono::milliseconds maxAge, std::chrono::milliseconds pollIdle)
    : MaxAge(maxAge), PollIdle(pollIdle) {}

bool ItemCache::Fresh(const Entry& entry, TimePoint requested) const {
    return entry.HasValue && requested - entry.ValueTime <= MaxAge;
}

ItemCache::ReadJob ItemCache::JobFor(std::uint32_t key, const Entry& entry, bool polled) {
    return ReadJob{key, entry.AddressText, entry.DataType, polled};
}

ItemCache::Asked ItemCache::Request(const MapItem& item, TimePoint now) {
    Entry& entry = Entries[item.Key];
    if (entry.AddressText.empty()) {
        entry.AddressText = item.AddressText;
        entry.DataType = item.DataType;
    }
    entry.LastRequested = now;
    ++entry.Holders;
    if (Fresh(entry, now)) return Asked::Fresh;
    if (entry.FetchQueued) return Asked::QueuedAlready;
    FetchQueue.push_back(item.Key);
    entry.FetchQueued = true;
    return Asked::Queued;
}

ItemCache::Answer ItemCache::AnswerFor(std::uint32_t key, TimePoint requested, Outcome& failure) const {
    const auto found = Entries.find(key);
    if (found == Entries.end()) return Answer::Waiting;
    const Entry& entry = found->second;
    if (Fresh(entry, requested)) return Answer::Ready;
    if (entry.LastAttempt >= requested && entry.LastOutcome != Outcome::Done) {
        failure = entry.LastOutcome;
        return Answer::Failed;
    }
    return Answer::Waiting;
}

std::uint16_t ItemCache::Release(std::uint32_t key, TimePoint now, std::chrono::milliseconds& age) {
    age = std::chrono::milliseconds::zero();
    const auto found = Entries.find(key);
    if (found == Entries.end()) return 0;
    Entry& entry = found->second;
    if (entry.Holders > 0) --entry.Holders;
    age = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.ValueTime);
    return entry.Value;
}

bool ItemCache::NextRead(TimePoint now, ReadJob& job) {
    while (!FetchQueue.empty()) {
        const std::uint32_t key = FetchQueue.front();
        FetchQueue.pop_front();
        const auto found = Entries.find(key);
        if (found == Entries.end()) continue;
        found->second.FetchQueued = false;
        job = JobFor(key, found->second, false);
        return true;
    }
    std::size_t remaining = Entries.size();
    auto it = Entries.upper_bound(PollCursor);
    while (remaining > 0) {
        if (it == Entries.end()) it = Entries.begin();
        const Entry& entry = it->second;
        --remaining;
        if (now - entry.LastRequested > PollIdle) {
            // Nobody asked for it for a while: it leaves the cache, and memory stays bounded by what
            // clients use.
            it = entry.Holders == 0 && !entry.FetchQueued ? Entries.erase(it) : std::next(it);
            continue;
        }
        if (!entry.FetchQueued && entry.HasValue) {
            PollCursor = it->first;
            job = JobFor(it->first, entry, true);
            return true;
        }
        ++it;
    }
    return false;
}

void ItemCache::ReadDone(const ReadJob& job, Outcome outcome, std::uint16_t value, TimePoint start, TimePoint end) {
    const auto found = Entries.find(job.Key);
    if (found == Entries.end()) return;
    Entry& entry = found->second;
    entry.LastAttempt = end;
    entry.LastOutcome = outcome;
    if (outcome == Outcome::Done) {
        entry.Value = value;
        entry.HasValue = true;
        entry.ValueTime = start;
    }
}

void ItemCache::Written(const MapItem& item, std::uint16_t value, TimePoint start) {
    if (item.Kind == ItemKind::ErrorReset) {
        const auto code = Entries.find(MapKey(ModbusTable::InputRegisters, kErrorCodeRegister));
        if (code != Entries.end()) code->second.HasValue = false;
        return;
    }
    const auto found = Entries.find(item.Key);
    if (found == Entries.end() || item.Kind != ItemKind::DriverItem) return;
    found->second.Value = value;
    found->second.HasValue = true;
    found->second.ValueTime = start;
}

void ItemCache::FailQueued(Outcome outcome, TimePoint now) {
    for (std::uint32_t key : FetchQueue) {
        const auto found = Entries.find(key);
        if (found == Entries.end()) continue;
        found->second.FetchQueued = false;
        found->second.LastAttempt = now;
        found->second.LastOutcome = outcome;
    }
    FetchQueue.clear();
}

std::size_t ItemCache::ItemsPolled(TimePoint now) const {
    return static_cast<std::size_t>(std::count_if(Entries.begin(), Entries.end(), [&](const auto& entry) {
        return now - entry.second.LastRequested <= PollIdle;
    }));
}

} // namespace gateway
