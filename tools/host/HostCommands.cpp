// The subcommands of dyx_host: describe, check, read, write, watch and probe, each through DyxMain only.
#include "HostCommands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>

#include "CodePage437.h"
#include "Diagnosis.h"
#include "DriverChannel.h"
#include "DriverLibrary.h"
#include "ExitStatus.h"
#include "HostOptions.h"
#include "LineSettings.h"
#include "PortLine.h"
#include "ResultWords.h"
#include "StopRequest.h"
#include "WatchTable.h"

namespace host {
namespace {

// Matches only the low byte, so a type with higher bits set can still be named word or bit. Any
// other value is printed in full, without the mask.
std::string DataTypeName(std::uint32_t dataType) {
    switch (dataType & 0xFFU) {
    case DYX_WORD_ITEM:
    case DYX_WORD_ITEM_1: return "word";
    case DYX_BIT_ITEM: return "bit";
    default: return "data type " + std::to_string(dataType);
    }
}

// Prints the record that code 14 filled in. A null name is shown as "(none)" and a null banner as
// an empty one. The banner is converted from code page 437 to UTF-8 and gets a line end only when
// it lacks one. A stop-bits code of 0 reads "stop bit", any other reads "stop bits".
void PrintDescription(const DriverDescription& description, std::ostream& out) {
    const SerialParams& defaults = description.DefaultSerialParams;
    out << "Driver name: " << (description.DriverName != nullptr ? description.DriverName : "(none)") << "\n";
    const std::string banner = CodePage437ToUtf8(description.Banner != nullptr ? description.Banner : "");
    out << "Banner:" << banner << (banner.empty() || banner.back() != '\n' ? "\n" : "");
    out << "State size:  " << description.StateSize << " bytes\n";
    out << "Defaults:    " << defaults.Baud << " baud, " << (defaults.DataBits & 0xFFU) << " data bits, "
        << client::NameForCode(client::kStopBitsNames, defaults.StopBitsCode & 0xFFU)
        << ((defaults.StopBitsCode & 0xFFU) == 0 ? " stop bit" : " stop bits") << ", parity "
        << client::NameForCode(client::kParityNames, defaults.ParityCode & 0xFFU) << "\n";
    out << "Host words:  " << description.FirstWord << ", " << description.FifthWord << ", " << description.LastWord
        << " (first, fifth, last)\n";
}

// After the driver refused `address`: a hint on what was meant, on standard error, when an address
// the driver takes (the same code 3) explains the refused one.
void HintAtAddress(const HostOptions& options, client::DriverChannel& channel, const std::string& address,
                   std::ostream& err) {
    // The predicate asks the same channel with code 3, giving each candidate the data type the
    // options would give it, so the hint only suggests addresses the driver takes. ParentProcessId
    // supplies what an unquoted '$$' would have become.
    const std::string hint = AddressHint(
        address,
        [&](const std::string& candidate) {
            return channel.ValidateAddress(candidate, DataTypeFor(options, candidate)) == DYX_DONE;
        },
        ParentProcessId());
    if (!hint.empty()) err << "dyx_host: hint: " << hint << "\n";
}

// The check command opens no port. It validates every address, including after a refusal, prints
// one line each, and returns the worst exit status as WorseExitStatus judges it.
int CheckAddresses(const HostOptions& options, client::DriverChannel& channel, std::ostream& out, std::ostream& err) {
    int status = 0;
    for (const std::string& address : options.Addresses) {
        const std::uint32_t dataType = DataTypeFor(options, address);
        const ResultWords words = WordsForResult(channel.ValidateAddress(address, dataType));
        out << address << " as " << DataTypeName(dataType) << ": " << words.Words << "\n";
        if (words.Result != DYX_DONE) {
            // Standard output is flushed before the hint goes to standard error, so on a shared
            // terminal the result line appears above its hint.
            out.flush();
            HintAtAddress(options, channel, address, err);
        }
        status = WorseExitStatus(status, words.ExitStatus);
    }
    return status;
}

// Seconds since `start` with three decimals, for example 2.5 s elapsed gives "2.500 s".
std::string Elapsed(std::chrono::steady_clock::time_point start) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return text;
}

// watch: how long it waits before it first tries to open a port that hung up, and the longest wait
// between tries as the wait doubles: a quick return is seen at once, a long absence costs little.
constexpr std::uint32_t kFirstReopenMs = 500;
// With doubling from kFirstReopenMs, the waits run 500, 1000, 2000, 4000, 4000, ... ms.
constexpr std::uint32_t kLongestReopenMs = 4000;

// Tried fastest first. Each rate is combined with every framing below in this order, giving up to
// twenty settings.
constexpr std::uint16_t kProbeRates[] = {57600, 38400, 19200, 9600};
struct ProbeFraming {
    std::uint16_t DataBits;
    std::uint16_t ParityCode;
};
// Each pair is data bits and parity code as SerialParams carries them; every probe setting leaves
// the stop-bits code at 0. On a pseudo-terminal only {8, 0} is kept.
constexpr ProbeFraming kProbeFramings[] = {{8, 0}, {8, 2}, {7, 2}, {8, 1}, {7, 1}};
// The items probe reads once the controller answers: model (?K), mode (?M) and error code (?E).
struct ProbeItem {
    const char* Label;
    const char* Address;
};
constexpr ProbeItem kProbeItems[] = {{"model code", "RK$0000"}, {"mode", "M$$00000"}, {"error code", "ER$0000"}};

// Causes after which a multi-address read cannot usefully go on: the line itself failed.
bool LineFailed(Cause cause) {
    // ReadAddresses stops on these unless --keep-going is given, and it stops on Stopped and
    // HungUp even with --keep-going.
    return cause == Cause::NoReply || cause == Cause::GarbledReply || cause == Cause::HungUp || cause == Cause::Stopped;
}

// One session on a port: the checks before it, the line, the channel and every call through it.
class PortSession {
public:
    // The requested settings are the options' line settings laid over the driver's defaults from
    // code 14. A given non-zero --timeout goes through ReadTimeoutTenMs (tens of ms) and back to
    // ms. A missing or zero --timeout falls back to the probe's time-out for probe and to the
    // driver's default otherwise.
    PortSession(const HostOptions& options, const DriverDescription& description, const client::DriverLibrary& library,
                client::DriverChannel& channel, std::ostream& out, std::ostream& err)
        : Options(options), Library(library), Channel(channel), Out(out), Err(err),
          Line(options.Trace, StandardErrorIsTerminal()),
          Requested(options.Line.Over(description.DefaultSerialParams)) {
        const client::LineSettings& line = options.Line;
        TimeoutMs = line.TimeoutMs && *line.TimeoutMs != 0  ? client::ReadTimeoutTenMs(line) * 10
                    : options.Command == HostCommand::Probe ? kProbeTimeoutMs
                                                            : client::kDriverDefaultTimeoutMs;
    }

