// The gateway's counters in the Prometheus text exposition format (version 0.0.4), for /metrics.
// The line metrics are the line counters, the same values as the counters block of input registers.
#ifndef DYX_GATEWAY_METRICS_TEXT_H
#define DYX_GATEWAY_METRICS_TEXT_H

#include <string>

#include "StatusSnapshot.h"

namespace gateway {

// One metric for each line counter, in the order of the Counter enum. Name is the family's name;
// Label, when not empty, is a label="value" pair that tells apart the counters sharing a family
// (the failures by cause). Milliseconds are exposed as seconds (Scale 1000: the value is divided).
struct CounterMetric {
    Counter Which;
    const char* Name;
    const char* Type; // "counter" or "gauge"
    const char* Label;
    std::uint32_t Scale; // 1, or 1000 for a counter in milliseconds shown in seconds
    const char* Help;
};

inline constexpr CounterMetric kCounterMetrics[] = {
    {Counter::Transactions, "dyx_gateway_line_transactions_total", "counter", "", 1,
     "Reads and writes made through the driver on the line."},
    {Counter::Refused, "dyx_gateway_line_failures_total", "counter", "cause=\"refused\"", 1,
     "Failed transactions and port failures of the line, by cause."},
    {Counter::NoAnswer, "dyx_gateway_line_failures_total", "counter", "cause=\"no_answer\"", 1, nullptr},
    {Counter::LineDown, "dyx_gateway_line_failures_total", "counter", "cause=\"line_down\"", 1, nullptr},
    {Counter::Reopens, "dyx_gateway_line_reopens_total", "counter", "", 1,
     "Times the port was opened again after the line went down."},
    {Counter::ItemsPolled, "dyx_gateway_line_items_polled", "gauge", "", 1, "Items the line keeps fresh now."},
    {Counter::PollReads, "dyx_gateway_line_poll_reads_total", "counter", "", 1, "Reads made by polling."},
    {Counter::Fetches, "dyx_gateway_line_fetches_total", "counter", "", 1,
     "Reads made because a client asked for an item not cached or too old."},
    {Counter::Writes, "dyx_gateway_line_writes_total", "counter", "", 1, "Writes the controller confirmed."},
    {Counter::BusyMs, "dyx_gateway_line_busy_seconds_total", "counter", "", 1000,
     "Time the line spent in transactions."},
    {Counter::RunningMs, "dyx_gateway_line_running_seconds_total", "counter", "", 1000, "Time since the line started."},
    {Counter::LineUp, "dyx_gateway_line_port_open", "gauge", "", 1,
     "1 while the line's port is open, 0 while it is being reopened."},
    {Counter::OldestServedMs, "dyx_gateway_line_oldest_served_age_seconds", "gauge", "", 1000,
     "The greatest age of a value served to a client since the line started."},
    {Counter::Answering, "dyx_gateway_line_answering", "gauge", "", 1,
     "1 when the controller answered the line's last transaction."},
    {Counter::LastFailure, "dyx_gateway_line_last_failure", "gauge", "", 1,
     "How the last failed transaction ended: 0 none yet, 1 refused, 2 no answer, 3 line down."},
    {Counter::SinceAnswerS, "dyx_gateway_line_since_answer_seconds", "gauge", "", 1,
     "Whole seconds since the controller last answered with a value or a confirmation."},
    {Counter::PollRoundMs, "dyx_gateway_line_poll_round_seconds", "gauge", "", 1000,
     "The length of the line's polling round."},
    {Counter::OldestValueMs, "dyx_gateway_line_oldest_value_age_seconds", "gauge", "", 1000,
     "The age of the oldest cached value among the items polled now."},
};

constexpr bool MetricsFollowTheEnum() {
    for (std::size_t i = 0; i < sizeof kCounterMetrics / sizeof kCounterMetrics[0]; ++i) {
        if (CounterSlot(kCounterMetrics[i].Which) != i) return false;
    }
    return sizeof kCounterMetrics / sizeof kCounterMetrics[0] == kCounterCount;
}
static_assert(MetricsFollowTheEnum(), "kCounterMetrics has one row per counter, in the order of the enum");

// `value` as a label value between double quotes: backslash, double quote and line feed escaped.
std::string MetricLabelValue(const std::string& value);

// `status` as the text of /metrics: every family with its HELP and TYPE lines, the line families
// labelled line (its index), device and unit.
std::string MetricsText(const GatewayStatus& status);

} // namespace gateway

#endif
