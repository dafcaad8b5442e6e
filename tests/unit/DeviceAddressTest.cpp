// Device addresses: upper-casing, normalisation, both device tables, the digit check and code 3.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DeviceAddress.h"
#include "Protocol.h"

namespace {

using protocol::kNoDevice;

// One row of the address table: the text and data type given, the eight bytes AddressField must
// then hold, the index ResolveAddress must return (kNoDevice when it finds none) and the result
// ValidateAddress must give (0 accepted, 1 refused).
struct AddressCase {
    std::string Text;
    std::uint32_t DataType;
    std::string Field;
    std::uint16_t CommandIndex;
    std::uint32_t Result;
};

// Rows are upper-cased and padded with spaces to eight bytes, or cut at eight, which refuses
// ("DM$1234X9" becomes "DM$1234X"). Types 0x100 and 0x106 resolve as 0 and 6 do, while types 2 and
// 7 resolve nothing. "DM$12", a space or a letter among the digits are refused, yet still resolve
// to 20, so resolving and accepting are separate checks.
const AddressCase kAddressCases[] = {
    {"dm$1234", 0, "DM$1234 ", 20, 0},
    {"DM$1234", 1, "DM$1234 ", 20, 0},
    {"DM$1234", 0x100, "DM$1234 ", 20, 0},
    {"DM$1234", 6, "DM$1234 ", kNoDevice, 1},
    {"ER$1234", 0, "ER$1234 ", 10, 0},
    {"ER$12345", 6, "ER$12345", 1, 0},
    {"RD$00105", 6, "RD$00105", 6, 0},
    {"rd$00105", 0x106, "RD$00105", 6, 0},
    {"M$$00000", 6, "M$$00000", 0, 0},
    {"RC$00012", 6, "RC$00012", 2, 0},
    {"RH$00001", 6, "RH$00001", 3, 0},
    {"RCC00001", 6, "RCC00001", 4, 0},
    {"RT$00005", 6, "RT$00005", 5, 0},
    {"RK$0000", 0, "RK$0000 ", 11, 0},
    {"RCR0012", 0, "RCR0012 ", 12, 0},
    {"RCP0012", 0, "RCP0012 ", 13, 0},
    {"RHR0001", 0, "RHR0001 ", 14, 0},
    {"RHP0001", 0, "RHP0001 ", 15, 0},
    {"RC10001", 0, "RC10001 ", 16, 0},
    {"RC20003", 0, "RC20003 ", 17, 0},
    {"RTR0005", 0, "RTR0005 ", 18, 0},
    {"RTP0005", 0, "RTP0005 ", 19, 0},
    {"TM$0012", 0, "TM$0012 ", 21, 0},
    {"AT01234", 0, "AT01234 ", 22, 0},
    {"AT00000", 0, "AT00000 ", 22, 0},
    {"AT10000", 0, "AT10000 ", 23, 0},
    {"DM$12", 0, "DM$12   ", 20, 1},
    {"DM$12345", 0, "DM$12345", 20, 0},
    {"DM$123 ", 0, "DM$123  ", 20, 1},
    {"RD$0010", 6, "RD$0010 ", 6, 1},
    {"DM$12a4", 0, "DM$12A4 ", 20, 1},
    {"", 0, "        ", kNoDevice, 1},
    {"DM$1234", 2, "DM$1234 ", kNoDevice, 1},
    {"DM$1234", 7, "DM$1234 ", kNoDevice, 1},
    {"RD$00105", 0, "RD$00105", kNoDevice, 1},
    {"{}|~\x7f", 0, "[]\\^_   ", kNoDevice, 1},
    {"DM$\xe9"
     "234",
     0,
     "DM$\xe9"
     "234 ",
     20, 1},
    {"DM$1234X9", 0, "DM$1234X", kNoDevice, 1},
    {"RD$001050", 6, "RD$00105", kNoDevice, 1},
};

class DeviceAddressTest : public ::testing::Test {
protected:
    // Zeroing gives the tests that do not refill State a known AddressField.
    void SetUp() override { std::memset(&State, 0, sizeof State); }
    ChannelState State;
};

TEST_F(DeviceAddressTest, ValidateAddressTable) {
    for (const AddressCase& c : kAddressCases) {
        SCOPED_TRACE(c.Text + " type " + std::to_string(c.DataType));
        // The 0x55 fill makes any write past AddressField visible, which the CommandLength check
        // at the end catches as a change from 0x5555.
        std::memset(&State, 0x55, sizeof State);
        AddressParams params;
        // The 0xEE fill lets the checks below tell written result words from untouched ones: a
        // refusal must leave all of them, and HostWord1 and HostWord3 must stay in every row.
        std::memset(&params, 0xEE, sizeof params);
        params.AddressText = c.Text.c_str();
        params.DataType = c.DataType;
        const DriverRequest request = {&State, DYX_VALIDATE_ADDRESS, {0, 0}, &params};

        EXPECT_EQ(protocol::ValidateAddress(&request), c.Result);
        EXPECT_EQ(std::string(State.AddressField, 8), c.Field);
        // The index is checked on refused rows too.
        EXPECT_EQ(protocol::ResolveAddress(State, c.Text.c_str(), c.DataType), c.CommandIndex);
        if (c.Result == 0) {
            // An accepted address gets exactly these five result words, whatever its table.
            const std::uint32_t words[5] = {0, 0, 0, 255, 16};
            EXPECT_EQ(std::memcmp(params.ResultWords, words, sizeof words), 0);
        } else {
            for (std::uint32_t word : params.ResultWords) EXPECT_EQ(word, 0xEEEEEEEEu);
        }
        EXPECT_EQ(params.HostWord1, 0xEEEEEEEEu);
        EXPECT_EQ(params.HostWord3, 0xEEEEEEEEu);
        // Nothing past the field was written.
        EXPECT_EQ(State.CommandLength, 0x5555);
    }
}

// Only bytes 0x61 to 0x7F lose 0x20, so '{' to 0x7F become '[' to '_', and bytes from 0x80 up,
// such as 0xE9 in the table, pass unchanged.
TEST_F(DeviceAddressTest, UpperCaseFollowsTheByteRuleNotALocale) {
    for (int byte = 0; byte < 256; ++byte) {
        const char expected = byte >= 0x61 && byte <= 0x7F ? static_cast<char>(byte - 0x20) : static_cast<char>(byte);
        EXPECT_EQ(protocol::UpperCaseChar(static_cast<char>(byte)), expected) << byte;
    }
}

// The second call must pad with spaces over the "0105" left by the first; otherwise the field
// would read "DM$10105".
TEST_F(DeviceAddressTest, ShorterAddressLeavesNothingOfTheLongerOne) {
    protocol::NormalizeAddress(State, "RD$00105");
    protocol::NormalizeAddress(State, "DM$1");
    EXPECT_EQ(std::string(State.AddressField, 8), "DM$1    ");
}

TEST_F(DeviceAddressTest, NormalizeReadsNoFurtherThanTheNinthCharacter) {
    // Nine readable bytes and no NUL: a read past the ninth would run off the array (ASan).
    const char text[9] = {'D', 'M', '$', '1', '2', '3', '4', '5', '6'};
    // Eight bytes fill the field and the ninth, being no NUL, makes the text too long, so the call
    // returns false. The ninth byte is also the last one it may read.
    EXPECT_FALSE(protocol::NormalizeAddress(State, text));
    EXPECT_EQ(std::string(State.AddressField, 8), "DM$12345");
    const char exact[9] = {'R', 'D', '$', '0', '0', '1', '0', '5', '\0'};
    // Eight characters with the NUL as the ninth fit exactly and are accepted.
    EXPECT_TRUE(protocol::NormalizeAddress(State, exact));
}

// "DM$1234x" is stored as "DM$1234X": type 0 checks only the four digits after the prefix and
// accepts. Types 6 and 3 also reach the fifth position, find 'X' and refuse.
TEST_F(DeviceAddressTest, CheckDigitsLooksOnlyAtTheDigitsOfTheDataType) {
    protocol::NormalizeAddress(State, "DM$1234x");
    EXPECT_EQ(protocol::CheckDigits(State, 0), 0);
    EXPECT_EQ(protocol::CheckDigits(State, 6), 1);
    EXPECT_EQ(protocol::CheckDigits(State, 3), 1);
    // '/' and ':' sit just below '0' and just above '9', so the digit range must be exact at both
    // ends.
    protocol::NormalizeAddress(State, "DM$/:00");
    EXPECT_EQ(protocol::CheckDigits(State, 0), 1);
}

} // namespace
