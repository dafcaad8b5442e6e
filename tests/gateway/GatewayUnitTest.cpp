// In-process tables for dyx_gateway: the Modbus map, the command line and who may reach it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <fstream>

#include "ClientAccess.h"
#include "GatewayConfig.h"
#include "GatewayLog.h"
#include "GatewayOptions.h"
#include "ModbusMap.h"

namespace gateway {
namespace {

// One row of the address table: a Modbus table and address, the driver address text expected for
// it, and the kind and write rule the found item must carry. When AddressText is null, FindMapItem
// must report the address as outside the map and the other fields go unchecked.
struct MapCase {
    ModbusTable Table;
    std::uint16_t Address;
    const char* AddressText; // nullptr: outside the map
    ItemKind Kind;
    WriteRule Rule;
};

// Short names so each row of kMapCases fits on one line.
constexpr auto kHolding = ModbusTable::HoldingRegisters;
constexpr auto kInput = ModbusTable::InputRegisters;
constexpr auto kCoils = ModbusTable::Coils;
constexpr auto kDiscrete = ModbusTable::DiscreteInputs;
constexpr auto kDriver = ItemKind::DriverItem;

// Rows probe both ends of blocks and the addresses just past them: holding 9999 and 10000 sit on
// either side of a boundary, while 10100 falls in a gap. An address can be in the map in one table
// and outside it in another: holding 15010 is outside while input 15013 is found, and coil 21 is
// found while discrete input 21 is not. Counter rows expect empty driver address text.
const MapCase kMapCases[] = {
    {kHolding, 0, "DM$0000", kDriver, WriteRule::AnyValue},
    {kHolding, 9999, "DM$9999", kDriver, WriteRule::AnyValue},
    {kHolding, 10000, "TM$0000", kDriver, WriteRule::AnyValue},
    {kHolding, 10099, "TM$0099", kDriver, WriteRule::AnyValue},
    {kHolding, 10100, nullptr, kDriver, WriteRule::ReadOnly},
    {kHolding, 11005, "RTR0005", kDriver, WriteRule::AnyValue},
    {kHolding, 12999, "RTP0999", kDriver, WriteRule::AnyValue},
    {kHolding, 13012, "RCR0012", kDriver, WriteRule::AnyValue},
    {kHolding, 14012, "RCP0012", kDriver, WriteRule::AnyValue},
    {kHolding, 15003, "RHR0003", kDriver, WriteRule::AnyValue},
    {kHolding, 15010, nullptr, kDriver, WriteRule::ReadOnly}, // the preset is an input register
    {kHolding, 15034, "RC20004", kDriver, WriteRule::AnyValue},
    {kHolding, 65535, nullptr, kDriver, WriteRule::ReadOnly},
    {kInput, 15013, "RHP0003", kDriver, WriteRule::ReadOnly},
    {kInput, 15024, "RC10004", kDriver, WriteRule::ReadOnly},
    {kInput, 16000, "AT00000", kDriver, WriteRule::ReadOnly},
    {kInput, 16001, "AT10000", kDriver, WriteRule::ReadOnly},
    {kInput, 16002, nullptr, kDriver, WriteRule::ReadOnly},
    {kInput, 16010, "ER$0000", kDriver, WriteRule::ReadOnly},
    {kInput, 16011, "RK$0000", kDriver, WriteRule::ReadOnly},
    {kInput, 0, nullptr, kDriver, WriteRule::ReadOnly},
    {kInput, 30000, "", ItemKind::Counter, WriteRule::ReadOnly},
    {kInput, 30035, "", ItemKind::Counter, WriteRule::ReadOnly},
    {kInput, 30036, nullptr, kDriver, WriteRule::ReadOnly},
    {kCoils, 0, "RD$00000", kDriver, WriteRule::AnyValue},
    {kCoils, 21, "RD$00105", kDriver, WriteRule::AnyValue}, // channel 1, bit 5
    {kCoils, 15999, "RD$99915", kDriver, WriteRule::AnyValue},
    {kCoils, 16005, "RT$00005", kDriver, WriteRule::AnyValue},
    {kCoils, 17012, "RC$00012", kDriver, WriteRule::AnyValue},
    {kCoils, 18024, "RCC00004", kDriver, WriteRule::ResetOnly},
    {kCoils, 18100, "M$$00000", kDriver, WriteRule::AnyValue},
    {kCoils, 18101, "ER$00000", ItemKind::ErrorReset, WriteRule::SetOnly},
    {kCoils, 18010, nullptr, kDriver, WriteRule::ReadOnly}, // high-speed counter contacts are inputs
    {kDiscrete, 18013, "RH$00003", kDriver, WriteRule::ReadOnly},
    {kDiscrete, 21, nullptr, kDriver, WriteRule::ReadOnly},
};

// FindMapItem's result must match whether AddressText is null. For found items, the text, kind and
// rule must match, and DataType must be 6 in the coil and discrete-input tables and 0 in the
// register tables.
TEST(ModbusMapTest, EveryAddressNamesItsItemOrIsOutsideTheMap) {
    for (const MapCase& c : kMapCases) {
        // The trace gives the table as its enum's integer value plus the address, so a failure
        // names its row.
        SCOPED_TRACE(std::to_string(static_cast<int>(c.Table)) + ":" + std::to_string(c.Address));
        MapItem item;
        const bool found = FindMapItem(c.Table, c.Address, item);
        // ASSERT returns from the whole test, not just this row, so one wrong presence hides every
        // later row.
        ASSERT_EQ(found, c.AddressText != nullptr);
        if (!found) continue;
        EXPECT_EQ(DriverAddressText(item), c.AddressText);
        EXPECT_EQ(item.Kind, c.Kind);
        EXPECT_EQ(item.Rule, c.Rule);
        const bool bit = c.Table == kCoils || c.Table == kDiscrete;
        EXPECT_EQ(item.DataType, bit ? 6u : 0u);
    }
}

// A request's items found at once are the items found one address at a time, across the ends of rows,
// and the count stops at the first address outside the map.
TEST(ModbusMapTest, ARangeFindsWhatEachAddressFinds) {
    // Count is how many addresses the request spans from First, and Found is how many items
    // FindMapItems must return. First is 32-bit, so a range written near 65535 does not wrap in
    // the case itself.
    struct RangeCase {
        ModbusTable Table;
        std::uint32_t First;
        std::size_t Count;
        std::size_t Found;
    };
    // For example, holding 10095 with count 10 finds 5 (10095 to 10099), because 10100 is outside
    // the map. Input 30000 with count 40 finds 36, because 30036 is outside, as kMapCases also
    // shows.
    const RangeCase cases[] = {
        {kHolding, 9990, 20, 20},  // DM into TM
        {kHolding, 10095, 10, 5},  // TM ends, a gap follows
        {kInput, 30000, 40, 36},   // the counters block ends
        {kCoils, 15995, 10, 10},   // relays into timer contacts
        {kDiscrete, 18005, 10, 0}, // starts outside the map
        {kHolding, 65530, 10, 0},  // outside, up to the top of the address space
        {kHolding, 9999, 1, 1},
    };
    // Item i of the range must equal a single lookup at First + i, field by field, including the
    // driver address text.
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.Table)) + ":" + std::to_string(c.First));
        std::vector<MapItem> items;
        // The ASSERT guards the indexing of items below: a short result stops the test before
        // items[i] is read.
        ASSERT_EQ(FindMapItems(c.Table, c.First, c.Count, items), c.Found);
        for (std::size_t i = 0; i < c.Found; ++i) {
            MapItem one;
            // The cast is exact because every case with Found above zero keeps First + Found - 1
            // below 65536.
            ASSERT_TRUE(FindMapItem(c.Table, static_cast<std::uint16_t>(c.First + i), one));
            EXPECT_EQ(items[i].Key, one.Key) << i;
            EXPECT_EQ(items[i].Kind, one.Kind) << i;
            EXPECT_EQ(items[i].Rule, one.Rule) << i;
            EXPECT_EQ(items[i].DataType, one.DataType) << i;
            EXPECT_EQ(items[i].CounterRegister, one.CounterRegister) << i;
            EXPECT_EQ(DriverAddressText(items[i]), DriverAddressText(one)) << i;
        }
    }
}

