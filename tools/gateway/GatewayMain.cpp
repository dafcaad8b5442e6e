// Entry point of dyx_gateway: a Modbus TCP server in front of KV controllers, which reaches them only
// through the driver library's DyxMain, loaded at run time by the driver-client library.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeviceLink.h"
#include "DriverChannel.h"
#include "DriverLibrary.h"
#include "ExitStatus.h"
#include "GatewayConfig.h"
#include "GatewayLog.h"
#include "GatewayOptions.h"
#include "GatewayServer.h"
#include "LineSettings.h"
#include "LineWorker.h"
#include "StatusHttp.h"
#include "StatusSource.h"

namespace {

// On stopping, how long clients have to take the answers the lines gave them before their
// connections are cut off (an answer is at most 260 bytes: only a client that stopped reading needs it).
constexpr std::chrono::milliseconds kAnswerSendLimit{1000};

std::string LineName(const gateway::LineOption& line) {
    if (line.AnyUnit) return line.Port;
    std::string units;
    for (const std::uint8_t unit : line.Units) units += (units.empty() ? "" : ",") + std::to_string(unit);
    return (line.Units.size() == 1 ? "unit " : "units ") + units + " (" + line.Port + ")";
}

// --check-config: every mistake of the file on standard error, or a summary of what it serves.
int CheckConfig(const std::string& path) {
    gateway::GatewayOptions options;
    std::vector<std::string> errors;
    if (!gateway::LoadGatewayConfig(path, options, errors)) {
        for (const std::string& error : errors) std::cerr << error << "\n";
        return client::kExitUsage;
    }
    std::cout << path << ": " << gateway::ConfigSummary(options) << "\n";
    return 0;
}

using DeviceLinks = std::vector<std::unique_ptr<client::DeviceLink>>;

// The channel settings of every line of `options`: the options given for the line, the driver's
// defaults for the rest. A device path too long for the driver's PortName is given through a short
// link, kept in `links` for as long as the lines may open the port. False with what is wrong in `error`.
bool PrepareLines(const gateway::GatewayOptions& options, const DriverDescription& description,
                  std::vector<gateway::LineSettings>& lineSettings, DeviceLinks& links, std::string& error) {
    lineSettings.clear();
    links.clear();
    for (const gateway::LineOption& line : options.Lines) {
        gateway::LineSettings settings;
        settings.Name = LineName(line);
        settings.Device = !line.Port.empty() && line.Port[0] == '/' ? line.Port : "/dev/" + line.Port;
        links.push_back(std::make_unique<client::DeviceLink>());
        std::string portName;
        if (!client::DriverDeviceName(line.Port, *links.back(), portName, error) ||
            !client::FillOpenParams(portName, line.Settings, description.DefaultSerialParams, settings.Open, error)) {
            error = line.Port + ": " + error;
            return false;
        }
        settings.PollIdle = std::chrono::milliseconds(options.PollIdleMs);
        settings.MaxAge = std::chrono::milliseconds(options.MaxAgeMs);
        settings.AnswerWithin = std::chrono::milliseconds(options.AnswerWithinMs);
        settings.Trace = options.Trace;
        settings.Idle = std::chrono::milliseconds(line.IdleMs);
        settings.Polls = line.Polls;
        lineSettings.push_back(settings);
    }
    return true;
}

void PrintCounters(const std::vector<std::unique_ptr<gateway::LineWorker>>& lines, gateway::GatewayServer& server) {
    using gateway::Counter;
    for (const auto& line : lines) {
        const auto counters = line->Counters();
        std::string text = "COUNTERS " + line->Name() + ":";
        const char* separator = " ";
        for (const gateway::CounterName& row : gateway::kCounterNames) {
            text += separator + std::string(row.Name) + " " + std::to_string(counters[gateway::CounterSlot(row.Which)]);
            separator = ", ";
        }
        const double running = static_cast<double>(counters[gateway::CounterSlot(Counter::RunningMs)]);
        const double busy = static_cast<double>(counters[gateway::CounterSlot(Counter::BusyMs)]);
        char share[48];
        std::snprintf(share, sizeof share, "; busy %.1f %% of the time", running > 0 ? 100.0 * busy / running : 0.0);
        gateway::PrintLine(stdout, text + share);
    }
    gateway::PrintLine(stdout, "CLIENTS connected " + std::to_string(server.ConnectedClients()) + ", refused " +
                                   std::to_string(server.RefusedClients()));
}

// What the command line asks that needs no line: help, the version, a check of a configuration file,
// or a usage error. The exit status when the program is done; nothing when it goes on to serve.
std::optional<int> AnswerWithoutLines(const std::vector<std::string>& arguments, gateway::GatewayOptions& options) {
    std::string error;
    if (!gateway::ParseGatewayOptions(arguments, options, error)) {
        std::cerr << "dyx_gateway: " << error << "\n"
                  << "Try dyx_gateway --help.\n";
        return client::kExitUsage;
    }
    if (options.ShowHelp) {
        std::cout << gateway::GatewayUsage();
        return 0;
    }
    if (options.ShowVersion) {
        std::cout << gateway::GatewayVersion();
        return 0;
    }
    if (!options.CheckConfigPath.empty()) return CheckConfig(options.CheckConfigPath);
    return std::nullopt;
}

// Loads the driver library and asks it to describe itself (code 14). False, with the reason printed,
// when it cannot be loaded or describes a channel state too small for its records.
bool LoadDriver(const gateway::GatewayOptions& options, client::DriverLibrary& library,
                DriverDescription& description) {
    const std::string libraryPath = options.LibraryPath.empty() ? client::DefaultLibraryPath() : options.LibraryPath;
    std::string error;
    if (!library.Load(libraryPath, error)) {
        gateway::LogLine("dyx_gateway: cannot load the driver library: " + error);
        return false;
    }
    if (client::DriverChannel(library.Entry()).Describe(description) != DYX_DONE ||
        !client::StateSizeHoldsChannel(description.StateSize)) {
        gateway::LogLine("dyx_gateway: the driver library did not describe itself (code 14) with a channel state "
                         "that holds its records");
        return false;
    }
    return true;
}

// Stop, reload and counter requests are taken by the main thread alone, through a signalfd; every
// thread started later inherits the blocked mask. A client that goes away must not end the process.
// The signalfd, or -1 with the reason printed.
int TakeSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) gateway::LogLine(std::string("dyx_gateway: cannot take signals: ") + std::strerror(errno));
    return signalFd;
}

