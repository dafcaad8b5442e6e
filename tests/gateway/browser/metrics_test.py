"""dyx_gateway's /metrics read by the Prometheus client library's own parser, and its line counters
held to the Modbus counter registers read with pymodbus at the same quiet moment.

Usage: metrics_test.py GATEWAY LIBRARY SIMULATOR"""

import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from prometheus_client.parser import text_string_to_metric_families
from pymodbus.client import ModbusTcpClient

from running_gateway import Gateway, Simulator, line_config

COUNTER_START = 30000
POLL_IDLE_MS = 300
QUIET_TRIES = 50

# The counters block in register order (tools/README.md), each with the metric that carries it:
# (name, extra label, milliseconds shown as seconds). None: a figure of the moment that moves on
# between two reads (running time, seconds since the last answer), compared by its presence only.
COUNTERS = [
    ("dyx_gateway_line_transactions_total", None, False),
    ("dyx_gateway_line_failures_total", ("cause", "refused"), False),
    ("dyx_gateway_line_failures_total", ("cause", "no_answer"), False),
    ("dyx_gateway_line_failures_total", ("cause", "line_down"), False),
    ("dyx_gateway_line_reopens_total", None, False),
    ("dyx_gateway_line_items_polled", None, False),
    ("dyx_gateway_line_poll_reads_total", None, False),
    ("dyx_gateway_line_fetches_total", None, False),
    ("dyx_gateway_line_writes_total", None, False),
    ("dyx_gateway_line_busy_seconds_total", None, True),
    None,  # running ms
    ("dyx_gateway_line_port_open", None, False),
    ("dyx_gateway_line_oldest_served_age_seconds", None, True),
    ("dyx_gateway_line_answering", None, False),
    ("dyx_gateway_line_last_failure", None, False),
    None,  # seconds since answer
    ("dyx_gateway_line_poll_round_seconds", None, True),
    ("dyx_gateway_line_oldest_value_age_seconds", None, True),
]


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def scrape(url):
    with urllib.request.urlopen(url + "/metrics", timeout=5) as reply:
        if not reply.headers["Content-Type"].startswith("text/plain; version=0.0.4"):
            fail(f"/metrics is served as {reply.headers['Content-Type']}")
        return reply.read().decode()


def samples_of(text):
    """{(sample name, frozenset of labels): value} from the official parser; any error fails."""
    samples = {}
    for family in text_string_to_metric_families(text):
        if not family.documentation:
            fail(f"{family.name} has no HELP")
        if family.type not in ("counter", "gauge"):
            fail(f"{family.name} is of type {family.type}")
        for sample in family.samples:
            samples[(sample.name, frozenset(sample.labels.items()))] = sample.value
    return samples


def counter_block(client):
    reply = client.read_input_registers(COUNTER_START, 2 * len(COUNTERS), slave=1)
    if reply.isError():
        fail(f"the counters block did not read: {reply}")
    words = reply.registers
    return [words[2 * i] << 16 | words[2 * i + 1] for i in range(len(COUNTERS))]


def main(gateway_path, library_path, simulator_path):
    simulator = Simulator(simulator_path, ["--set", "DM0100=5", "--set", "DM0101=6"])
    gateway = None
    client = None
    try:
        gateway = Gateway(gateway_path, library_path,
                          line_config(simulator.device, top=f"poll_idle = {POLL_IDLE_MS}\n"))
        client = ModbusTcpClient("127.0.0.1", port=gateway.modbus_port, timeout=3)
        if not client.connect():
            fail("pymodbus could not connect")
        # Some traffic of each kind: reads, a write, and a request answered with exception 02.
        reads = 0
        for _ in range(5):
            if client.read_holding_registers(100, 2, slave=1).isError():
                fail("a read of holding 100-101 failed")
            reads += 1
        if client.write_register(102, 77, slave=1).isError():
            fail("a write of holding 102 failed")
        if not client.read_holding_registers(65000, 1, slave=1).isError():
            fail("holding 65000 is outside the map but was answered")
        reads += 1

        # A quiet moment: polling stops once nobody asked for POLL_IDLE_MS, and the counters stop
        # moving; the metrics are scraped between two reads of the block that agree.
        block_reads = 0
        for _ in range(QUIET_TRIES):
            time.sleep(POLL_IDLE_MS / 1000)
            before = counter_block(client)
            text = scrape(gateway.url)
            after = counter_block(client)
            block_reads += 2
            if [b for b, row in zip(before, COUNTERS) if row] == [a for a, row in zip(after, COUNTERS) if row]:
                break
        else:
            fail(f"the counters never stood still over {QUIET_TRIES} tries")

        samples = samples_of(text)
        labels = {("line", "0"), ("device", simulator.device), ("unit", "any")}
        for index, row in enumerate(COUNTERS):
            if row is None:
                continue
            name, extra, seconds = row
            key = (name, frozenset(labels | ({extra} if extra else set())))
            if key not in samples:
                fail(f"{name} {extra or ''} is missing from /metrics")
            exposed = round(samples[key] * 1000) if seconds else samples[key]
            if exposed != before[index]:
                fail(f"{name} {extra or ''}: /metrics says {samples[key]}, register {COUNTER_START + 2 * index} says "
                     f"{before[index]}")
        for name in ("dyx_gateway_line_running_seconds_total", "dyx_gateway_line_since_answer_seconds"):
            if (name, frozenset(labels)) not in samples:
                fail(f"{name} is missing from /metrics")
        if before[0] == 0 or before[8] != 1:
            fail(f"the traffic did not reach the line: {before}")

        # The client side: requests by function (the block reads before the scrape included) and the
        # exception answered.
        client_side = {
            ("dyx_gateway_client_requests_total", frozenset({("function", "0x03")})): reads,
            ("dyx_gateway_client_requests_total", frozenset({("function", "0x06")})): 1,
            ("dyx_gateway_client_requests_total", frozenset({("function", "0x04")})): block_reads - 1,
            ("dyx_gateway_client_exceptions_total", frozenset({("code", "0x02")})): 1,
            ("dyx_gateway_client_connections", frozenset()): 1,
            ("dyx_gateway_client_connections_total", frozenset()): 1,
            ("dyx_gateway_client_refusals_total", frozenset()): 0,
        }
        for key, expected in client_side.items():
            if samples.get(key) != expected:
                fail(f"{key}: /metrics says {samples.get(key)}, expected {expected}")

        promtool = shutil.which("promtool")
        if promtool:
            checked = subprocess.run([promtool, "check", "metrics"], input=text.encode(), capture_output=True)
            if checked.returncode != 0:
                fail(f"promtool check metrics: {checked.stdout.decode()}{checked.stderr.decode()}")
        print(f"/metrics parsed: {len(samples)} samples; line counters equal to registers {COUNTER_START}-"
              f"{COUNTER_START + 2 * len(COUNTERS) - 1}" + ("; promtool agrees" if promtool else ""))
    finally:
        if client:
            client.close()
        if gateway:
            gateway.stop()
        simulator.stop()


if __name__ == "__main__":
    main(*sys.argv[1:4])
