// camreplay host: load the plug-in as a recorder server would, give it devices,
// and show what it delivers.
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "command.h"
#include "host_documents.h"
#include "host_events.h"
#include "host_record.h"
#include "host_stats.h"
#include "host_summary.h"
#include "host_view.h"
#include "web_server.h"
#include "hoststandin.h"
#include "output_guard.h"
#include "plugin_location.h"
#include "recording_check.h"
#include "workdir_lock.h"

namespace camreplay {

namespace {

struct HostOptions {
    std::string plugin;
    std::string config;
    std::vector<std::string> addresses;
    double seconds = 0;
    std::string events;
    std::string saveFrames;
    std::string workdir;
    std::string record;
    bool showReports = false;
    bool json = false;
    std::string web;
};

const char* const STARTUP_FILE = "camreplayer.xml";
const auto TICK = std::chrono::milliseconds(250);

volatile sig_atomic_t g_stopRequested = 0;  // the signal that asked to stop

void OnStopSignal(int signal)
{
    g_stopRequested = signal;
}

int64_t NowNs()
{
    return camhost::SteadyNowNs();
}

std::string CurrentDirectory()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof(buf)) ? buf : ".";
}

std::string Absolute(const std::string& path, const std::string& base)
{
    if (path.empty() || path[0] == '/')
        return path;
    return base + "/" + path;
}

std::string Canonical(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : path;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class StopSignals {
public:
    StopSignals()
    {
        g_stopRequested = 0;
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = OnStopSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &m_oldInt);
        sigaction(SIGTERM, &sa, &m_oldTerm);
    }
    ~StopSignals()
    {
        sigaction(SIGINT, &m_oldInt, nullptr);
        sigaction(SIGTERM, &m_oldTerm, nullptr);
    }

private:
    struct sigaction m_oldInt, m_oldTerm;
};

// The address values as the plug-in will read them: a path with '#' in it is refused, the
// counts it adjusts are said once, and more than 16 video inputs are cut to 16 (their
// provider identifiers would be those of the audio inputs).
bool AdjustAddresses(std::vector<std::string>& addresses, CCommandOutput& out, std::string* error)
{
    for (std::string& a : addresses) {
        const size_t hash = a.find('#');
        if (hash == std::string::npos)
            continue;
        const std::string path = a.substr(0, hash), rest = a.substr(hash + 1);
        if (rest.find('#') != std::string::npos || FileExists(a)) {
            *error = a + ": a recording path cannot contain '#' (an address value ends its path at the first '#'); "
                         "rename or link the file";
            return false;
        }
        long devs = 0, vids = 0, auds = 0;
        int used = 0;
        if (sscanf(rest.c_str(), "%ld.%ld.%ld%n", &devs, &vids, &auds, &used) != 3 ||
            static_cast<size_t>(used) != rest.size()) {
            out.Warn(a + ": \"#" + rest + "\" is not three numbers DEVICES.VIDEO.AUDIO; the plug-in reads it as " +
                     path + "#1.1.1");
            continue;
        }
        if (devs > 255 || devs < 0)
            out.Warn(a + ": " + std::to_string(devs) + " devices; the plug-in makes at most 255");
        if (vids > 16) {
            out.Warn(a + ": " + std::to_string(vids) + " video inputs; using 16, the most whose frames can be told "
                                                         "from audio");
            a = path + "#" + std::to_string(devs) + ".16." + std::to_string(auds);
        } else if (vids < 0 || auds < 0 || auds > 255) {
            out.Warn(a + ": counts below 0 mean none and above 255 mean 255 to the plug-in");
        }
    }
    return true;
}

// Says at once why an address's inputs will receive nothing.
void CheckRecordings(const std::vector<std::string>& addresses, CCommandOutput& out)
{
    std::set<std::string> seen;
    for (const std::string& a : addresses) {
        const std::string path = AddressRecordingPath(a);
        if (!seen.insert(path).second)
            continue;
        const SPlaybackCheck check = CheckPlayback(path);
        if (!check.reason.empty())
            out.Warn(LiveView::Printable(path) + ": " + check.reason + "; its inputs will receive nothing");
        else if (CheckRecording(path).ignoredIndex)
            out.Warn(LiveView::Printable(path) + ": a packed file, which carries its own index; the " +
                     LiveView::Printable(path + "i") + " beside it is not read");
    }
}