// The same address 15003 in holding registers and coils gives different keys, and holding 15003
// differs from input 15013, so a key alone tells items of different tables apart.
TEST(ModbusMapTest, KeysDifferBetweenTablesAndAddresses) {
    MapItem holding, input, coil;
    ASSERT_TRUE(FindMapItem(kHolding, 15003, holding));
    ASSERT_TRUE(FindMapItem(kInput, 15013, input));
    ASSERT_TRUE(FindMapItem(kCoils, 15003, coil));
    EXPECT_NE(holding.Key, input.Key);
    EXPECT_NE(holding.Key, coil.Key);
}

// One command line and the text its error message must contain.
struct OptionsCase {
    std::vector<std::string> Arguments;
    const char* Error; // a part of the message, or nullptr when the arguments are accepted
};

// Accepted rows use --port with a path, or several --line options, each UNIT=PORT followed by
// optional comma-separated baud, parity, data bits and stop bits. Each other row breaks one rule:
// --port with --line, a unit or port used twice, a unit outside 0 to 255 or not a number, an empty
// port or an extra field, a bad parity, a zero baud, an address without a port or a port above
// 65535, a host name, a missing value, a zero client limit, an unknown option or a stray argument.
const OptionsCase kOptionCases[] = {
    {{"--port", "/dev/ttyS0"}, nullptr},
    {{"--line", "1=/dev/ttyS0", "--line", "2=ttyUSB0,19200,none,8,1"}, nullptr},
    {{}, "no serial line given"},
    {{"--port", "a", "--line", "1=b"}, "either it or --line"},
    {{"--port", "a", "--port", "b"}, "--port given twice"},
    {{"--line", "1=a", "--line", "1=b"}, "unit identifier 1 is given to two lines"},
    {{"--line", "1=a", "--line", "2=a"}, "port a is given to two lines"},
    {{"--line", "256=a"}, "from 0 to 255"},
    {{"--line", "x=a"}, "from 0 to 255"},
    {{"--line", "1="}, "give a port name"},
    {{"--line", "1=a,9600,none,8,1,extra"}, "give a port name"},
    {{"--line", "1=a,9600,sideways"}, "--parity takes none"},
    {{"--line", "1=a,0"}, "--baud takes a rate"},
    {{"--port", "a", "--parity", "sideways"}, "--parity takes none"},
    {{"--port", "a", "--listen", "1502"}, "--listen takes ADDRESS:PORT"},
    {{"--port", "a", "--listen", "127.0.0.1:70000"}, "--listen takes ADDRESS:PORT"},
    {{"--port", "a", "--http", "8502"}, "--http takes ADDRESS:PORT"},
    {{"--port", "a", "--http", "[::1]:65536"}, "--http takes ADDRESS:PORT"},
    {{"--port", "a", "--http", "localhost:8502"}, "--http takes ADDRESS:PORT with a numeric"},
    {{"--port", "a", "--http"}, "--http needs a value"},
    {{"--port", "a", "--max-clients", "0"}, "--max-clients takes"},
    {{"--port", "a", "--max-age", "x"}, "--max-age takes"},
    {{"--port", "a", "--poll-idle"}, "--poll-idle needs a value"},
    {{"--port", "a", "--frobnicate", "1"}, "unknown option --frobnicate"},
    {{"--port", "a", "stray"}, "unexpected argument"},
};

