// Writes the Prometheus text format by hand: the format is a few lines per family, and the only
// text that needs care is a label value (a device path may hold quotes and backslashes).
#include "MetricsText.h"

#include <cstdio>

namespace gateway {

namespace {

// Only backslash and newline are escaped, as the HELP line asks; a quote stays as it is, so "a\b"
// becomes "a\\b".
std::string HelpText(const char* help) {
    std::string text;
    for (const char* c = help; *c != '\0'; ++c) {
        if (*c == '\\') {
            text += "\\\\";
        } else if (*c == '\n') {
            text += "\\n";
        } else {
            text += *c;
        }
    }
    return text;
}

// The HELP and TYPE lines of a family, written once before its first sample.
void Family(std::string& text, const char* name, const char* type, const char* help) {
    text += std::string("# HELP ") + name + " " + HelpText(help) + "\n# TYPE " + name + " " + type + "\n";
}

// An exact decimal: a count, or milliseconds as seconds with three decimals.
std::string Number(std::uint64_t value, std::uint32_t scale) {
    // With scale 1000 the value is split into whole and thousandths, so 61500 gives "61.500" and 5
    // gives "0.005"; any other scale prints the plain count.
    char digits[32];
    if (scale == 1000) {
        std::snprintf(digits, sizeof digits, "%llu.%03llu", static_cast<unsigned long long>(value / 1000),
                      static_cast<unsigned long long>(value % 1000));
    } else {
        std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    }
    return digits;
}

void Sample(std::string& text, const std::string& name, const std::string& labels, const std::string& value) {
    // A sample with no labels has no braces, as in "dyx_gateway_uptime_seconds 12.000".
    text += name + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
}

std::string Hex(std::size_t code) {
    char digits[8];
    // Code 3 gives "0x03"; the buffer holds "0x", two digits and the terminator.
    std::snprintf(digits, sizeof digits, "0x%02X", static_cast<unsigned>(code));
    return digits;
}

std::string LineLabels(std::size_t index, const LineStatus& line) {
    // The line's index keeps two lines with the same device or units apart as distinct series.
    return "line=\"" + std::to_string(index) + "\",device=" + MetricLabelValue(line.Device) +
           ",unit=" + MetricLabelValue(line.Units);
}

} // namespace

std::string MetricLabelValue(const std::string& value) {
    // Backslash, quote and newline are escaped and the whole is quoted, so a"b becomes "a\"b".
    std::string text = "\"";
    for (const char c : value) {
        if (c == '\\') {
            text += "\\\\";
        } else if (c == '"') {
            text += "\\\"";
        } else if (c == '\n') {
            text += "\\n";
        } else {
            text += c;
        }
    }
    return text + "\"";
}

std::string MetricsText(const GatewayStatus& status) {
    std::string text;
    Family(text, "dyx_gateway_line_info", "gauge", "The line's name and settings; always 1.");
    // One info sample per line, always 1, carrying the name and settings as labels.
    for (std::size_t i = 0; i < status.Lines.size(); ++i) {
        const LineStatus& line = status.Lines[i];
        Sample(text, "dyx_gateway_line_info",
               LineLabels(i, line) + ",name=" + MetricLabelValue(line.Name) +
                   ",settings=" + MetricLabelValue(line.Settings),
               "1");
    }
    // The samples of one family stay together, as the format asks: the rows that share a name are
    // written one after another for each line.
    for (std::size_t first = 0; first < kCounterCount;) {
        // Rows are grouped only while neighbouring rows share a name: with rows 0 and 1 named
        // alike and row 2 not, first is 0 and end is 2, and row 2 starts the next family.
        const CounterMetric& head = kCounterMetrics[first];
        std::size_t end = first + 1;
        while (end < kCounterCount && std::string(kCounterMetrics[end].Name) == head.Name) ++end;
        Family(text, head.Name, head.Type, head.Help);
        for (std::size_t i = 0; i < status.Lines.size(); ++i) {
            const LineStatus& line = status.Lines[i];
            for (std::size_t row = first; row < end; ++row) {
                const CounterMetric& metric = kCounterMetrics[row];
                std::string labels = LineLabels(i, line);
                // A row's own label, when not empty, is added after the line's labels so rows of
                // one family differ.
                if (*metric.Label != '\0') labels += std::string(",") + metric.Label;
                Sample(text, metric.Name, labels, Number(line.Counters[CounterSlot(metric.Which)], metric.Scale));
            }
        }
        first = end;
    }

    const ServerStatus& server = status.Server;
    Family(text, "dyx_gateway_client_connections", "gauge", "Modbus client connections open now.");
    Sample(text, "dyx_gateway_client_connections", "", Number(server.Connected, 1));
    Family(text, "dyx_gateway_client_connections_total", "counter",
           "Modbus client connections accepted since the listener started.");
    Sample(text, "dyx_gateway_client_connections_total", "", Number(server.Accepted, 1));
    Family(text, "dyx_gateway_client_refusals_total", "counter",
           "Modbus client connections closed at once: outside the allowed networks, or over the limit.");
    Sample(text, "dyx_gateway_client_refusals_total", "", Number(server.Refused, 1));
    Family(text, "dyx_gateway_client_requests_total", "counter", "Modbus requests served, by function code.");
    for (std::size_t code = 0; code < server.RequestsByFunction.size(); ++code) {
        // Function codes never seen are left out, so only the codes clients used appear.
        if (server.RequestsByFunction[code] == 0) continue;
        Sample(text, "dyx_gateway_client_requests_total", "function=\"" + Hex(code) + "\"",
               Number(server.RequestsByFunction[code], 1));
    }
    Family(text, "dyx_gateway_client_exceptions_total", "counter", "Modbus exceptions answered, by exception code.");
    for (std::size_t code = 0; code < server.ExceptionsByCode.size(); ++code) {
        // As with functions, only exception codes answered at least once get a sample.
        if (server.ExceptionsByCode[code] == 0) continue;
        Sample(text, "dyx_gateway_client_exceptions_total", "code=\"" + Hex(code) + "\"",
               Number(server.ExceptionsByCode[code], 1));
    }
    Family(text, "dyx_gateway_uptime_seconds", "gauge", "Time since the lines and the listener started.");
    // UptimeMs is milliseconds; scale 1000 prints it as seconds.
    Sample(text, "dyx_gateway_uptime_seconds", "", Number(status.UptimeMs, 1000));
    return text;
}

} // namespace gateway