    // The order is: validate every address, prepare the line, then, except for probe, open (code
    // 1), link (code 2), run the command's calls and close (code 11). Close runs whenever the open
    // succeeded, even after a failed link.
    int Run() {
        // Every address is checked before the port is touched: a refused one costs no time on the line.
        for (const std::string& address : Options.Addresses) {
            const std::uint32_t dataType = DataTypeFor(Options, address);
            if (Channel.ValidateAddress(address, dataType) != DYX_DONE) {
                Err << "dyx_host: " << address << ": the driver refused the address as a " << DataTypeName(dataType)
                    << " (code 3); nothing was sent\n";
                HintAtAddress(Options, Channel, address, Err);
                return RowFor(Cause::AddressRefused).ExitStatus;
            }
        }
        Diagnosis problem;
        // Probe ignores the line options and prepares the port at the fastest rate with 8 data
        // bits; Probe then changes the settings for each try.
        if (Options.Command == HostCommand::Probe) Requested = SerialParams{kProbeRates[0], 8, 0, 0};
        if (!Line.Prepare(Options.Port, Requested, problem)) return Report("open " + Options.Port, problem);
        if (Options.Command == HostCommand::Probe) return Probe();
        // Flushed so this summary comes before anything traced or reported during the calls.
        Err << "dyx_host: " << Options.Port << ": " << client::LineSummary(Requested) << "; time-out " << TimeoutMs
            << " ms, " << client::kAttemptsPerExchange << " attempts a call\n";
        Err.flush();
        int status = OpenChannel();
        if (status != 0) return status;
        status = Link();
        if (status == 0) {
            if (Options.Command == HostCommand::Read) {
                status = ReadAddresses();
            } else if (Options.Command == HostCommand::Write) {
                status = WriteAddress();
            } else {
                status = WatchAddresses();
            }
        }
        const int closed = CloseChannel();
        // The command's own failure wins; a failed close decides the exit status only when
        // everything before it succeeded.
        return status != 0 ? status : closed;
    }

private:
    // Prints one line on standard error and maps the cause to its exit status through the cause
    // table.
    int Report(const std::string& what, const Diagnosis& diagnosis) {
        Err << "dyx_host: " << what << ": " << diagnosis.Message << "\n";
        Err.flush();
        return RowFor(diagnosis.Which).ExitStatus;
    }