// A row must be accepted exactly when Error is null. For rejected rows the message only has to
// contain Error as a substring, so messages can grow without breaking the test.
TEST(GatewayOptionsTest, AcceptsWellFormedCommandLinesAndSaysWhatIsWrongWithOthers) {
    for (const OptionsCase& c : kOptionCases) {
        std::string joined;
        for (const std::string& argument : c.Arguments) joined += argument + " ";
        SCOPED_TRACE(joined);
        GatewayOptions options;
        std::string error;
        const bool accepted = ParseGatewayOptions(c.Arguments, options, error);
        EXPECT_EQ(accepted, c.Error == nullptr) << error;
        if (c.Error != nullptr) {
            EXPECT_NE(error.find(c.Error), std::string::npos) << error;
        }
    }
}

TEST(GatewayOptionsTest, LineFieldsOverrideTheCommonSettingsAndEmptyFieldsKeepThem) {
    GatewayOptions options;
    std::string error;
    ASSERT_TRUE(ParseGatewayOptions(
        {"--baud",           "4800",   "--parity",    "odd",      "--timeout",    "250",         "--line",
         "7=ttyS1,19200,,7", "--line", "9=ttyS2",     "--listen", "0.0.0.0:5020", "--read-only", "--trace",
         "--max-age",        "500",    "--poll-idle", "3000",     "--http",       "[::1]:8502"},
        options, error))
        << error;
    // Lines keep the order in which they were given.
    ASSERT_EQ(options.Lines.size(), 2u);
    const LineOption& first = options.Lines[0];
    // A unit named by --line gives AnyUnit false and a unit list holding just that identifier.
    EXPECT_FALSE(first.AnyUnit);
    EXPECT_EQ(first.Units, std::vector<std::uint8_t>{7});
    EXPECT_EQ(first.Port, "ttyS1");
    EXPECT_EQ(first.Settings.Baud, std::optional<std::uint16_t>(19200));
    EXPECT_EQ(first.Settings.ParityCode, std::optional<std::uint16_t>(1)); // odd, from --parity
    EXPECT_EQ(first.Settings.DataBits, std::optional<std::uint16_t>(7));
    EXPECT_FALSE(first.Settings.StopBitsCode);
    EXPECT_EQ(first.Settings.TimeoutMs, std::optional<std::uint32_t>(250));
    EXPECT_EQ(options.Lines[1].Settings.Baud, std::optional<std::uint16_t>(4800));
    EXPECT_EQ(options.ListenAddress, "0.0.0.0");
    EXPECT_EQ(options.ListenPort, 5020);
    EXPECT_TRUE(options.ReadOnly);
    EXPECT_TRUE(options.Trace);
    EXPECT_EQ(options.MaxAgeMs, 500u);
    EXPECT_EQ(options.PollIdleMs, 3000u);
    // The brackets around an IPv6 --http address are dropped, leaving the bare address text.
    EXPECT_EQ(options.HttpAddress, "::1");
    EXPECT_EQ(options.HttpPort, 8502);
}

