// Tables for dyx_gateway's configuration file: TOML text in, the options record or the mistakes (each
// with its line number) out; and how the file and the command line combine.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "GatewayConfig.h"
#include "GatewayOptions.h"

namespace gateway {
namespace {

// One table row for ReadGatewayConfig: a whole file's text and the messages it must give. The Name
// is shown through SCOPED_TRACE when a row fails.
struct ConfigCase {
    const char* Name;
    // The TOML text, read under the name t.toml, so each expected message starts with "t.toml:"
    // and the 1-based line of the mistake.
    const char* Text;
    std::vector<const char*> Errors; // each a part of one message, in order; empty when the file is accepted
};

const ConfigCase kConfigCases[] = {
    {"one line for every unit", "[[line]]\ndevice = \"/dev/ttyS0\"\n", {}},
    {"no line", "listen = \"127.0.0.1:1502\"\n", {"t.toml:1: no [[line]] table"}},
    {"syntax", "[[line]]\ndevice = \"/dev/ttyS0\nbaud = 9600\n", {"t.toml:2: "}},
    {"unknown keys, every one reported",
     "speed = 1\n[[line]]\ndevice = \"a\"\nbuad = 9600\n",
     {"t.toml:1: unknown key speed", "t.toml:4: unknown key buad in [[line]]"}},
    {"line settings through the command line's parser",
     "[[line]]\ndevice = \"a\"\nbaud = 0\nparity = \"sideways\"\ndata_bits = 9\nstop_bits = 3\n",
     {"t.toml:3: baud takes a rate", "t.toml:4: parity takes none", "t.toml:5: data_bits takes 5, 6, 7 or 8",
      "t.toml:6: stop_bits takes 1, 1.5 or 2"}},
    {"numbers and their ranges",
     "max_clients = 0\nmax_age = \"2000\"\nclient_idle = -1\n[[line]]\ndevice = \"a\"\nidle = 70000\n",
     {"t.toml:1: max_clients takes a number from 1 to 1000", "t.toml:2: max_age takes a whole number",
      "t.toml:3: client_idle takes seconds from 1", "t.toml:6: idle takes a whole number from 0 to 60000"}},
    {"listen and flags",
     "listen = \"nowhere\"\nread_only = \"yes\"\n[[line]]\ndevice = \"a\"\n",
     {"t.toml:1: listen takes ADDRESS:PORT", "t.toml:2: read_only takes true or false"}},
    {"status page address",
     "http = \"localhost\"\n[[line]]\ndevice = \"a\"\n[[line]]\nunit = 2\ndevice = \"b\"\nhttp = 1\n",
     {"t.toml:1: http takes ADDRESS:PORT", "t.toml:2: this [[line]] has no unit", "t.toml:7: unknown key http in"}},
    {"status page address as a number",
     "http = 8502\n[[line]]\ndevice = \"a\"\n",
     {"t.toml:1: http takes a text in quotes"}},
    {"device missing", "[[line]]\nunit = 1\n", {"t.toml:1: [[line]] needs device"}},
    {"several lines need units",
     "[[line]]\ndevice = \"a\"\n[[line]]\nunit = 2\ndevice = \"b\"\n",
     {"t.toml:1: this [[line]] has no unit"}},
    {"a unit on two lines, a device on two lines",
     "[[line]]\nunits = [1, 2]\ndevice = \"a\"\n[[line]]\nunit = 2\ndevice = \"a\"\n",
     {"t.toml:4: unit identifier 2 is given to two lines", "t.toml:4: device a is given to two lines"}},
    {"unit out of range", "[[line]]\nunits = [1, 256]\ndevice = \"a\"\n", {"t.toml:2: a unit identifier takes"}},
    {"poll groups",
     "[[line]]\ndevice = \"a\"\n[[line.poll]]\nitems = [\"holding:100-109\", \"coil:21\"]\ninterval = 500\n"
     "[[line.poll]]\nitems = [\"holding:10100\", \"registers:1\", \"input:5-2\", 7]\n",
     {"t.toml:6: [[line.poll]] needs interval", "t.toml:7: items: \"holding:10100\": holding 10100 is outside the map",
      "t.toml:7: items: \"registers:1\" is not", "t.toml:7: items: \"input:5-2\" is not",
      "t.toml:7: items takes texts"}},
    {"allow and writable",
     "allow = [\"127.0.0.1/32\", \"10.0.0.0/8\", \"::1\", \"10.0.0.1/8\", \"300.1.1.1\", \"10.0.0.0/33\"]\n"
     "writable = [\"holding:0-99\", \"input:16010\"]\n[[line]]\ndevice = \"a\"\n",
     {"t.toml:1: allow: \"10.0.0.1/8\" has bits set beyond", "t.toml:1: allow: \"300.1.1.1\" is not",
      "t.toml:1: allow: \"10.0.0.0/33\": the prefix takes 0 to 32",
      "t.toml:2: writable: \"input:16010\" is not a table"}},
};

// A row passes when three things hold: the file is accepted exactly when its Errors list is empty,
// the message count matches, and message i contains fragment i.
TEST(GatewayConfigTest, AcceptsWellFormedFilesAndReportsEveryMistakeWithItsLine) {
    for (const ConfigCase& c : kConfigCases) {
        SCOPED_TRACE(c.Name);
        GatewayOptions options;
        std::vector<std::string> errors;
        const bool accepted = ReadGatewayConfig(c.Text, "t.toml", options, errors);
        EXPECT_EQ(accepted, c.Errors.empty());
        // ASSERT ends the row here when the counts differ, before c.Errors[i] is read past its
        // end. The first message is printed to show what went wrong.
        ASSERT_EQ(errors.size(), c.Errors.size()) << (errors.empty() ? "" : errors.front());
        for (std::size_t i = 0; i < errors.size(); ++i) {
            // The match is on a substring. For example, "t.toml:4: parity takes none" matches a
            // message that goes on to list the other parities.
            EXPECT_NE(errors[i].find(c.Errors[i]), std::string::npos) << errors[i];
        }
    }
}

constexpr const char* kPlantConfig = R"(
listen = "127.0.0.1:5020"
read_only = true
max_clients = 8
poll_idle = 3000
max_age = 500
client_idle = 30
http = "0.0.0.0:8502"
allow = ["192.168.10.0/24", "fd00::/8"]
writable = ["holding:100-199", "coil:21"]

[[line]]
units = [1, 2]
device = "/dev/ttyUSB0"
baud = 19200
parity = "even"
data_bits = 7
stop_bits = 2
timeout = 150
idle = 20

[[line.poll]]
items = ["holding:100-109", "input:16010"]
interval = 250

[[line]]
unit = 3
device = "/dev/serial/by-id/usb-plant-line-2"
stop_bits = 1.5
)";

// Checks where each key of kPlantConfig lands in GatewayOptions, and the one-line summary built
// from the result.
TEST(GatewayConfigTest, FillsTheOptionsRecordFromAPlantFile) {
    GatewayOptions options;
    std::vector<std::string> errors;
    ASSERT_TRUE(ReadGatewayConfig(kPlantConfig, "plant.toml", options, errors)) << errors.front();
    EXPECT_EQ(options.ListenAddress, "127.0.0.1");
    EXPECT_EQ(options.ListenPort, 5020);
    EXPECT_TRUE(options.ReadOnly);
    EXPECT_EQ(options.MaxClients, 8u);
    EXPECT_EQ(options.PollIdleMs, 3000u);
    EXPECT_EQ(options.MaxAgeMs, 500u);
    EXPECT_EQ(options.ClientIdleSeconds, 30u);
    ASSERT_EQ(options.Allow.size(), 2u);
    EXPECT_EQ(options.Allow[0].Family, AF_INET);
    EXPECT_EQ(options.Allow[0].PrefixBits, 24);
    EXPECT_EQ(options.Allow[0].Address[2], 10);
    EXPECT_EQ(options.Allow[1].Family, AF_INET6);
    EXPECT_EQ(options.Allow[1].Address[0], 0xFD);
    // Writable is an optional field; it is set here because the file has a writable key.
    ASSERT_TRUE(options.Writable);
    ASSERT_EQ(options.Writable->size(), 2u);
    EXPECT_EQ((*options.Writable)[0].Table, ModbusTable::HoldingRegisters);
    EXPECT_EQ((*options.Writable)[0].First, 100);
    EXPECT_EQ((*options.Writable)[0].Last, 199);
    EXPECT_EQ((*options.Writable)[1].Table, ModbusTable::Coils);
    // A single address, as in "coil:21", becomes a range whose Last is that address.
    EXPECT_EQ((*options.Writable)[1].Last, 21);

    ASSERT_EQ(options.Lines.size(), 2u);
    const LineOption& first = options.Lines[0];
    // Listing units turns AnyUnit off. A line with no unit or units key, as in the first table
    // row, serves every unit.
    EXPECT_FALSE(first.AnyUnit);
    EXPECT_EQ(first.Units, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(first.Port, "/dev/ttyUSB0");
    EXPECT_EQ(first.Settings.Baud, std::optional<std::uint16_t>(19200));
    // Text and numbers in the file become codes: parity "even" gives 2, stop_bits 2 gives 2, and
    // on the second line stop_bits 1.5 gives 1.
    EXPECT_EQ(first.Settings.ParityCode, std::optional<std::uint16_t>(2));
    EXPECT_EQ(first.Settings.DataBits, std::optional<std::uint16_t>(7));
    EXPECT_EQ(first.Settings.StopBitsCode, std::optional<std::uint16_t>(2));
    EXPECT_EQ(first.Settings.TimeoutMs, std::optional<std::uint32_t>(150));
    // idle is kept in milliseconds as written, with no conversion.
    EXPECT_EQ(first.IdleMs, 20u);
    ASSERT_EQ(first.Polls.size(), 1u);
    EXPECT_EQ(first.Polls[0].IntervalMs, 250u);
    ASSERT_EQ(first.Polls[0].Ranges.size(), 2u);
    EXPECT_EQ(first.Polls[0].Ranges[1].Table, ModbusTable::InputRegisters);
    EXPECT_EQ(first.Polls[0].Ranges[1].First, 16010);
    const LineOption& second = options.Lines[1];
    EXPECT_EQ(second.Units, (std::vector<std::uint8_t>{3}));
    EXPECT_EQ(second.Port, "/dev/serial/by-id/usb-plant-line-2");
    EXPECT_EQ(second.Settings.StopBitsCode, std::optional<std::uint16_t>(1));
    // A setting the file leaves out stays empty rather than being filled with a default.
    EXPECT_FALSE(second.Settings.Baud);
    EXPECT_EQ(options.HttpAddress, "0.0.0.0");
    EXPECT_EQ(options.HttpPort, 8502);
    // The summary joins the units of all lines into one list, 1, 2, 3. It counts networks rather
    // than listing them, and the expected text keeps "1 poll groups" without changing it to the
    // singular.
    EXPECT_EQ(ConfigSummary(options), "2 lines (units 1, 2, 3), 1 poll groups, listening on 127.0.0.1:5020, status "
                                      "page on 0.0.0.0:8502, read-only, clients from 2 networks");
}

} // namespace
} // namespace gateway