    // Makes one DyxMain call and decides its cause from what the line and the state show.
    template <typename Call> Diagnosis Make(const std::string& what, bool itemCall, Call call) {
        // Needs AllocateState first, since StateRecord is null before it. The command and reply
        // are captured before the call. If both are unchanged afterwards, the call counts as
        // having sent nothing, so DiagnoseCall treats it as refused by the driver itself.
        // BeginCall must precede the call so the line records this call's bytes. EndCall then adds
        // what the line saw, such as received bytes, a hang-up or a stop.
        const ChannelState& state = *Channel.StateRecord();
        const std::string commandBefore = client::CommandFromState(state);
        const std::string replyBefore = client::ReplyFromState(state);
        Line.BeginCall(what, TimeoutMs);
        CallEvidence evidence;
        evidence.Result = call();
        evidence.ItemCall = itemCall;
        evidence.LastCommand = client::CommandFromState(state);
        evidence.LastReply = client::ReplyFromState(state);
        evidence.NothingSent = evidence.LastCommand == commandBefore && evidence.LastReply == replyBefore;
        Line.EndCall(state, evidence);
        return DiagnoseCall(evidence, client::LineSummary(Requested), TimeoutMs);
    }

    // Opens the channel on the line (code 1). When the driver refuses, the cause, followed by what the
    // driver reported to the host meanwhile.
    Diagnosis OpenDriverChannel() {
        // The line's own settings for the driver (on Linux, those of the relay), at the time-out in force.
        client::LineSettings driverSide = client::LineSettings::Exactly(Line.DriverSettings());
        // The driver gets the session's time-out, not whatever the line's own settings carried.
        driverSide.TimeoutMs = TimeoutMs;
        OpenParams open{};
        std::string error;
        // When the parameters cannot be filled, no driver call is made and the cause is
        // PortNotOpened with the filler's message.
        if (!client::FillOpenParams(Line.DriverPortName(), driverSide, Line.DriverSettings(), open, error)) {
            return Diagnosis{Cause::PortNotOpened, error};
        }
        // Only messages recorded during this open are appended: with 2 before and 3 after, one
        // "driver reported:" line is added.
        const int messagesBefore = Library.HostMessageCount();
        if (Channel.Open(open) == DYX_DONE) return Diagnosis{Cause::Done, "done"};
        // The cause of a refused open comes from what the line knows, not from the driver's result
        // code.
        Diagnosis refused = Line.DiagnoseRefusedOpen();
        for (int i = messagesBefore; i < Library.HostMessageCount(); ++i) {
            refused.Message += "\ndriver reported: " + Library.HostMessage(i);
        }
        return refused;
    }

    int OpenChannel() {
        const Diagnosis opened = OpenDriverChannel();
        return opened.Which == Cause::Done ? 0 : Report("open " + Options.Port, opened);
    }

    Diagnosis LinkHandshake() {
        // The handshake is not an item call, so the evidence does not treat it as a read or write.
        return Make("link handshake", false, [&] { return Channel.OpenLink(); });
    }

    int Link() {
        const Diagnosis linked = LinkHandshake();
        return linked.Which == Cause::Done ? 0 : Report("link handshake on " + Options.Port, linked);
    }

    // A failed close prints its result words and returns that result's status. The reopen and
    // probe paths call this and ignore the value.
    int CloseChannel() {
        const std::uint32_t result = Channel.Close();
        if (result != DYX_DONE) {
            Err << "dyx_host: close " << Options.Port << ": " << WordsForResult(result).Words << "\n";
            return WordsForResult(result).ExitStatus;
        }
        return 0;
    }

    Diagnosis ReadOne(const std::string& address, std::uint16_t& value) {
        return Make("read " + address, true,
                    [&] { return Channel.Read(address, DataTypeFor(Options, address), value); });
    }