TEST(GatewayOptionsTest, PortServesEveryUnitAndListensOnLoopbackByDefault) {
    GatewayOptions options;
    std::string error;
    ASSERT_TRUE(ParseGatewayOptions({"--port", "/dev/pts/3", "--parity", "none"}, options, error)) << error;
    ASSERT_EQ(options.Lines.size(), 1u);
    EXPECT_TRUE(options.Lines[0].AnyUnit);
    EXPECT_EQ(options.Lines[0].Settings.ParityCode, std::optional<std::uint16_t>(0));
    EXPECT_EQ(options.ListenAddress, "127.0.0.1");
    EXPECT_EQ(options.ListenPort, 1502);
    EXPECT_FALSE(options.ReadOnly);
    EXPECT_TRUE(options.HttpAddress.empty()); // no status page unless asked for
}

// The configuration file and the command line together: options beside --config win over the file.
TEST(GatewayOptionsTest, OptionsBesideTheConfigurationFileWinOverIt) {
    // The file goes in the test's temporary directory. It sets max_age and read_only at top level
    // and has two [[line]] tables, the first with its own parity and baud.
    const std::string path = testing::TempDir() + "gateway-options-test.toml";
    // The temporary ofstream is flushed and closed at the end of this statement, before any parse
    // reads the file.
    std::ofstream(path) << "max_age = 500\nread_only = true\n"
                           "[[line]]\nunit = 1\ndevice = \"/dev/ttyS0\"\nparity = \"even\"\nbaud = 19200\n"
                           "[[line]]\nunit = 2\ndevice = \"/dev/ttyS1\"\n";
    // The expected results for each set of extra options: MaxAgeMs, the number of lines, and the
    // first line's baud and parity code.
    struct CombinedCase {
        std::vector<std::string> Options;
        std::uint32_t MaxAgeMs;
        std::size_t Lines;
        std::optional<std::uint16_t> FirstBaud;
        std::optional<std::uint16_t> FirstParity;
    };
    // With --baud 4800, the first line's own 19200 from the file is replaced, but its parity code
    // 2 stays. With --port, the file's two lines give way to one line with no baud or parity set.
    // read_only from the file holds in every case.
    const CombinedCase cases[] = {
        {{}, 500, 2, 19200, 2},
        {{"--max-age", "100"}, 100, 2, 19200, 2},
        {{"--baud", "4800"}, 500, 2, 4800, 2}, // a line setting applies over every line of the file
        {{"--port", "/dev/ttyUSB7"}, 500, 1, std::nullopt, std::nullopt}, // --port takes the place of the file's lines
    };
    for (const CombinedCase& c : cases) {
        std::vector<std::string> arguments = {"--config", path};
        arguments.insert(arguments.end(), c.Options.begin(), c.Options.end());
        SCOPED_TRACE(c.Options.empty() ? "the file alone" : c.Options.front());
        GatewayOptions options;
        std::string error;
        ASSERT_TRUE(ParseGatewayOptions(arguments, options, error)) << error;
        EXPECT_TRUE(options.ReadOnly);
        EXPECT_EQ(options.MaxAgeMs, c.MaxAgeMs);
        // The ASSERT guards the Lines[0] accesses below; every case expects at least one line.
        ASSERT_EQ(options.Lines.size(), c.Lines);
        EXPECT_EQ(options.Lines[0].Settings.Baud, c.FirstBaud);
        EXPECT_EQ(options.Lines[0].Settings.ParityCode, c.FirstParity);
    }

    // A missing file makes the parse fail with a message saying the configuration file cannot be
    // read.
    GatewayOptions options;
    std::string error;
    EXPECT_FALSE(ParseGatewayOptions({"--config", testing::TempDir() + "no-such-file.toml"}, options, error));
    EXPECT_NE(error.find("cannot read the configuration file"), std::string::npos) << error;
}