int RunHost(const HostOptions& o, CCommandOutput& out)
{
    auto Fail = [&out](const std::string& message, int code) { return out.Fail(code, message); };
    const std::string origin = CurrentDirectory();
    if (!o.config.empty() && !o.addresses.empty())
        return Fail("give either --config or ADDRESS values, not both", EXIT_USAGE);

    std::string configText;
    if (!o.config.empty()) {
        std::ifstream in(Absolute(o.config, origin), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in)
            return Fail("cannot read " + o.config, EXIT_FAILURE_WORK);
        configText = text.str();
    }

    std::string error;
    std::vector<std::string> addresses = o.addresses;
    if (!AdjustAddresses(addresses, out, &error))
        return Fail(error, EXIT_USAGE);
    // Every recording named, or named by a scenario, is looked at before the plug-in starts;
    // packed files are taken as they are.
    std::vector<std::string> recordings;
    for (const std::string& a : addresses) {
        std::string refusal;
        if (!CheckAddressPath(AddressRecordingPath(a), recordings, refusal))
            return Fail(refusal, EXIT_FAILURE_WORK);
    }
    const std::vector<SClash> clashes = FindClashes({o.events}, recordings);
    if (!o.events.empty() && !clashes.empty())
        return Fail(ClashText(clashes.front()), EXIT_FAILURE_WORK);

    const std::string workdir = o.workdir.empty() ? origin : Absolute(o.workdir, origin);
    if (!MakeDirectories(workdir, &error))
        return Fail(error, EXIT_FAILURE_WORK);
    CWorkdirLock workdirLock;
    if (!workdirLock.Take(workdir, &error))
        return Fail(error, EXIT_FAILURE_WORK);
    // Recording paths as typed are relative to where the command was typed.
    const bool moved = Canonical(workdir) != Canonical(origin);
    for (std::string& a : addresses)
        a = moved ? ResolveAddress(a, origin) : a;
    const std::string plugin = ChoosePlugin(Absolute(o.plugin, origin)).path;
    const std::string eventsPath = Absolute(o.events, origin);
    const std::string framesDir = Absolute(o.saveFrames, origin);
    const std::string recordDir = Absolute(o.record, origin);

    if (chdir(workdir.c_str()) != 0)
        return Fail("cannot change to " + workdir + ": " + strerror(errno), EXIT_FAILURE_WORK);
    // Given addresses mean these devices and no others: an earlier run's startup
    // file would add its own (the plug-in replaces the file at once anyway).
    if (!addresses.empty()) {
        unlink(STARTUP_FILE);
        CheckRecordings(addresses, out);
    }
    else if (configText.empty() && !FileExists(STARTUP_FILE))
        return Fail("nothing to replay: give ADDRESS values or --config FILE, or a --workdir that holds " +
                        std::string(STARTUP_FILE) + " (see camreplay host --help)",
                    EXIT_USAGE);

    Board board;
    EventLog eventLog;
    if (!o.events.empty() && !eventLog.Open(eventsPath, &error))
        return Fail(error, EXIT_FAILURE_WORK);
    std::unique_ptr<FrameSaver> saver;
    if (!o.saveFrames.empty()) {
        saver.reset(new FrameSaver(framesDir, [&board](unsigned long provider, StreamKind* kind) {
            return board.StreamOf(provider, &kind->audio, &kind->standard, &kind->sampleRate);
        }));
        if (!saver->Prepare(&error))
            return Fail(error, EXIT_FAILURE_WORK);
    }
    std::unique_ptr<HostRecorder> recorder;
    if (!o.record.empty()) {
        recorder.reset(new HostRecorder(recordDir));
        if (!recorder->Start(&error))
            return Fail(error, EXIT_FAILURE_WORK);
    }
    const bool logEvents = !o.events.empty();
    std::unique_ptr<CWebView> web;
    if (!o.web.empty()) {
        std::string address;
        int port = 0;
        if (!ParseWebAddress(o.web, &address, &port, &error))
            return Fail(error, EXIT_USAGE);
        web.reset(new CWebView(board, NowNs()));
        if (!web->Start(address, port, &error))
            return Fail(error, EXIT_FAILURE_WORK);
        (o.json ? std::cerr : std::cout) << "web view: " << web->Url() << std::endl;
    }

    // Each event decoded once, for every view of the run.
    CEventBus bus;
    bus.Add(recorder.get());
    bus.Add(&board);
    bus.Add(web.get());
    if (logEvents)
        bus.Add(&eventLog);
    bus.Add(saver.get());

    StopSignals signals;
    camhost::Host host(plugin);
    host.SetRecordEvents(false);
    host.SetPayloadListener(
        [&bus](const camhost::Event& e, const char* data, size_t length) { bus.Post(e, data, length); });
    if (!host.Load(&error))
        return Fail(error, EXIT_FAILURE_WORK);
    const int64_t startNs = NowNs();
    if (!host.StartWorker()) {
        host.Close();
        return Fail("the plug-in's worker posted no configuration report within 10 s", EXIT_FAILURE_WORK);
    }
    host.Open();
    if (!addresses.empty())
        configText = BuildConfigDocument(addresses);
    if (!configText.empty() && host.SendConfig(configText) != 0) {
        host.Close();
        return Fail("the plug-in refused the configuration", EXIT_FAILURE_WORK);
    }

    // With --json stdout carries the one result object; the live view goes to stderr.
    std::ostream& screen = o.json ? std::cerr : std::cout;
    LiveView view(board, screen, isatty(o.json ? STDERR_FILENO : STDOUT_FILENO) != 0, o.showReports, startNs);
    const int64_t endNs = o.seconds > 0 ? startNs + static_cast<int64_t>(o.seconds * 1e9) : INT64_MAX;
    for (int64_t now = NowNs(); !g_stopRequested && now < endNs; now = NowNs()) {
        int64_t wait = std::min<int64_t>(std::chrono::nanoseconds(TICK).count(), endNs - now);
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        view.Tick(NowNs());
    }
    host.Close();
    host.Unload();
    const int64_t endedNs = NowNs();
    if (web)
        web->Finish();
    view.Finish(endedNs);

    const int stoppedBy = g_stopRequested;
    std::string writeError;
    if (!eventLog.Close(&error))
        writeError = error;
    if (saver && !saver->Close(&error) && writeError.empty())
        writeError = error;
    if (recorder && !recorder->Close(&error) && writeError.empty())
        writeError = error;
    const CSummary summary(board.Inputs(), static_cast<double>(endedNs - startNs) / 1e9);
    if (o.json) {
        std::ostringstream ignored;
        summary.Print(ignored, std::cerr);
        if (!writeError.empty())
            return Fail(writeError, EXIT_FAILURE_WORK);
        Json j = out.Envelope();
        summary.AddTo(j);
        if (saver) {
            j["saved"] = Json::array();
            for (const FrameSaver::Saved& f : saver->Files())
                j["saved"].push_back({{"path", f.path}, {"frames", f.frames}, {"bytes", f.bytes},
                                      {"play", f.Play()}});
        }
        if (recorder)
            j["recorded"] = RecordedJson(*recorder);
        j["events"] = logEvents ? Json(eventsPath) : Json(nullptr);
        j["stopped_by"] = stoppedBy == SIGINT ? "interrupt" : stoppedBy == SIGTERM ? "terminate" : "seconds";
        const int rc = stoppedBy == SIGINT ? EXIT_INTERRUPTED : summary.Ok() ? EXIT_OK : EXIT_FAILURE_WORK;
        if (!summary.Ok())
            j["error"] = {{"message", "an enabled input received nothing"}, {"exit_code", rc}};
        out.Print(j);
        return rc;
    }
    int rc = EXIT_OK;
    if (!writeError.empty())
        rc = Fail(writeError, EXIT_FAILURE_WORK);
    if (saver) {
        std::vector<FrameSaver::Saved> files = saver->Files();
        std::cout << "saved streams in " << framesDir << ":\n";
        for (const FrameSaver::Saved& f : files) {
            char line[128];
            snprintf(line, sizeof(line), "  %-22s %7llu frames %12llu bytes   ",
                     f.path.substr(f.path.rfind('/') + 1).c_str(), static_cast<unsigned long long>(f.frames),
                     static_cast<unsigned long long>(f.bytes));
            std::cout << line << "play: " << f.Play() << "\n";
        }
        if (files.empty())
            std::cout << "  (nothing arrived)\n";
    }
    if (logEvents)
        std::cout << "events written to " << eventsPath << "\n";
    // A recording that could not be finished is reported above, not listed as recorded.
    if (recorder && writeError.empty())
        PrintRecorded(*recorder, o.record, std::cout);
    if (!summary.Print(std::cout, std::cerr))
        rc = EXIT_FAILURE_WORK;
    // Ctrl-C is how a run without --seconds ends; it still says it was interrupted.
    return stoppedBy == SIGINT ? EXIT_INTERRUPTED : rc;
}