    // Each value is printed and flushed as soon as it is read. The first failure's status is kept:
    // a NoReply and then a GarbledReply return NoReply's status.
    int ReadAddresses() {
        int status = 0;
        for (const std::string& address : Options.Addresses) {
            std::uint16_t value = 0;
            const Diagnosis read = ReadOne(address, value);
            if (read.Which == Cause::Done) {
                Out << address << " = " << value << "\n";
                Out.flush();
                continue;
            }
            const int failed = Report(address, read);
            status = status != 0 ? status : failed;
            if (read.Which == Cause::Stopped || read.Which == Cause::HungUp ||
                (LineFailed(read.Which) && !Options.KeepGoing)) {
                break;
            }
        }
        return status;
    }

    int WriteAddress() {
        // The parser guarantees that write has exactly one address, so front() always exists here.
        const std::string& address = Options.Addresses.front();
        const Diagnosis written = Make("write " + address, true, [&] {
            return Channel.Write(address, DataTypeFor(Options, address), Options.Value);
        });
        if (written.Which != Cause::Done) return Report(address + " <- " + std::to_string(Options.Value), written);
        Out << address << " <- " << Options.Value << ": done\n";
        Out.flush();
        return 0;
    }

    // Polls until --count polls are done or a stop is asked for. On a terminal the table is redrawn in
    // place; otherwise a line per change, or with --csv a line per value polled. A port that hangs up
    // (an adapter pulled out) is opened again until it is back, and polling goes on.
    int WatchAddresses() {
        // The live table is used only without --csv and with standard output on a terminal.
        // Otherwise output is one line per change, or one CSV line per value.
        const bool table = !Options.Csv && StandardOutputIsTerminal();
        WatchTable rows(Options.Addresses);
        const auto start = std::chrono::steady_clock::now();
        std::size_t drawnLines = 0;
        int status = 0;
        std::uint64_t polls = 0;
        bool stopped = false;
        // The state of the port while it is gone: the table's first line, else a line of its own (on
        // standard error with --csv, so that the values stay a clean table).
        const auto showState = [&](const std::string& state) {
            if (table) {
                drawnLines = DrawTable(rows, state + "; Ctrl-C stops", drawnLines);
                Out.flush();
                return;
            }
            std::ostream& stream = Options.Csv ? Err : Out;
            stream << "[" << Elapsed(start) << "] " << state << "\n";
            stream.flush();
        };
        if (Options.Csv) Out << "seconds,address,value,status,time\n";
        while (!stopped) {
            int pollStatus = 0;
            bool hungUp = false;
            // Each pass reads every address once, but a stop or hang-up ends the pass early and
            // skips the remaining addresses.
            for (std::size_t i = 0; i < Options.Addresses.size() && !stopped && !hungUp; ++i) {
                const std::string& address = Options.Addresses[i];
                std::uint16_t value = 0;
                const Diagnosis read = ReadOne(address, value);
                if (read.Which == Cause::Stopped) {
                    // A stop abandons the partial poll: it is not counted, and status keeps the
                    // last complete poll's value.
                    stopped = true;
                    break;
                }
                hungUp = read.Which == Cause::HungUp;
                const auto polled = std::chrono::system_clock::now();
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                const bool done = read.Which == Cause::Done;
                const CauseRow& row = RowFor(read.Which);
                // Within one poll the first non-zero exit status decides.
                pollStatus = pollStatus != 0 ? pollStatus : row.ExitStatus;
                // Record returns whether the row changed; a failure stores no value and the
                // cause's words instead.
                const bool changed = rows.Record(i, seconds, done ? std::optional<std::uint16_t>(value) : std::nullopt,
                                                 done ? std::string() : row.Words);
                if (Options.Csv) {
                    char stamp[32];
                    std::snprintf(stamp, sizeof stamp, "%.3f", seconds);
                    // The value field is empty on failure and the status field is "ok" or the
                    // cause's words; the local time stamp comes last.
                    Out << stamp << "," << address << "," << (done ? std::to_string(value) : "") << ","
                        << (done ? "ok" : row.Words) << "," << LocalTimeStamp(polled) << "\n";
                } else if (!table && changed) {
                    Out << "[" << Elapsed(start) << "] "
                        << (done ? address + " = " + std::to_string(value) : address + ": " + read.Message) << "\n";
                }
            }
            if (stopped) break;
            // Overwritten on each completed poll, so watch exits with the status of its last full
            // poll.
            status = pollStatus;
            ++polls;
            if (table) {
                drawnLines = DrawTable(rows,
                                       "watching " + Options.Port + " every " + std::to_string(Options.IntervalMs) +
                                           " ms, poll " + std::to_string(polls) + "; Ctrl-C stops",
                                       drawnLines);
            }
            Out.flush();
            // Reaching --count ends the watch before the interval wait, not after it.
            if (Options.Count && polls >= *Options.Count) break;
            // After a hang-up the loop reconnects instead of waiting the interval. WaitFor returns
            // true when a stop came during the wait.
            stopped = hungUp ? !ReopenAfterHangUp(showState) : Stop.WaitFor(Options.IntervalMs);
        }
        if (!Options.Csv) {
            Out << "watch ended after " << polls << (polls == 1 ? " poll" : " polls")
                << (stopped ? " (stopped by signal)" : "") << "\n";
        }
        return status;
    }