// A socket address of `text`, IPv4 or IPv6.
sockaddr_storage SocketAddress(const std::string& text) {
    // Value-initialised storage, so the port and every unused byte are zero and only the family
    // and address get set.
    sockaddr_storage address{};
    // Both references alias the same storage; after parsing, only the view whose family was set is
    // meaningful.
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    if (inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
    } else {
        // ADD_FAILURE records the failure but lets the test go on, and the returned address keeps
        // family zero.
        ADD_FAILURE() << text << " is no address";
    }
    return address;
}

// Allow holds network texts for ParseClientNetwork and Client is an address text. Allowed is what
// ClientAllowed must answer for that client, and Loopback is what IsLoopback must answer.
struct AllowCase {
    std::vector<const char*> Allow;
    const char* Client;
    bool Allowed;
    bool Loopback;
};

const AllowCase kAllowCases[] = {
    {{}, "192.0.2.7", true, false}, // no allow: everyone
    {{"127.0.0.1/32"}, "127.0.0.1", true, true},
    {{"127.0.0.1/32"}, "127.0.0.2", false, true},
    {{"127.0.0.1"}, "127.0.0.2", false, true}, // no /BITS: the one address
    {{"192.168.10.0/24"}, "192.168.10.255", true, false},
    {{"192.168.10.0/24"}, "192.168.11.1", false, false},
    {{"10.0.0.0/9"}, "10.127.255.255", true, false}, // a prefix that ends inside a byte
    {{"10.0.0.0/9"}, "10.128.0.0", false, false},
    {{"0.0.0.0/0"}, "203.0.113.9", true, false},
    {{"192.168.10.0/24"}, "::ffff:192.168.10.4", true, false},   // IPv4 through an IPv6 listener
    {{"::ffff:192.168.10.0/120"}, "192.168.10.4", false, false}, // a mapped network is an IPv6 one
    {{"127.0.0.1/32"}, "::ffff:127.0.0.2", false, true},
    {{"fd00::/8"}, "fd12::1", true, false},
    {{"fd00::/8"}, "fe80::1", false, false},
    {{"127.0.0.1/32"}, "::1", false, true}, // families differ
    {{"::1"}, "::1", true, true},
    {{"127.0.0.1/32", "192.168.10.0/24"}, "192.168.10.9", true, false},
};

