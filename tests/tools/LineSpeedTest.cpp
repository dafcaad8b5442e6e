// What the simulator makes of its replies for a host reading the line at another speed, and the
// items that change by themselves.
#include <gtest/gtest.h>

#include <memory>

#include "ChangingItems.h"
#include "LineSpeed.h"

namespace simulator {
namespace {

struct ResampleCase {
    const char* Name;
    std::string Bytes;
    std::uint32_t SenderBaud;
    std::uint32_t ReceiverBaud;
    std::string Received;
};

// Worked by hand: at twice the receiver's speed, a NUL's nine low bits last four and a half of the
// receiver's, so it reads the start bit, three low data bits and five high ones: F8. At half the
// receiver's speed, FF's start bit covers the receiver's start bit and its first data bit: FE.
const ResampleCase kResampleCases[] = {
    {"same speed", "01234\r\n", 19200, 19200, "01234\r\n"},
    {"twice as fast", std::string(1, '\0'), 19200, 9600, "\xF8"},
    {"half as fast", "\xFF", 9600, 19200, "\xFE"},
    {"nothing sent", "", 19200, 9600, ""},
};

TEST(LineSpeedTest, AReceiverAtAnotherSpeedReadsWhatTheBitsSay) {
    for (const ResampleCase& c : kResampleCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ResampleAtRate(c.Bytes, c.SenderBaud, c.ReceiverBaud), c.Received);
    }
}

TEST(LineSpeedTest, AReplyAtAnotherSpeedLosesItsLineEnd) {
    for (std::uint32_t receiver : {9600U, 38400U, 57600U}) {
        SCOPED_TRACE(receiver);
        const std::string received = ResampleAtRate("CC\r\n", 19200, receiver);
        EXPECT_NE(received, "CC\r\n");
        EXPECT_EQ(received.find("CC"), std::string::npos) << "no trace of the text survives";
    }
}

TEST(ChangingItemsTest, ARampCountsUpPerPeriodAndABitToggles) {
    auto memory = std::make_unique<ControllerMemory>();
    memory->DataMemory[100] = 65534;
    std::string error;
    ChangingItem ramp;
    ChangingItem toggle;
    ASSERT_TRUE(ParseChangingItem("DM0100:100", *memory, ramp, error)) << error;
    ASSERT_TRUE(ParseChangingItem("00105:250", *memory, toggle, error)) << error;
    EXPECT_EQ(memory->DataMemory[100], 65534) << "parsing changes nothing";
    ChangingItems items({ramp, toggle});
    items.CatchUp(*memory, std::chrono::milliseconds(99));
    EXPECT_EQ(memory->DataMemory[100], 65534);
    items.CatchUp(*memory, std::chrono::milliseconds(100));
    EXPECT_EQ(memory->DataMemory[100], 65535);
    items.CatchUp(*memory, std::chrono::milliseconds(300));
    EXPECT_EQ(memory->DataMemory[100], 1) << "65535 wraps to 0";
    EXPECT_TRUE(memory->Relay(1, 5));
    items.CatchUp(*memory, std::chrono::milliseconds(500));
    EXPECT_FALSE(memory->Relay(1, 5));
    EXPECT_EQ(memory->DataMemory[100], 3);
}

struct ChangingItemErrorCase {
    const char* Text;
    const char* Message;
};

const ChangingItemErrorCase kChangingItemErrors[] = {
    {"DM0100", "ITEM:PERIOD_MS"},       {"DM0100:", "ITEM:PERIOD_MS"},       {":100", "ITEM:PERIOD_MS"},
    {"DM0100:0", "from 1 to 86400000"}, {"DM0100:1x", "from 1 to 86400000"}, {"XY12:100", "unknown item"},
    {"DM99999:100", "unknown item"},
};

TEST(ChangingItemsTest, BadItemsAndPeriodsAreNamed) {
    auto memory = std::make_unique<ControllerMemory>();
    for (const ChangingItemErrorCase& c : kChangingItemErrors) {
        SCOPED_TRACE(c.Text);
        ChangingItem item;
        std::string error;
        EXPECT_FALSE(ParseChangingItem(c.Text, *memory, item, error));
        EXPECT_NE(error.find(c.Message), std::string::npos) << error;
    }
}

} // namespace
} // namespace simulator
