// Entry point of dyx_gateway: a Modbus TCP server in front of KV controllers, which reaches them only
// through the driver library's DyxMain, loaded at run time by the driver-client library.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "DriverChannel.h"
#include "DriverLibrary.h"
#include "ExitStatus.h"
#include "GatewayLog.h"
#include "GatewayOptions.h"
#include "GatewayServer.h"
#include "LineSettings.h"
#include "LineWorker.h"

namespace {

std::string LineName(const gateway::LineOption& line) {
    return line.AnyUnit ? line.Port : "unit " + std::to_string(line.Unit) + " (" + line.Port + ")";
}

void PrintCounters(const std::vector<std::unique_ptr<gateway::LineWorker>>& lines, gateway::GatewayServer& server) {
    using gateway::CounterIndex;
    for (const auto& line : lines) {
        const std::vector<std::uint64_t> c = line->Counters();
        const auto at = [&](CounterIndex index) { return std::to_string(c[static_cast<std::size_t>(index)]); };
        const double running = static_cast<double>(c[static_cast<std::size_t>(CounterIndex::RunningMs)]);
        const double busy = static_cast<double>(c[static_cast<std::size_t>(CounterIndex::BusyMs)]);
        char share[32];
        std::snprintf(share, sizeof share, "%.1f", running > 0 ? 100.0 * busy / running : 0.0);
        gateway::PrintLine(
            stdout, "COUNTERS " + line->Name() + ": transactions " + at(CounterIndex::Transactions) + ", refused " +
                        at(CounterIndex::Refused) + ", no answer " + at(CounterIndex::NoAnswer) + ", line down " +
                        at(CounterIndex::LineDown) + ", reopens " + at(CounterIndex::Reopens) + ", items polled " +
                        at(CounterIndex::ItemsPolled) + ", poll reads " + at(CounterIndex::PollReads) + ", fetches " +
                        at(CounterIndex::Fetches) + ", writes " + at(CounterIndex::Writes) + ", busy " +
                        at(CounterIndex::BusyMs) + " ms of " + at(CounterIndex::RunningMs) + " ms (" + share +
                        " %), line " + (c[static_cast<std::size_t>(CounterIndex::LineUp)] != 0 ? "up" : "down") +
                        ", oldest value served " + at(CounterIndex::OldestServedMs) + " ms");
    }
    gateway::PrintLine(stdout, "CLIENTS connected " + std::to_string(server.ConnectedClients()) + ", refused " +
                                   std::to_string(server.RefusedClients()));
}

} // namespace

int main(int argc, char** argv) {
    gateway::GatewayOptions options;
    std::string error;
    if (!gateway::ParseGatewayOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::cerr << "dyx_gateway: " << error << "\n"
                  << "Try dyx_gateway --help.\n";
        return client::kExitUsage;
    }
    if (options.ShowHelp) {
        std::cout << gateway::GatewayUsage();
        return 0;
    }

    const std::string libraryPath = options.LibraryPath.empty() ? client::DefaultLibraryPath() : options.LibraryPath;
    client::DriverLibrary library;
    if (!library.Load(libraryPath, error)) {
        std::cerr << "dyx_gateway: cannot load the driver library: " << error << "\n";
        return client::kExitLibraryUnavailable;
    }
    DriverDescription description{};
    if (client::DriverChannel(library.Entry()).Describe(description) != DYX_DONE ||
        !client::StateSizeHoldsChannel(description.StateSize)) {
        std::cerr << "dyx_gateway: the driver library did not describe itself (code 14) with a channel state that "
                     "holds its records\n";
        return client::kExitLibraryUnavailable;
    }

    std::vector<gateway::LineSettings> lineSettings;
    for (const gateway::LineOption& line : options.Lines) {
        gateway::LineSettings settings;
        settings.Name = LineName(line);
        // The options given for the line, the driver's defaults for the rest.
        if (!client::FillOpenParams(line.Port, line.Settings, description.DefaultSerialParams, settings.Open, error)) {
            std::cerr << "dyx_gateway: " << error << "\n";
            return client::kExitUsage;
        }
        settings.PollIdle = std::chrono::milliseconds(options.PollIdleMs);
        settings.MaxAge = std::chrono::milliseconds(options.MaxAgeMs);
        settings.Trace = options.Trace;
        lineSettings.push_back(settings);
    }

    // Stop and counter requests are taken by the main thread alone, through a signalfd; every thread
    // started below inherits the blocked mask. A client that goes away must not end the process.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::cerr << "dyx_gateway: cannot take signals: " << std::strerror(errno) << "\n";
        return gateway::kExitCannotStart;
    }

    std::vector<std::unique_ptr<gateway::LineWorker>> lines;
    std::map<std::uint8_t, gateway::LineWorker*> units;
    gateway::LineWorker* anyUnit = nullptr;
    for (std::size_t i = 0; i < lineSettings.size(); ++i) {
        lines.push_back(std::make_unique<gateway::LineWorker>(library, description.StateSize, lineSettings[i]));
        if (options.Lines[i].AnyUnit) {
            anyUnit = lines.back().get();
        } else {
            units[options.Lines[i].Unit] = lines.back().get();
        }
    }

    gateway::ServerSettings serverSettings;
    serverSettings.Address = options.ListenAddress;
    serverSettings.Port = options.ListenPort;
    serverSettings.ReadOnly = options.ReadOnly;
    serverSettings.MaxClients = options.MaxClients;
    serverSettings.ClientIdleSeconds = options.ClientIdleSeconds;
    int status = 0;
    {
        gateway::GatewayServer server(serverSettings, units, anyUnit);
        if (!server.Listen(error)) {
            std::cerr << "dyx_gateway: " << error << "\n";
            status = gateway::kExitCannotStart;
        } else {
            for (auto& line : lines) line->Start();
            gateway::PrintLine(stdout, "LISTENING " + server.BoundAddress());
            server.Run(signalFd, [&](int signalNumber) {
                if (signalNumber == SIGUSR1) {
                    PrintCounters(lines, server);
                    return false;
                }
                return true;
            });
            // Clients waiting on a line are answered (exception 0A) as the lines stop, then the
            // connections are closed; every channel is closed with code 11.
            for (auto& line : lines) line->Stop();
            server.CloseConnections();
        }
    }
    lines.clear();
    close(signalFd);
    return status;
}