// Every network must parse or the test stops; the client is then checked against the whole list at
// once.
TEST(ClientAccessTest, OnlyClientsOfTheAllowNetworksAreServedAndLoopbackIsKnown) {
    for (const AllowCase& c : kAllowCases) {
        std::string networks;
        std::vector<ClientNetwork> allow;
        for (const char* text : c.Allow) {
            networks += std::string(text) + " ";
            allow.emplace_back();
            std::string error;
            // The element is appended first and parsed into back(), so each network is filled in
            // place in the list.
            ASSERT_TRUE(ParseClientNetwork(text, allow.back(), error)) << error;
        }
        SCOPED_TRACE(std::string(c.Client) + " against " + networks);
        const sockaddr_storage client = SocketAddress(c.Client);
        EXPECT_EQ(ClientAllowed(allow, client), c.Allowed);
        EXPECT_EQ(IsLoopback(client), c.Loopback);
    }
}

// One exposure and a part of the warning text it must produce.
struct ExposureCase {
    WriteExposure Exposure; // Loopback, ReadOnly, WritableSet, AllowSet
    const char* Warning;    // a part of the warning; nullptr: none
};

// No warning when listening on loopback, when read-only, or when both writable ranges and allow
// networks are set. Otherwise the warning says what is open: every writable item to any client,
// only the writable ranges to any client, or every writable item to the allow networks.
const ExposureCase kExposureCases[] = {
    {{true, false, false, false}, nullptr},
    {{false, true, false, false}, nullptr},
    {{false, false, true, true}, nullptr},
    {{false, false, false, false}, "any client that reaches it can write every writable item of the map"},
    {{false, false, true, false}, "any client that reaches it can write the writable ranges"},
    {{false, false, false, true}, "clients of the allow networks can write every writable item"},
};

// The trace prints the four flags as digits, such as 0011. A warning must start with a fixed
// prefix naming the listen address and must also contain the row's text.
TEST(ClientAccessTest, ListenerBeyondLoopbackWithWritesOpenWarnsAndSaysWhatIsOpen) {
    for (const ExposureCase& c : kExposureCases) {
        const WriteExposure& e = c.Exposure;
        SCOPED_TRACE(std::to_string(e.Loopback) + std::to_string(e.ReadOnly) + std::to_string(e.WritableSet) +
                     std::to_string(e.AllowSet));
        const std::string warning = WriteExposureWarning(e, "0.0.0.0:1502");
        if (c.Warning == nullptr) {
            EXPECT_EQ(warning, "");
            continue;
        }
        // rfind from position 0 can only match at the very start, so this checks the prefix.
        EXPECT_EQ(warning.rfind("dyx_gateway: WARNING: listening on 0.0.0.0:1502, beyond this host", 0), 0u) << warning;
        EXPECT_NE(warning.find(c.Warning), std::string::npos) << warning;
    }
}

} // namespace
} // namespace gateway