    // After the line hung up: closes the channel, then tries to open the port, the channel and the
    // link again, first after kFirstReopenMs, then after twice the wait before, up to
    // kLongestReopenMs. `showState` is given the state whenever it changes. False when a stop came
    // first.
    bool ReopenAfterHangUp(const std::function<void(const std::string&)>& showState) {
        // The channel is closed first, so each reopen starts from a closed channel.
        CloseChannel();
        const auto gone = std::chrono::steady_clock::now();
        std::uint32_t waitMs = kFirstReopenMs;
        std::string reason = RowFor(Cause::HungUp).Words;
        std::string shown;
        for (;;) {
            char wait[32];
            // %g gives "0.5 s", "1 s", "2 s", "4 s".
            std::snprintf(wait, sizeof wait, "%g s", waitMs / 1000.0);
            const std::string state = Options.Port + ": port gone (" + reason + "), reopening in " + wait;
            // A state is shown only when its text changes, so repeated tries at 4 s with the same
            // reason print once.
            if (state != shown) showState(state);
            shown = state;
            if (Stop.WaitFor(waitMs)) return false;
            const Diagnosis back = ReopenOnce();
            if (back.Which == Cause::Done) {
                showState(Options.Port + ": open again after " + Elapsed(gone) + "; polling goes on");
                return true;
            }
            if (back.Which == Cause::Stopped) return false;
            reason = RowFor(back.Which).Words;
            // Doubling stops at the cap: 500, 1000, 2000, 4000, then 4000 again.
            waitMs = std::min(waitMs * 2, kLongestReopenMs);
        }
    }

    // One try at bringing the port back: the device, the driver's channel on it and the link.
    Diagnosis ReopenOnce() {
        Line.TraceNote("reopening " + Options.Port);
        Diagnosis problem;
        // The order is device, then driver channel, then link. A failed device or channel open
        // leaves nothing to close, while a failed link closes the channel it opened.
        if (!Line.Reopen(problem)) return problem;
        problem = OpenDriverChannel();
        if (problem.Which != Cause::Done) return problem;
        const Diagnosis linked = LinkHandshake();
        if (linked.Which != Cause::Done) CloseChannel();
        return linked;
    }

    // When lines were drawn before, the cursor moves up that many lines with an ANSI sequence so
    // the new drawing overwrites them. Each line starts with a carriage return and
    // clear-to-end-of-line. The returned count includes the header and is passed back in for the
    // next redraw.
    std::size_t DrawTable(const WatchTable& rows, const std::string& header, std::size_t drawnLines) {
        if (drawnLines != 0) Out << "\033[" << drawnLines << "A";
        std::vector<std::string> lines = rows.Lines();
        lines.insert(lines.begin(), header);
        for (const std::string& line : lines) {
            Out << "\r\033[K" << line << "\n";
        }
        return lines.size();
    }

