// The gateway's item cache on a clock of the test's own: scripts of client requests, reads the line
// takes and finishes, writes and failures, each step at a time in milliseconds with what it must see.
#include <gtest/gtest.h>

#include "ItemCache.h"

namespace gateway {
namespace {

using Clock = ItemCache::Clock;
using std::chrono::milliseconds;

constexpr milliseconds kMaxAge{100};
constexpr milliseconds kPollIdle{1000};
constexpr int kNone = -1;

enum class Step : std::uint8_t {
    Ask,    // a client asks for Address; Expect: what it found, an ItemCache::Asked
    Take,   // the line takes its next read; Address: the item expected (kNone: none); Expect: 1 when polled
    Finish, // the read taken last, started at its Take step, ends with Result and Value
    Check,  // now, for a client that asked at AskedMs: Expect is the ItemCache::Answer, Result the failure
    Serve,  // a client is done with Address: it gets Value, Expect milliseconds old
    Write,  // the controller confirmed Value written to Address in a transaction started now
    Fail,   // every queued first read ends with Result
    Count,  // Expect items are polled now
    Group,  // a poll group of Expect items from Address on, every Value milliseconds, from now
    Due,    // the next poll group round is due at Expect milliseconds
    Round,  // the polling round is Expect milliseconds long
};

struct CacheStep {
    int AtMs;
    Step What;
    int Address = kNone;
    int Expect = 0;
    int Value = 0;
    Outcome Result = Outcome::Done;
    int AskedMs = 0;
    ModbusTable Table = ModbusTable::HoldingRegisters;
};

constexpr int kFresh = static_cast<int>(ItemCache::Asked::Fresh);
constexpr int kQueued = static_cast<int>(ItemCache::Asked::Queued);
constexpr int kQueuedAlready = static_cast<int>(ItemCache::Asked::QueuedAlready);
constexpr int kReady = static_cast<int>(ItemCache::Answer::Ready);
constexpr int kFailed = static_cast<int>(ItemCache::Answer::Failed);
constexpr int kWaiting = static_cast<int>(ItemCache::Answer::Waiting);
constexpr auto kInput = ModbusTable::InputRegisters;
constexpr auto kCoils = ModbusTable::Coils;
constexpr int kErrorCode = kErrorCodeRegister;
constexpr int kErrorReset = 18101;

struct CacheScript {
    const char* Name;
    std::vector<CacheStep> Steps;
};

const CacheScript kScripts[] = {
    {"a value is served from the cache up to the age bound, then read again",
     {
         {0, Step::Ask, 5, kQueued},
         {0, Step::Ask, 5, kQueuedAlready},
         {0, Step::Take, 5, 0},
         {20, Step::Finish, 5, 0, 77},
         {20, Step::Check, 5, kReady},
         {30, Step::Serve, 5, 30, 77},
         {30, Step::Serve, 5, 30, 77},
         {100, Step::Ask, 5, kFresh}, // read at 0: exactly the bound old
         {100, Step::Check, 5, kReady, 0, Outcome::Done, 100},
         {101, Step::Ask, 5, kQueued},
         {101, Step::Check, 5, kWaiting, 0, Outcome::Done, 101},
         {101, Step::Take, 5, 0},
         {130, Step::Finish, 5, 0, 78},
         {130, Step::Check, 5, kReady, 0, Outcome::Done, 101},
         {140, Step::Serve, 5, 39, 78},
     }},
    {"first reads go in the order asked, ahead of polling, and polling goes round",
     {
         {0, Step::Ask, 1, kQueued},   {0, Step::Ask, 2, kQueued},
         {0, Step::Take, 1, 0},        {10, Step::Finish, 1, 0, 11},
         {10, Step::Ask, 3, kQueued},  {10, Step::Take, 2, 0},
         {20, Step::Finish, 2, 0, 22}, {20, Step::Take, 3, 0},
         {30, Step::Finish, 3, 0, 33}, {30, Step::Take, 1, 1},
         {40, Step::Finish, 1, 0, 12}, {40, Step::Take, 2, 1},
         {50, Step::Finish, 2, 0, 23}, {50, Step::Ask, 4, kQueued},
         {50, Step::Take, 4, 0}, // a first read comes before the rest of the round
         {60, Step::Finish, 4, 0, 44}, {60, Step::Take, 3, 1},
         {70, Step::Finish, 3, 0, 34}, {70, Step::Take, 4, 1},
         {80, Step::Finish, 4, 0, 45}, {80, Step::Take, 1, 1},
         {90, Step::Finish, 1, 0, 13}, {90, Step::Count, kNone, 4},
     }},
    {"an item the controller refuses is not polled, and is read again when asked",
     {
         {0, Step::Ask, 1, kQueued},
         {0, Step::Ask, 2, kQueued},
         {0, Step::Take, 1, 0},
         {10, Step::Finish, 1, 0, 0, Outcome::Refused},
         {10, Step::Check, 1, kFailed, 0, Outcome::Refused},
         {10, Step::Take, 2, 0},
         {20, Step::Finish, 2, 0, 22},
         {20, Step::Take, 2, 1},
         {30, Step::Finish, 2, 0, 22},
         {30, Step::Take, 2, 1},
         {40, Step::Finish, 2, 0, 22},
         {50, Step::Ask, 1, kQueued},
         {50, Step::Check, 1, kWaiting, 0, Outcome::Done, 50}, // the failure came before this request
         {50, Step::Take, 1, 0},
     }},
    {"items nobody asks for stop being polled after the idle bound; held ones stay",
     {
         {0, Step::Ask, 1, kQueued},
         {0, Step::Take, 1, 0},
         {10, Step::Finish, 1, 0, 11},
         {10, Step::Serve, 1, 10, 11},
         {500, Step::Ask, 2, kQueued},
         {500, Step::Take, 2, 0},
         {510, Step::Finish, 2, 0, 22},
         {1000, Step::Count, kNone, 2},
         {1000, Step::Take, 1, 1},
         {1001, Step::Finish, 1, 0, 11},
         {1001, Step::Count, kNone, 1},
         {1001, Step::Take, 2, 1},
         {1010, Step::Finish, 2, 0, 22},
         {1501, Step::Take, kNone}, // item 1 leaves the cache; item 2 is idle too, but its client holds it
         {1501, Step::Count, kNone, 0},
         {1502, Step::Ask, 1, kQueued},
         {1502, Step::Check, 1, kWaiting, 0, Outcome::Done, 1000}, // its value read at 1000 went with it
         {1502, Step::Check, 2, kReady, 0, Outcome::Done, 500},
         {1502, Step::Serve, 2, 501, 22},
     }},
    {"an item that left the cache alone in its run of addresses comes back as a new one",
     {
         {0, Step::Ask, 300, kQueued},
         {0, Step::Take, 300, 0},
         {10, Step::Finish, 300, 0, 30},
         {10, Step::Serve, 300, 10, 30},
         {2000, Step::Take, kNone}, // idle: it leaves the cache
         {2000, Step::Count, kNone, 0},
         {2001, Step::Ask, 300, kQueued},
         {2001, Step::Check, 300, kWaiting},
         {2001, Step::Take, 300, 0},
         {2011, Step::Finish, 300, 0, 31},
         {2011, Step::Serve, 300, 10, 31},
     }},
    {"a failed read fails the clients that asked before it ended; queued reads fail together",
     {
         {0, Step::Ask, 7, kQueued},
         {0, Step::Ask, 8, kQueued},
         {0, Step::Take, 7, 0},
         {10, Step::Ask, 9, kQueued},
         {60, Step::Finish, 7, 0, 0, Outcome::NoAnswer},
         {60, Step::Check, 7, kFailed, 0, Outcome::NoAnswer},
         {60, Step::Check, 7, kWaiting, 0, Outcome::Done, 61},
         {60, Step::Fail, kNone, 0, 0, Outcome::NoAnswer},
         {60, Step::Check, 8, kFailed, 0, Outcome::NoAnswer},
         {60, Step::Check, 9, kFailed, 0, Outcome::NoAnswer, 10},
         {60, Step::Take, kNone},
         {70, Step::Ask, 8, kQueued},
         {70, Step::Fail, kNone, 0, 0, Outcome::LineDown},
         {70, Step::Check, 8, kFailed, 0, Outcome::LineDown, 70},
     }},
    {"a confirmed write updates a cached item; the error reset drops the error code",
     {
         {0, Step::Ask, 5, kQueued},
         {0, Step::Ask, kErrorCode, kQueued, 0, Outcome::Done, 0, kInput},
         {0, Step::Take, 5, 0},
         {10, Step::Finish, 5, 0, 77},
         {10, Step::Take, kErrorCode, 0, 0, Outcome::Done, 0, kInput},
         {20, Step::Finish, kErrorCode, 0, 3, Outcome::Done, 0, kInput},
         {30, Step::Ask, kErrorCode, kFresh, 0, Outcome::Done, 0, kInput},
         {40, Step::Write, kErrorReset, 0, 1, Outcome::Done, 0, kCoils},
         {50, Step::Ask, kErrorCode, kQueued, 0, Outcome::Done, 0, kInput},
         {150, Step::Write, 5, 0, 99},
         {200, Step::Ask, 5, kFresh}, // written at 150: young enough
         {200, Step::Serve, 5, 50, 99},
         {210, Step::Write, 6, 0, 66}, // not cached: nothing to update
         {220, Step::Ask, 6, kQueued},
     }},
    {"a poll group is read from the start at its interval, served from the cache and never dropped",
     {
         {0, Step::Group, 7, 2, 50},
         {0, Step::Count, kNone, 2},
         {0, Step::Take, 7, 1}, // read before it has a value or a client
         {10, Step::Finish, 7, 0, 70},
         {10, Step::Take, 8, 1},
         {20, Step::Finish, 8, 0, 80},
         {20, Step::Take, kNone}, // the round is done: nothing until the next
         {20, Step::Due, kNone, 50},
         {30, Step::Ask, 7, kFresh},
         {30, Step::Serve, 7, 30, 70},
         {50, Step::Take, 7, 1},
         {60, Step::Finish, 7, 0, 71},
         {60, Step::Ask, 1, kQueued},
         {60, Step::Take, 1, 0}, // a client's first read goes ahead of the group's round
         {70, Step::Finish, 1, 0, 11},
         {70, Step::Take, 8, 1},
         {80, Step::Finish, 8, 0, 81},
         {80, Step::Take, 1, 1}, // then the round-robin, which leaves the group's items out
         {90, Step::Finish, 1, 0, 12},
         {90, Step::Due, kNone, 100},
         {5000, Step::Count, kNone, 2}, // item 1 went idle; the group's stay
         {5000, Step::Take, 7, 1},      // a round long overdue starts at once, once
         {5010, Step::Finish, 7, 0, 72},
         {5010, Step::Take, 8, 1},
         {5020, Step::Finish, 8, 0, 82},
         {5020, Step::Take, kNone},
         {5020, Step::Due, kNone, 5050},
         {5030, Step::Ask, 8, kFresh},
         {5030, Step::Serve, 8, 20, 82}, // read from 5010
     }},
    {"a poll group that needs the whole line leaves other items to first reads when clients ask",
     {
         {0, Step::Group, 7, 2, 10}, // two reads of 10 ms every 10 ms: more than the line can do
         {0, Step::Ask, 1, kQueued},
         {0, Step::Take, 1, 0},
         {10, Step::Finish, 1, 0, 11},
         {10, Step::Take, 7, 1},
         {20, Step::Finish, 7, 0, 70},
         {20, Step::Take, 8, 1},
         {30, Step::Finish, 8, 0, 80},
         {30, Step::Take, 7, 1}, // the round overran its interval: the next starts at once, item 1 waits
         {40, Step::Finish, 7, 0, 71},
         {40, Step::Take, 8, 1},
         {50, Step::Finish, 8, 0, 81},
         {50, Step::Ask, 1, kFresh}, // read at 0, within the bound
         {50, Step::Take, 7, 1},
         {60, Step::Finish, 7, 0, 72},
         {110, Step::Ask, 1, kQueued}, // past the bound: read first, ahead of the group
         {110, Step::Take, 1, 0},
         {120, Step::Finish, 1, 0, 12},
         {120, Step::Serve, 1, 10, 12},
         {120, Step::Take, 8, 1},
     }},
    {"one stalled read lengthens the round it is in, not the rounds after it",
     {
         {0, Step::Ask, 1, kQueued},     {0, Step::Ask, 2, kQueued},    {0, Step::Ask, 3, kQueued},
         {0, Step::Ask, 4, kQueued},     {0, Step::Take, 1, 0},         {10, Step::Finish, 1, 0, 11},
         {10, Step::Take, 2, 0},         {20, Step::Finish, 2, 0, 12},  {20, Step::Take, 3, 0},
         {30, Step::Finish, 3, 0, 13},   {30, Step::Take, 4, 0},        {40, Step::Finish, 4, 0, 14},
         {40, Step::Round, kNone, 40}, // no whole round yet: four items of 10 ms
         {40, Step::Take, 1, 1},         {50, Step::Finish, 1, 0, 11},  {50, Step::Take, 2, 1},
         {550, Step::Finish, 2, 0, 12}, // stalled for half a second
         {550, Step::Round, kNone, 70}, // still the estimate, in which the stall counts as 40 ms
         {550, Step::Take, 3, 1},        {560, Step::Finish, 3, 0, 13}, {560, Step::Take, 4, 1},
         {570, Step::Finish, 4, 0, 14},  {570, Step::Take, 1, 1}, // the round that held the stall ends
         {570, Step::Round, kNone, 530}, {580, Step::Finish, 1, 0, 11}, {580, Step::Take, 2, 1},
         {590, Step::Finish, 2, 0, 12},  {590, Step::Take, 3, 1},       {600, Step::Finish, 3, 0, 13},
         {600, Step::Take, 4, 1},        {610, Step::Finish, 4, 0, 14}, {610, Step::Take, 1, 1},
         {610, Step::Round, kNone, 40}, // the next round is as short as its reads
         {610, Step::Ask, 5, kQueued},   {610, Step::Ask, 6, kQueued},  {620, Step::Finish, 1, 0, 11},
         {620, Step::Take, 5, 0},        {630, Step::Finish, 5, 0, 15}, {630, Step::Take, 6, 0},
         {640, Step::Finish, 6, 0, 16},  {640, Step::Round, kNone, 60}, // six items with a value where the round had
                                                                        // four
     }},
};

TEST(ItemCacheTest, ScriptsOfRequestsReadsAndWritesGiveTheirDecisionsValuesAndAges) {
    const Clock::time_point zero = Clock::now();
    const auto at = [&](int ms) { return zero + milliseconds(ms); };
    for (const CacheScript& script : kScripts) {
        SCOPED_TRACE(script.Name);
        ItemCache cache(kMaxAge, kPollIdle);
        ItemCache::ReadJob taken;
        int takenAtMs = 0;
        for (std::size_t i = 0; i < script.Steps.size(); ++i) {
            const CacheStep& s = script.Steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.AtMs) + " ms");
            MapItem item;
            if (s.Address != kNone) {
                ASSERT_TRUE(FindMapItem(s.Table, static_cast<std::uint16_t>(s.Address), item));
            }
            switch (s.What) {
            case Step::Ask: EXPECT_EQ(static_cast<int>(cache.Request(item, at(s.AtMs))), s.Expect); break;
            case Step::Take: {
                const bool found = cache.NextRead(at(s.AtMs), taken);
                ASSERT_EQ(found, s.Address != kNone);
                if (!found) break;
                EXPECT_EQ(taken.Key, item.Key);
                EXPECT_EQ(taken.AddressText, DriverAddressText(item));
                EXPECT_EQ(taken.Polled, s.Expect == 1);
                takenAtMs = s.AtMs;
                break;
            }
            case Step::Finish:
                ASSERT_EQ(taken.Key, item.Key);
                cache.ReadDone(taken, s.Result, static_cast<std::uint16_t>(s.Value), at(takenAtMs), at(s.AtMs));
                break;
            case Step::Check: {
                Outcome failure = Outcome::Done;
                EXPECT_EQ(static_cast<int>(cache.AnswerFor(item.Key, at(s.AskedMs), at(s.AtMs), failure)), s.Expect);
                EXPECT_EQ(failure, s.Result);
                break;
            }
            case Step::Serve: {
                milliseconds age{};
                EXPECT_EQ(cache.Release(item.Key, at(s.AtMs), age), s.Value);
                EXPECT_EQ(age.count(), s.Expect);
                break;
            }
            case Step::Write: cache.Written(item, static_cast<std::uint16_t>(s.Value), at(s.AtMs)); break;
            case Step::Fail: cache.FailQueued(s.Result, at(s.AtMs)); break;
            case Step::Count: EXPECT_EQ(cache.ItemsPolled(at(s.AtMs)), static_cast<std::size_t>(s.Expect)); break;
            case Step::Group: {
                std::vector<MapItem> items(static_cast<std::size_t>(s.Expect));
                for (int k = 0; k < s.Expect; ++k) {
                    ASSERT_TRUE(FindMapItem(s.Table, static_cast<std::uint16_t>(s.Address + k),
                                            items[static_cast<std::size_t>(k)]));
                }
                cache.AddPollGroup(items, milliseconds(s.Value), at(s.AtMs));
                break;
            }
            case Step::Due: EXPECT_EQ(cache.NextGroupDue(), at(s.Expect)); break;
            case Step::Round: EXPECT_EQ(cache.PollRound().count(), s.Expect); break;
            }
        }
    }
}