// One line worker per configured line (not started yet), and which worker serves which unit.
struct Lines {
    std::vector<std::unique_ptr<gateway::LineWorker>> Workers;
    std::map<std::uint8_t, gateway::LineWorker*> Units;
    gateway::LineWorker* AnyUnit = nullptr;
};

Lines MakeLines(const gateway::GatewayOptions& options, const std::vector<gateway::LineSettings>& lineSettings,
                const client::DriverLibrary& library, const DriverDescription& description) {
    Lines lines;
    for (std::size_t i = 0; i < lineSettings.size(); ++i) {
        lines.Workers.push_back(std::make_unique<gateway::LineWorker>(library, description.StateSize, lineSettings[i]));
        if (options.Lines[i].AnyUnit) {
            lines.AnyUnit = lines.Workers.back().get();
        } else {
            for (const std::uint8_t unit : options.Lines[i].Units) lines.Units[unit] = lines.Workers.back().get();
        }
    }
    return lines;
}

gateway::ServerSettings ServerSettingsOf(const gateway::GatewayOptions& options) {
    gateway::ServerSettings serverSettings;
    serverSettings.Address = options.ListenAddress;
    serverSettings.Port = options.ListenPort;
    serverSettings.ReadOnly = options.ReadOnly;
    serverSettings.MaxClients = options.MaxClients;
    serverSettings.AnswerWithinMs = options.AnswerWithinMs;
    serverSettings.Trace = options.Trace;
    serverSettings.Allow = options.Allow;
    serverSettings.Writable = options.Writable;
    return serverSettings;
}

// No request is read any more; every line finishes the job under way and answers it, and answers the
// queued ones with exception 0A, all lines at once; the answers go out, then the connections and the
// channels (code 11) are closed.
void StopServing(gateway::GatewayServer& server, Lines& lines) {
    server.StopReading();
    for (auto& line : lines.Workers) line->RequestStop();
    for (auto& line : lines.Workers) line->Stop();
    server.CloseConnections(kAnswerSendLimit);
}

