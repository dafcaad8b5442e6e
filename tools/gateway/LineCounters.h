// The counters each line of the gateway keeps: one enumerator per counter, and one table of their
// names that the counters block of input registers, the SIGUSR1 line and tools/README.md follow.
#ifndef DYX_GATEWAY_LINE_COUNTERS_H
#define DYX_GATEWAY_LINE_COUNTERS_H

#include <cstddef>
#include <cstdint>

namespace gateway {

// A line's counters, in the order of the counters block (each two input registers, high word first).
// Count is not a counter: it is how many there are. Add a counter before it, with a row in
// kCounterNames; the block and the SIGUSR1 line grow with it.
enum class Counter : std::uint16_t {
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
    Answering,      // health: 1 when the controller answered the last transaction, 0 when it did not
    LastFailure,    // health: how the last failed transaction ended, an Outcome (0: none yet)
    SinceAnswerS,   // health: seconds since the controller last answered with a value (since start if never)
    PollRoundMs,    // health: the length of the last whole polling round
    OldestValueMs,  // health: the age of the oldest value among the items polled now
    Count,
};

constexpr std::size_t kCounterCount = static_cast<std::size_t>(Counter::Count);

constexpr std::size_t CounterSlot(Counter counter) {
    return static_cast<std::size_t>(counter);
}

struct CounterName {
    Counter Which;
    const char* Name; // as the SIGUSR1 line and the table in tools/README.md write it
};

constexpr CounterName kCounterNames[] = {
    {Counter::Transactions, "transactions"},
    {Counter::Refused, "refused"},
    {Counter::NoAnswer, "no answer"},
    {Counter::LineDown, "line down"},
    {Counter::Reopens, "reopens"},
    {Counter::ItemsPolled, "items polled"},
    {Counter::PollReads, "poll reads"},
    {Counter::Fetches, "fetches"},
    {Counter::Writes, "writes"},
    {Counter::BusyMs, "busy ms"},
    {Counter::RunningMs, "running ms"},
    {Counter::LineUp, "line up"},
    {Counter::OldestServedMs, "oldest served ms"},
    {Counter::Answering, "controller answering"},
    {Counter::LastFailure, "last failure"},
    {Counter::SinceAnswerS, "seconds since answer"},
    {Counter::PollRoundMs, "polling round ms"},
    {Counter::OldestValueMs, "oldest value ms"},
};

constexpr bool NamesFollowTheEnum() {
    for (std::size_t i = 0; i < sizeof kCounterNames / sizeof kCounterNames[0]; ++i) {
        if (CounterSlot(kCounterNames[i].Which) != i) return false;
    }
    return sizeof kCounterNames / sizeof kCounterNames[0] == kCounterCount;
}
static_assert(NamesFollowTheEnum(), "kCounterNames has one row per counter, in the order of the enum");

// The counters block: two input registers per counter, from kCounterBlockStart.
constexpr std::uint16_t kCounterBlockStart = 30000;
constexpr std::uint16_t kCounterBlockRegisters = static_cast<std::uint16_t>(2 * kCounterCount);

} // namespace gateway

#endif