const char* const HOST_FOOTER = R"(
An ADDRESS is a recording path, optionally followed by #DEVICES.VIDEO.AUDIO:
how many cameras replay it and how many video and audio inputs each has
(a bare path means #1.1.1). Devices are numbered from 1; the cameras of one
address are numbered together. With ADDRESS values an earlier run's startup
file in the working directory is removed first, so that only these devices
play (the plug-in writes a new camreplayer.xml there at once); --config is
applied on top of it; with neither, the plug-in replays the devices of the
camreplayer.xml it finds there.

On a terminal a table of the inputs is redrawn four times a second; otherwise
one status line is printed a second. Lateness is how long after its recorded
offset from the pass's first frame each frame arrived. The run ends after
--seconds, or on Ctrl-C or SIGTERM, with a summary per input. Exit code 0 when
every enabled input received frames, 1 when an enabled input whose recording
has a channel of its kind received nothing (the reason is said at once where it
is known, and in the summary), 2 for bad usage, 130 after Ctrl-C. With --json
the summary is one JSON object on stdout and the live view goes to stderr.

Examples:
  camreplay host lobby.ps                         one camera, until Ctrl-C
  camreplay host lobby.ps#4.1.1 --seconds 30      four cameras, video and audio each
  camreplay host lobby.ps door.ps#2.2.0           three cameras: one of lobby, two of door
  camreplay host sample.ps --save-frames frames --seconds 10
      then: ffplay -f mpegvideo frames/dev-001-in-00.m2v
  camreplay host sample.ps --events events.jsonl --seconds 5
  camreplay host --config host.xml --show-reports
  camreplay host --workdir run1                   replay run1/camreplayer.xml again
  camreplay host sample.ps#2.1.1 --seconds 10 --record rec
      then: camreplay compare sample.ps rec/dev-001.ps rec/dev-002.ps
  camreplay host lobby.ps#4.1.1 --web 8080        and look at them on http://127.0.0.1:8080/
)";