// The configuration the gateway serves with, and what SIGHUP reads again.
struct Configuration {
    gateway::GatewayOptions Options;
    std::vector<gateway::LineSettings> LineSettings;
    DeviceLinks Links; // the short names of long device paths, kept while the lines may open them
};

enum class ServeEnd { Stopped, Reload, CannotStart };

// Listens and serves with `current` until a stop signal, or a SIGHUP with a good configuration, which
// it leaves in `fresh`. A bad configuration read on SIGHUP is logged, and serving goes on.
ServeEnd ServeUntilStopOrReload(const std::vector<std::string>& arguments, const Configuration& current,
                                Configuration& fresh, const client::DriverLibrary& library,
                                const DriverDescription& description, int signalFd) {
    Lines lines = MakeLines(current.Options, current.LineSettings, library, description);
    gateway::GatewayServer server(ServerSettingsOf(current.Options), lines.Units, lines.AnyUnit);
    std::string error;
    if (!server.Listen(error)) {
        gateway::LogLine("dyx_gateway: " + error);
        return ServeEnd::CannotStart;
    }
    for (auto& line : lines.Workers) line->Start();
    // The status page, when asked for, reads the lines and the server; it starts after them and stops
    // before them.
    gateway::StatusHttp http(gateway::MakeStatusSource(lines.Workers, current.Options.Lines, server));
    if (!current.Options.HttpAddress.empty() &&
        !http.Start(current.Options.HttpAddress, current.Options.HttpPort, error)) {
        std::cerr << "dyx_gateway: " << error << "\n";
        return ServeEnd::CannotStart;
    }
    gateway::PrintLine(stdout, "LISTENING " + server.BoundAddress());
    if (!current.Options.HttpAddress.empty()) gateway::PrintLine(stdout, "HTTP " + http.BoundAddress());
    bool reload = false;
    server.Run(signalFd, [&](int signalNumber) {
        if (signalNumber == SIGUSR1) {
            PrintCounters(lines.Workers, server);
            return false;
        }
        if (signalNumber == SIGHUP) {
            // The new settings are read and checked while the old ones still serve; only a good file
            // stops the lines and the listener to start again with it.
            std::string reason;
            fresh = Configuration{};
            if (!gateway::ParseGatewayOptions(arguments, fresh.Options, reason) ||
                !PrepareLines(fresh.Options, description, fresh.LineSettings, fresh.Links, reason)) {
                fresh = Configuration{};
                gateway::LogLine("dyx_gateway: SIGHUP: the configuration is refused, going on with the one "
                                 "in use: " +
                                 reason);
                return false;
            }
            gateway::LogLine("dyx_gateway: SIGHUP: restarting with the configuration read again");
            reload = true;
        }
        return true;
    });
    http.Stop();
    StopServing(server, lines);
    return reload ? ServeEnd::Reload : ServeEnd::Stopped;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    Configuration current;
    if (const std::optional<int> done = AnswerWithoutLines(arguments, current.Options)) return *done;

    client::DriverLibrary library;
    DriverDescription description{};
    if (!LoadDriver(current.Options, library, description)) return client::kExitLibraryUnavailable;
    gateway::LogLine("dyx_gateway: driver library " + library.LoadedPath());

    std::string error;
    if (!PrepareLines(current.Options, description, current.LineSettings, current.Links, error)) {
        gateway::LogLine("dyx_gateway: " + error);
        return client::kExitUsage;
    }
    const int signalFd = TakeSignals();
    if (signalFd < 0) return gateway::kExitCannotStart;

    ServeEnd end = ServeEnd::Reload;
    while (end == ServeEnd::Reload) {
        Configuration fresh;
        end = ServeUntilStopOrReload(arguments, current, fresh, library, description, signalFd);
        // The old lines are closed by now: their links may go, and the new configuration takes over.
        if (end == ServeEnd::Reload) current = std::move(fresh);
    }
    close(signalFd);
    return end == ServeEnd::CannotStart ? gateway::kExitCannotStart : 0;
}
