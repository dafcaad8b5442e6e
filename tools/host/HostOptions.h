// Command line of dyx_host: subcommands, addresses, line settings and their parsing.
#ifndef DYX_HOST_HOST_OPTIONS_H
#define DYX_HOST_HOST_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LineSettings.h"

namespace host {

// dyx_host's defaults, which the --help text states.
constexpr std::uint32_t kDefaultIntervalMs = 1000;
// probe: a short time-out keeps each setting tried under a second (every attempt of the handshake).
constexpr std::uint32_t kProbeTimeoutMs = 100;

enum class HostCommand { Describe, Check, Read, Write, Watch, Probe };

struct HostOptions {
    bool ShowHelp = false;
    HostCommand Command = HostCommand::Describe;
    std::vector<std::string> Addresses;
    std::uint16_t Value = 0; // write only
    std::string LibraryPath; // empty: DefaultLibraryPath()
    std::string Port;
    client::LineSettings Line;             // unset line settings take the driver's defaults
    std::optional<std::uint32_t> DataType; // unset: guessed from each address
    std::uint32_t IntervalMs = kDefaultIntervalMs;
    std::optional<std::uint64_t> Count;
    bool Trace = false;     // every line sent and received, on standard error
    bool KeepGoing = false; // read: go on after a communication failure
    bool Csv = false;       // watch: comma-separated lines
};

// Parses the arguments after the program name. Options may stand anywhere. Returns false with a
// message in `error` for a usage error; `options.ShowHelp` set means print the usage and stop.
bool ParseHostOptions(const std::vector<std::string>& arguments, HostOptions& options, std::string& error);

// The --help text.
std::string HostUsage();

// True when the arguments ask for the version (--version anywhere); the --version text, one line.
bool AsksForVersion(const std::vector<std::string>& arguments);
std::string HostVersion();

// The data type for `address`: the --type given, else 6 (bit) for an address of 8 characters and
// 0 (word) for any other.
std::uint32_t DataTypeFor(const HostOptions& options, const std::string& address);

} // namespace host

#endif