Registrar registrar("host", 10, [](CLI::App& app, int* exitCode) {
    auto o = std::make_shared<HostOptions>();
    CLI::App* cmd = AddCommand(app, "host",
                               "Load the plug-in without a recorder server, give it cameras and show what it delivers",
                               HOST_FOOTER);
    cmd->add_option("ADDRESS", o->addresses, "Device address values: RECORDING[#DEVICES.VIDEO.AUDIO]");
    cmd->add_option("--plugin", o->plugin, "The plug-in to load (default: the one camreplay --version shows)")
        ->type_name("PATH");
    cmd->add_option("--config", o->config, "Send this configuration document instead of building one")
        ->type_name("FILE.xml");
    cmd->add_option("--seconds", o->seconds, "Stop after this long (default: at Ctrl-C)")
        ->type_name("N")
        ->check(PositiveNumber("seconds"));
    cmd->add_option("--events", o->events, "Write every event as a JSON line to this file")
        ->type_name("FILE.jsonl");
    cmd->add_option("--save-frames", o->saveFrames,
                    "Append each input's frames to DIR/dev-NNN-in-NN.<ext> (audio inputs from in-16)")
        ->type_name("DIR");
    cmd->add_option("--workdir", o->workdir, "Run the plug-in in this directory (its camreplayer.xml lands there)")
        ->type_name("DIR");
    cmd->add_option("--record", o->record,
                    "Store what arrives as a recorder would: DIR/dev-NNN.ps per device (see camreplay compare)")
        ->type_name("DIR");
    cmd->add_flag("--show-reports", o->showReports, "Print the configuration reports as they arrive");
    cmd->add_option("--web", o->web,
                    "Serve a live page of the cameras at ADDRESS:PORT (default address 127.0.0.1; port 0 picks "
                    "a free one; the URL is printed)")
        ->type_name("[ADDRESS:]PORT");
    AddJsonFlag(cmd, &o->json)->description("Print the summary as one JSON object on stdout (the live view on stderr)");
    cmd->callback([o, exitCode] {
        CCommandOutput out("host", o->json);
        *exitCode = RunHost(*o, out);
    });
});

}  // namespace

}  // namespace camreplay
