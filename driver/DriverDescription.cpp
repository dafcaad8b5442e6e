// Code 14: the driver's description and its banner, all constant data.
#include <string_view>

#include "DriverHandlers.h"
#include "DyxVersion.h"

namespace driver {
namespace {

// Columns between the two vertical bars: each box line is 1 space, bar, 59 columns, bar and
// newline, 63 bytes. Six such lines plus the leading newline give 379.
constexpr std::size_t kInnerWidth = 59;
// Byte values of code page 437 characters as the names give them, cast because plain char may be
// signed.
constexpr char kTopLeft = static_cast<char>(0xC9);
constexpr char kTopRight = static_cast<char>(0xBB);
constexpr char kBottomLeft = static_cast<char>(0xC8);
constexpr char kBottomRight = static_cast<char>(0xBC);
constexpr char kHorizontal = static_cast<char>(0xCD);
constexpr char kVertical = static_cast<char>(0xBA);
constexpr char kFullBlock = static_cast<char>(0xDB);
constexpr char kDarkShade = static_cast<char>(0xB2);
constexpr char kMediumShade = static_cast<char>(0xB1);
constexpr char kLightShade = static_cast<char>(0xB0);
// Eleven characters; PutLogoLine's fixed runs, 1 + 23 + 11 + 23 + 1, fill the 59 columns only at
// this length.
constexpr std::string_view kLogoText = " D Y X K V ";
constexpr std::string_view kInstalledText = "KEYENCE KV Series , driver Installed.";
constexpr std::string_view kProtocolText = "KEYENCE Super Micro PLC -  ascii Protocol";
constexpr std::string_view kVersionText = "RS-232 Line Driver   Version 7.00";

// True when `text` ends in "Version M.mm" with M the major and mm the minor version as two digits. The
// banner's bytes are fixed; this keeps them and project(VERSION) in CMakeLists.txt from drifting apart.
// A patch level does not show in the banner.
constexpr bool EndsWithVersion(std::string_view text, unsigned major, unsigned minor) {
    // Example: for kVersionText, rfind finds the last "Version ", the digit loop reads 7, and
    // exactly ".00" must follow. "Version 7.0" fails the length test and "Version 17.00" reads as
    // major 17.
    constexpr std::string_view kWord = "Version ";
    const std::size_t word = text.rfind(kWord);
    // A minor above 99 cannot be shown in two digits.
    if (word == std::string_view::npos || minor > 99) return false;
    std::size_t at = word + kWord.size();
    unsigned shownMajor = 0;
    std::size_t majorDigits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++majorDigits) {
        shownMajor = shownMajor * 10 + static_cast<unsigned>(text[at] - '0');
    }
    return majorDigits > 0 && shownMajor == major && text.size() == at + 3 && text[at] == '.' &&
           text[at + 1] == static_cast<char>('0' + minor / 10) && text[at + 2] == static_cast<char>('0' + minor % 10);
}
static_assert(EndsWithVersion(kVersionText, DYX_VERSION_MAJOR, DYX_VERSION_MINOR),
              "the banner's version line must show the major and minor version of project(VERSION)");
// Checks that the test also rejects the neighbouring versions, so the first assertion cannot pass
// vacuously.
static_assert(!EndsWithVersion(kVersionText, DYX_VERSION_MAJOR + 1, DYX_VERSION_MINOR) &&
                  !EndsWithVersion(kVersionText, DYX_VERSION_MAJOR, DYX_VERSION_MINOR + 1) &&
                  !EndsWithVersion("Version 7.0", 7, 0) && !EndsWithVersion("Version 17.00", 7, 0),
              "the version check tells other versions apart");

// Compile-time buffer: Length is the next write position and Bytes keeps one extra byte for the
// closing NUL.
struct Banner {
    char Bytes[kBannerLength + 1];
    std::size_t Length;

    // Nothing checks Length against the array, but kBanner is a constant, so any write past Bytes
    // stops the build.
    constexpr void Put(char byte, std::size_t count = 1) {
        for (std::size_t i = 0; i < count; ++i) Bytes[Length++] = byte;
    }
    constexpr void Put(std::string_view text) {
        for (char byte : text) Bytes[Length++] = byte;
    }
    constexpr void PutBoxEdge(char left, char right) {
        Put(' ');
        Put(left);
        Put(kHorizontal, kInnerWidth);
        Put(right);
        Put('\n');
    }
    // Needs leftSpaces plus the text's size to be at most 59, or the unsigned padding count wraps.
    constexpr void PutBoxLine(std::string_view text, std::size_t leftSpaces) {
        Put(' ');
        Put(kVertical);
        Put(' ', leftSpaces);
        Put(text);
        Put(' ', kInnerWidth - leftSpaces - text.size());
        Put(kVertical);
        Put('\n');
    }
    constexpr void PutLogoLine() {
        Put(' ');
        Put(kVertical);
        Put(' ');
        Put(kFullBlock, 5);
        Put(kDarkShade, 6);
        Put(kMediumShade, 6);
        Put(kLightShade, 6);
        Put(kLogoText);
        Put(kLightShade, 6);
        Put(kMediumShade, 6);
        Put(kDarkShade, 6);
        Put(kFullBlock, 5);
        Put(' ');
        Put(kVertical);
        Put('\n');
    }
};

constexpr Banner BuildBanner() {
    // Value-initialized, so Length starts at 0 and unused bytes are zero.
    Banner banner{};
    banner.Put('\n');
    banner.PutBoxEdge(kTopLeft, kTopRight);
    banner.PutLogoLine();
    // Example: this text has 37 characters, so 10 spaces go before it and 12 after.
    banner.PutBoxLine(kInstalledText, 10);
    banner.PutBoxLine(kProtocolText, 9);
    // Example: 33 characters give (59 − 33) / 2 = 13 spaces on each side.
    banner.PutBoxLine(kVersionText, (kInnerWidth - kVersionText.size()) / 2);
    banner.PutBoxEdge(kBottomLeft, kBottomRight);
    // The NUL after the 379 bytes lets BannerText and DescribeDriver hand out Bytes as a C string.
    banner.Bytes[banner.Length] = '\0';
    return banner;
}

constexpr Banner kBanner = BuildBanner();
static_assert(kBanner.Length == kBannerLength, "the banner is 379 characters");

constexpr std::uint32_t kFirstWord = 70;
constexpr std::uint32_t kFifthWord = 4;
constexpr std::uint32_t kLastWord = 0;
// In the header's codes: 9600 baud, 8 data bits, stop bits code 0 (one), parity code 2 (even).
constexpr SerialParams kDefaultSerialParams = {9600, 8, 0, 2};

} // namespace

const char* BannerText() {
    return kBanner.Bytes;
}

std::uint32_t DescribeDriver(const DriverRequest* request) {
    // Params must point at a DriverDescription; State is never read. Both text pointers lead to
    // static data that lives as long as the library.
    auto& description = *static_cast<DriverDescription*>(request->Params);
    description.FirstWord = kFirstWord;
    description.DriverName = kDriverName;
    description.Banner = kBanner.Bytes;
    description.StateSize = kStateSize;
    description.FifthWord = kFifthWord;
    description.DefaultSerialParams = kDefaultSerialParams;
    description.LastWord = kLastWord;
    return DYX_DONE;
}

} // namespace driver
