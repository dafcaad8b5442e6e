// Write transaction (code 7) against the recording fake: every row of the write table, the bit
// rule, the "OK" check, attempts.
#include <gtest/gtest.h>

#include "FakePortFixture.h"
#include "ItemRequest.h"
#include "Protocol.h"

namespace {

using fake::Line;

class WriteTransactionTest : public FakePortTest {
protected:
    // Passes the item's embedded request to protocol::WriteItem and hands back its result code
    // unchanged.
    std::uint32_t Write(ItemRequest& item) { return protocol::WriteItem(&item.Request); }
};

struct WriteCase {
    const char* Address;
    std::uint32_t DataType;
    std::uint16_t Value;
    // Example: {"DM$12", 0, 9} must send "WR DM12   00009": the value is zero-padded to five
    // digits and the address is space-padded.
    const char* Line; // without the CR; null when nothing may be sent
};

// Bit rows (data type 6) show the bit rule: only the value 1 sends a set. Any other value, such as
// 0, 2, 5 or 65535, sends a reset. RCC00001 accepts only a reset.
const WriteCase kWriteCases[] = {
    {"DM$1234", 0, 42, "WR DM1234 00042"},
    {"DM$1234", 0, 0, "WR DM1234 00000"},
    {"DM$1234", 1, 65535, "WR DM1234 65535"},
    {"TM$0012", 0, 7, "WR TM12 00007"},
    {"RCR0012", 0, 100, "WR C012 00100"},
    {"RCP0012", 0, 100, "WS C012 00100"},
    {"RTR0005", 0, 300, "WR T005 00300"},
    {"RTP0005", 0, 300, "WS T005 00300"},
    {"RHR0001", 0, 300, "WR CTH1 00300"},
    {"RC20002", 0, 300, "WS CTC2 00300"},
    {"RD$00105", 6, 1, "ST 00105"},
    {"RD$00105", 6, 0, "RS 00105"},
    {"RD$00105", 0x106, 2, "RS 00105"},
    {"RD$00105", 6, 65535, "RS 00105"},
    {"RC$00012", 6, 1, "ST C012"},
    {"RC$00012", 6, 0, "RS C012"},
    {"RT$00005", 6, 1, "ST T005"},
    {"RT$00005", 6, 0, "RS T005"},
    {"RCC00001", 6, 0, "RS CTC1"},
    {"RCC00001", 6, 1, nullptr},
    {"M$$00000", 6, 1, "M1"},
    {"M$$00000", 6, 0, "M0"},
    {"M$$00000", 6, 5, "M0"},
    {"DM$12AB", 0, 9, "WR DM12AB 00009"},
    {"DM$12", 0, 9, "WR DM12   00009"},
    {"RHP0001", 0, 1, nullptr},
    {"RC10001", 0, 1, nullptr},
    {"ER$0000", 0, 1, nullptr},
    {"RK$0000", 0, 1, nullptr},
    {"AT00000", 0, 1, nullptr},
    {"AT10000", 0, 1, nullptr},
    {"ER$00000", 6, 1, nullptr},
    {"RH$00001", 6, 1, nullptr},
    {"DM$1234", 6, 1, nullptr},
    {"DM$1234", 3, 1, nullptr},
    {"DM$1234567", 0, 1, nullptr},
};

TEST_F(WriteTransactionTest, EveryRowSendsItsExactLine) {
    for (const WriteCase& c : kWriteCases) {
        SCOPED_TRACE(std::string(c.Address) + " = " + std::to_string(c.Value));
        // SetUp runs again for each row, so each row starts with an empty fake and a freshly
        // opened port.
        SetUp();
        OpenChannelPort();
        Fake().Replies.push_back(Line("OK\r\n"));
        ItemRequest item(State, DYX_WRITE_ITEM, c.Address, c.DataType, c.Value);
        if (c.Line == nullptr) {
            // A refused row must return 1 without touching the fake port at all. That means no
            // write, no purge and no handshake.
            EXPECT_EQ(Write(item), 1u);
            EXPECT_TRUE(Fake().Calls.empty());
        } else {
            EXPECT_EQ(Write(item), 0u);
            EXPECT_EQ(Lines(), std::vector<std::string>{std::string(c.Line) + "\r"});
        }
        // The write never alters the caller's value, and the guards around the request stay
        // untouched.
        EXPECT_EQ(item.Value(), c.Value);
        EXPECT_TRUE(item.GuardsIntact());
    }
}

TEST_F(WriteTransactionTest, OnlyAReplyBeginningWithOkIsAccepted) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"OK", 0}, {"OK and more", 0}, {"OKAY", 0}, {"ok", 1}, {"O", 1}, {"", 1}, {"E1", 1}, {"NG", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        SetUp();
        OpenChannelPort();
        // The second "OK" is queued to prove that a rejected reply is not retried. The reply check
        // is case-sensitive and matches only the prefix, so "OKAY" passes and "ok" fails.
        Fake().Replies = {Line(std::string(c.first) + "\r\n"), Line("OK\r\n")};
        ItemRequest item(State, DYX_WRITE_ITEM, "DM$1234", 0, 42);
        EXPECT_EQ(Write(item), c.second);
        EXPECT_EQ(Lines().size(), 1u);
    }
}

TEST_F(WriteTransactionTest, TwoSilencesThenOkTakeThreeLines) {
    OpenChannelPort();
    // Each empty reply is a silence that makes the same command go out again.
    Fake().Replies = {{}, {}, Line("OK\r\n")};
    ItemRequest item(State, DYX_WRITE_ITEM, "RD$00105", 6, 1);
    EXPECT_EQ(Write(item), 0u);
    EXPECT_EQ(Lines(), std::vector<std::string>(3, "ST 00105\r"));
}

TEST_F(WriteTransactionTest, RefusedWriteStillBringsTheLinkUpFirst) {
    // With the link down, the handshake comes before the item check. Six unanswered "CR" attempts
    // give result 2 even though the item is invalid.
    OpenChannelPort(false);
    ItemRequest item(State, DYX_WRITE_ITEM, "DM$1234", 6, 1);
    EXPECT_EQ(Write(item), 2u);
    EXPECT_EQ(Lines(), std::vector<std::string>(6, "CR\r"));

    SetUp();
    OpenChannelPort(false);
    // A "CC" reply brings the link up after one "CR". Only then is the item refused with 1.
    Fake().Replies = {Line("CC\r\n")};
    ItemRequest refused(State, DYX_WRITE_ITEM, "RCC00001", 6, 1);
    EXPECT_EQ(Write(refused), 1u);
    EXPECT_EQ(Lines(), std::vector<std::string>{"CR\r"});
}

} // namespace
