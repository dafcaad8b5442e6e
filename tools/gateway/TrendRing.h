// The recent values of one cached item of the gateway, for the status page's trend: a ring of fixed
// size, one sample at most every kSpacing, the oldest overwritten. Plain data, the time passed in.
#ifndef DYX_GATEWAY_TREND_RING_H
#define DYX_GATEWAY_TREND_RING_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace gateway {

class TrendRing {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Samples kept per item: with one a second, the last minute. The memory of the trends is
    // items cached x kSamples x 2 bytes (plus this record's few words per item).
    static constexpr std::size_t kSamples = 60;
    static constexpr std::chrono::milliseconds kSpacing{1000};

    // Takes `value` read at `at` as a sample, unless the last sample is younger than kSpacing. True
    // when it was taken.
    bool Add(TimePoint at, std::uint16_t value) {
        if (Count > 0 && at - Last < kSpacing) return false;
        Values[(First + Count) % kSamples] = value;
        if (Count < kSamples) {
            ++Count;
        } else {
            First = (First + 1) % kSamples;
        }
        Last = at;
        return true;
    }

    // The samples kept, the oldest first; at most kSamples.
    std::vector<std::uint16_t> Samples() const {
        std::vector<std::uint16_t> samples;
        samples.reserve(Count);
        for (std::size_t i = 0; i < Count; ++i) samples.push_back(Values[(First + i) % kSamples]);
        return samples;
    }

    std::size_t Size() const { return Count; }

private:
    std::array<std::uint16_t, kSamples> Values{};
    std::size_t First = 0;
    std::size_t Count = 0;
    TimePoint Last{};
};

} // namespace gateway

#endif