    // Tries each rate and framing until the controller answers the link handshake, then reads its
    // model, mode and error code.
    int Probe() {
        std::vector<SerialParams> settings;
        for (std::uint16_t rate : kProbeRates) {
            for (const ProbeFraming& framing : kProbeFramings) {
                // On a line that carries no parity, only 8 data bits with parity code 0 survive,
                // so four settings are tried instead of twenty.
                if (!Line.CarriesParity() && (framing.DataBits != 8 || framing.ParityCode != 0)) continue;
                settings.push_back(SerialParams{rate, framing.DataBits, 0, framing.ParityCode});
            }
        }
        if (!Line.CarriesParity()) {
            Err << "dyx_host: " << Options.Port << " is a pseudo-terminal, which carries parity none and 8 data "
                << "bits only: trying those\n";
        }
        for (const SerialParams& tried : settings) {
            // A stop is checked only between tries; a try already running ends through its own
            // call's Stopped cause.
            if (Stop.Requested()) return RowFor(Cause::Stopped).ExitStatus;
            Diagnosis problem;
            // A setting the line cannot take is reported and skipped; the probe goes on with the
            // next one.
            if (!Line.ChangeSettings(tried, problem)) {
                Err << "probe: " << client::LineSummary(tried) << ": " << problem.Message << "\n";
                continue;
            }
            Requested = tried;
            Line.TraceNote("probe " + client::LineSummary(tried));
            // The channel is opened afresh for every setting. Any failed open ends the whole probe
            // with PortNotOpened's status.
            if (OpenChannel() != 0) return RowFor(Cause::PortNotOpened).ExitStatus;
            // Make is called directly rather than Link, so a failed handshake becomes one probe
            // line instead of an error report.
            const Diagnosis linked = Make("link handshake", false, [&] { return Channel.OpenLink(); });
            Err << "probe: " << client::LineSummary(tried) << ": "
                << (linked.Which == Cause::Done ? "the controller answers" : RowFor(linked.Which).Words) << "\n";
            Err.flush();
            if (linked.Which == Cause::Done) {
                Out << "controller found at " << client::LineSummary(tried) << "\n";
                int status = 0;
                // All three items are read even when one fails. The first failure's status is
                // returned, but the controller was found.
                for (const ProbeItem& item : kProbeItems) {
                    std::uint16_t value = 0;
                    const Diagnosis read = ReadOne(item.Address, value);
                    if (read.Which == Cause::Done) {
                        Out << item.Label << ": " << value << "\n";
                    } else {
                        Out << item.Label << ": unknown (" << RowFor(read.Which).Words << ")\n";
                        status = status != 0 ? status : RowFor(read.Which).ExitStatus;
                    }
                }
                Out.flush();
                CloseChannel();
                return status;
            }
            CloseChannel();
            // Only a stop or hang-up ends the probe early; no reply or a garbled reply moves on to
            // the next setting.
            if (linked.Which == Cause::Stopped || linked.Which == Cause::HungUp) return Report("probe", linked);
        }
        // The count is every setting listed, including any the line refused.
        Err << "dyx_host: probe: no answer at any setting tried (" << settings.size() << ", each with a " << TimeoutMs
            << " ms time-out); check the cable, the controller's power and its port\n";
        return RowFor(Cause::NoReply).ExitStatus;
    }

    const HostOptions& Options;
    const client::DriverLibrary& Library;
    client::DriverChannel& Channel;
    std::ostream& Out;
    std::ostream& Err;
    StopRequest Stop;
    PortLine Line;
    SerialParams Requested;
    // Always replaced in the constructor.
    std::uint32_t TimeoutMs = client::kDriverDefaultTimeoutMs;
};

} // namespace

// Parsing and --help come first, then loading the library, then code 14, which every command
// needs. Describe stops after code 14. The other commands allocate the state at the reported size;
// check needs no port, and the rest run a PortSession. --version was handled before this in main.
int RunHost(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    HostOptions options;
    std::string error;
    if (!ParseHostOptions(arguments, options, error)) {
        err << "dyx_host: " << error << "\nTry 'dyx_host --help'.\n";
        return client::kExitUsage;
    }
    if (options.ShowHelp) {
        out << HostUsage();
        return 0;
    }
    // Without --library, DefaultLibraryPath chooses.
    const std::string libraryPath = options.LibraryPath.empty() ? client::DefaultLibraryPath() : options.LibraryPath;
    client::DriverLibrary library;
    if (!library.Load(libraryPath, error)) {
        err << "dyx_host: cannot load the driver library " << libraryPath << ": " << error << "\n";
        return client::kExitLibraryUnavailable;
    }
    client::DriverChannel channel(library.Entry());
    DriverDescription description{};
    const ResultWords described = WordsForResult(channel.Describe(description));
    if (described.Result != DYX_DONE) {
        err << "describe: " << described.Words << "\n";
        return described.ExitStatus;
    }
    if (options.Command == HostCommand::Describe) {
        PrintDescription(description, out);
        out << "Library:     " << library.LoadedPath() << "\n";
        return 0;
    }
    if (!channel.AllocateState(description.StateSize)) {
        err << "dyx_host: the driver reports a channel state of " << description.StateSize
            << " bytes, too small for its own records\n";
        return client::kExitLibraryUnavailable;
    }
    if (options.Command == HostCommand::Check) return CheckAddresses(options, channel, out, err);
    PortSession session(options, description, library, channel, out, err);
    return session.Run();
}

} // namespace host
