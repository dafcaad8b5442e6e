// Fuzz targets: guarded host records and exactly sized host texts.
#include "HostMemory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "DyxDriver.h"

namespace fuzz {
namespace {

// Records start on multiples of this, so any record type placed in the arena is aligned.
constexpr std::size_t kRecordAlignment = alignof(std::max_align_t);

} // namespace

void Fail(const char* what, std::uint32_t functionCode) {
    std::fprintf(stderr, "fuzz invariant broken after function code %u: %s\n", static_cast<unsigned>(functionCode),
                 what);
    std::abort();
}

// The driver reports the size through a describe call. The answer is cached in a function-local
// static, so every later call returns that first answer.
std::uint32_t StateSize() {
    static const std::uint32_t stateSize = [] {
        DriverDescription description{};
        DriverRequest request{};
        request.FunctionCode = DYX_DESCRIBE_DRIVER;
        request.Params = &description;
        if (DyxMain(&request) != DYX_DONE) Fail("describe failed", DYX_DESCRIBE_DRIVER);
        // A smaller size would let the driver write past the record that the host allocated for
        // each channel.
        if (description.StateSize < sizeof(ChannelState)) Fail("StateSize below the record", DYX_DESCRIBE_DRIVER);
        return description.StateSize;
    }();
    return stateSize;
}

// The extra guard bytes leave room for the guard that Place requires behind the last record.
HostArena::HostArena(std::size_t capacity) : Bytes(capacity + kGuardBytes, kPattern) {}

void HostArena::Clear() {
    std::fill(Bytes.begin(), Bytes.end(), kPattern);
    Used = 0;
}

void* HostArena::Place(std::size_t length) {
    // Skips a guard after the previous record, then rounds up to the alignment. For example, with
    // an alignment of 16: Used 0 gives start (0+32+15)/16*16 = 32, and after a 40-byte record Used
    // is 72, so the next start is (72+32+15)/16*16 = 112.
    const std::size_t start = (Used + kGuardBytes + kRecordAlignment - 1) / kRecordAlignment * kRecordAlignment;
    // The last record needs a guard behind it as well.
    if (start + length + kGuardBytes > Bytes.size()) Fail("host arena too small for its records", 0);
    Used = start + length;
    return Bytes.data() + start;
}

void HostArena::Snapshot() {
    SnapshotBytes = Bytes;
}

bool HostArena::UnchangedExcept(const std::vector<ByteRange>& allowed) const {
    // The allowed ranges as offsets, in order; the bytes between them must match the snapshot.
    const auto base = reinterpret_cast<std::uintptr_t>(Bytes.data());
    std::vector<std::pair<std::size_t, std::size_t>> skipped;
    for (const ByteRange& range : allowed) {
        const auto start = reinterpret_cast<std::uintptr_t>(range.Start);
        if (start < base || start - base + range.Length > Bytes.size()) Fail("an allowed range outside the arena", 0);
        skipped.emplace_back(start - base, start - base + range.Length);
    }
    // Sorting by offset lets one forward pass compare only the gaps between allowed ranges.
    std::sort(skipped.begin(), skipped.end());
    std::size_t position = 0;
    for (const auto& [start, end] : skipped) {
        if (start > position &&
            std::memcmp(Bytes.data() + position, SnapshotBytes.data() + position, start - position) != 0) {
            return false;
        }
        // Taking the max keeps a range nested inside an earlier one from moving the position back.
        position = std::max(position, end);
    }
    // Compares the tail after the last allowed range, which includes the final guard.
    return std::memcmp(Bytes.data() + position, SnapshotBytes.data() + position, Bytes.size() - position) == 0;
}

HostText::HostText(const std::string& text) : Bytes(static_cast<char*>(std::malloc(text.size() + 1))), Copy(text) {
    if (Bytes == nullptr) Fail("out of memory for a host text", 0);
    std::memcpy(Bytes, text.data(), text.size());
    Bytes[text.size()] = '\0';
}

HostText::~HostText() {
    std::free(Bytes);
}

bool HostText::Unchanged() const {
    return std::memcmp(Bytes, Copy.data(), Copy.size()) == 0 && Bytes[Copy.size()] == '\0';
}

} // namespace fuzz