// A request whose values are all fresh is answered in one pass: values in the order asked, the oldest
// age, and nothing when any one is missing or too old.
TEST(ItemCacheTest, FreshRequestIsServedInOnePassOrNotAtAll) {
    const Clock::time_point zero = Clock::now();
    const auto at = [&](int ms) { return zero + milliseconds(ms); };
    const auto items = [](std::initializer_list<int> addresses) {
        std::vector<MapItem> found;
        for (const int address : addresses) {
            found.emplace_back();
            EXPECT_TRUE(FindMapItem(ModbusTable::HoldingRegisters, static_cast<std::uint16_t>(address), found.back()));
        }
        return found;
    };
    ItemCache cache(kMaxAge, kPollIdle);
    cache.Request(items({1, 2, 3}), at(0));
    for (int i = 0; i < 3; ++i) {
        ItemCache::ReadJob job;
        ASSERT_TRUE(cache.NextRead(at(10 * i), job));
        cache.ReadDone(job, Outcome::Done, static_cast<std::uint16_t>(job.Key & 0xFF), at(10 * i), at(10 * i + 10));
    }
    struct FreshCase {
        int AtMs;
        std::initializer_list<int> Addresses;
        bool Served;
        std::vector<std::uint16_t> Values;
        int OldestMs;
    };
    const FreshCase cases[] = {
        {50, {1, 2, 3}, true, {1, 2, 3}, 50}, {50, {3, 1}, true, {3, 1}, 50}, // not consecutive, not in order
        {50, {2, 3, 4}, false, {}, 0},                                        // 4 never asked for
        {105, {2, 3}, true, {2, 3}, 95}, // 1 is past the 100 ms bound, 2 and 3 are not
        {105, {1, 2}, false, {}, 0},
    };
    for (const FreshCase& c : cases) {
        SCOPED_TRACE(c.AtMs);
        std::vector<std::uint16_t> values;
        milliseconds oldest{};
        ASSERT_EQ(cache.ServeFresh(items(c.Addresses), at(c.AtMs), values, oldest), c.Served);
        if (!c.Served) continue;
        EXPECT_EQ(values, c.Values);
        EXPECT_EQ(oldest.count(), c.OldestMs);
    }
}

} // namespace
} // namespace gateway
