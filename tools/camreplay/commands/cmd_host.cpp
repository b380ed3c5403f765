// camreplay host: load the plug-in as a recorder server would, give it devices,
// and show what it delivers.
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <tinyxml.h>
#include <unistd.h>

#include "command.h"
#include "host_documents.h"
#include "host_events.h"
#include "host_record.h"
#include "host_stats.h"
#include "host_summary.h"
#include "host_view.h"
#include "onvif_host.h"
#include "rtsp_view.h"
#include "web_server.h"
#include "hoststandin.h"
#include "output_guard.h"
#include "plugin_location.h"
#include "recording_check.h"
#include "scenario.h"
#include "workdir_lock.h"
#include "xmlparse.h"

namespace camreplay {

namespace {

// Loads the plug-in into this process, feeds it devices and passes what it delivers to the views
// that were asked for. RunHost drives the run: it checks options and addresses, moves into the
// working directory, starts the views, loads the plug-in, publishes the servers, loops until the
// time is up or a signal comes, then shuts down and reports. Events travel from the host's payload
// listener through the bus in SHostViews to each view. Paths must be resolved before the change of
// directory, and the views must exist before the plug-in starts. A step that refuses fills an
// SStop, which RunHost turns into the exit code.
struct HostOptions {
    std::string plugin;
    std::string config;
    std::vector<std::string> addresses;
    // 0 means no time limit. Fractions are allowed.
    double seconds = 0;
    // For this and the other output and server options, an empty string means not asked for.
    std::string events;
    std::string saveFrames;
    std::string workdir;
    std::string record;
    bool showReports = false;
    bool json = false;
    std::string web;
    SOnvifOptions onvif;
    std::string rtsp;
    std::string rtspUser;
    int rtspMaxClients = 32;
};

const char* const STARTUP_FILE = "camreplayer.xml";
// Also the longest time a stop signal waits to be noticed, since the run loop looks at the flag
// between sleeps.
const auto TICK = std::chrono::milliseconds(250);
// 366 days are 31,622,400 seconds, about 3.2e16 ns, so the deadline in RunUntilStopped stays far
// inside an int64_t.
const double MAX_SECONDS = 366.0 * 24 * 3600;

// A handler may write only a few kinds of object, and this type is one of them. 0 means no signal
// yet; the run loop and the final report both read it.
volatile sig_atomic_t g_stopRequested = 0;  // the signal that asked to stop

// Does nothing but store the number, as little else is allowed in a handler. A later signal
// replaces an earlier one, so the last to arrive before RunHost reads the flag decides how the run
// is said to have ended.
void OnStopSignal(int signal)
{
    g_stopRequested = signal;
}

// Stream output drops trailing zeros: 1.5 gives "1.5", where std::to_string would give "1.500000".
std::string FormatSeconds(double s)
{
    std::ostringstream text;
    text << s;
    return text.str();
}

// The start, the deadline and the ticks all use this one steady clock, so setting the system time
// does not lengthen or shorten a run.
int64_t NowNs()
{
    return camhost::SteadyNowNs();
}

// Catches SIGINT and SIGTERM for as long as the object lives and puts the former handlers back
// afterwards. RunHost creates it after the checks and the views, so until then Ctrl-C acts as it
// did before the command began.
class StopSignals {
public:
    StopSignals()
    {
        // Cleared before the handlers are installed; clearing it later could lose a signal that
        // had just arrived.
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
        // Without a '#' the whole value is a path and there are no counts to adjust.
        const size_t hash = a.find('#');
        if (hash == std::string::npos)
            continue;
        // "lobby.ps#4.1.1" splits into "lobby.ps" and "4.1.1". A second '#', or an existing file
        // with the full name, shows that the '#' was meant as part of the path.
        const std::string path = a.substr(0, hash), rest = a.substr(hash + 1);
        std::error_code ec;
        if (rest.find('#') != std::string::npos || std::filesystem::exists(a, ec)) {
            *error = a + ": a recording path cannot contain '#' (an address value ends its path at the first '#'); "
                         "rename or link the file";
            return false;
        }
        long devs = 0, vids = 0, auds = 0;
        int used = 0;
        // %n stores how many characters were read and is not counted in the result, so 3 means all
        // the numbers were found. For "4.1.1x" used is 5 but the text has 6 characters, so the
        // value is treated as malformed.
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
            // Only the video count changes: "a.ps#2.20.1" becomes "a.ps#2.16.1". The other
            // warnings leave the address as typed.
            a = path + "#" + std::to_string(devs) + ".16." + std::to_string(auds);
        } else if (vids < 0 || auds < 0 || auds > 255) {
            out.Warn(a + ": counts below 0 mean none and above 255 mean 255 to the plug-in");
        }
    }
    return true;
}

// A scenario's faults that name a device its address does not make would never apply.
void CheckScenarioDevices(const std::string& address, long first, long count, CCommandOutput& out)
{
    const std::string path = AddressRecordingPath(address);
    ox::SScenario scenario;
    std::string reason;
    // A plain recording has no faults to check. A scenario that does not load is passed over here
    // without a message.
    if (!ox::IsScenarioFile(path) || !ox::LoadScenario(path, scenario, reason))
        return;
    // With first 3 and count 2 the last device is 4. With count 0 last is below first, so every
    // named device counts as outside.
    const long last = first + count - 1;
    for (size_t i = 0; i < scenario.Faults.size(); ++i)
        for (int d : scenario.Faults[i].Devices)
            if (d < first || d > last) {
                out.Warn(address + ": faults[" + std::to_string(i) + "] names device " + std::to_string(d) +
                         ", which this address does not make (" +
                         (count < 1 ? std::string("it makes none")
                                    : count == 1 ? "its device is " + std::to_string(first)
                                                 : "its devices are " + std::to_string(first) + " to " +
                                                       std::to_string(last)) +
                         "); it will not apply");
                // One warning per fault is enough; the outer loop goes on with the next fault.
                break;
            }
}

// Says at once why an address's inputs will receive nothing.
void CheckRecordings(const std::vector<std::string>& addresses, CCommandOutput& out)
{
    std::set<std::string> seen;
    // Device numbers run on across the addresses: after "lobby.ps#4.1.1" the devices of the second
    // address start at 5.
    long firstDevice = 1;
    for (const std::string& a : addresses) {
        // Held to 0-255 so that the numbering follows the devices the plug-in makes rather than
        // the number typed: 300 moves it on by 255.
        const long count = std::max(0L, std::min(255L, AddressDeviceCount(a)));
        CheckScenarioDevices(a, firstDevice, count, out);
        firstDevice += count;
        const std::string path = AddressRecordingPath(a);
        // A recording named twice is examined once. The skip comes after firstDevice has moved on
        // and the scenario was checked, because both depend on the address and not on its file.
        if (!seen.insert(path).second)
            continue;
        // The note about an unread index is looked for only when the recording can be played;
        // otherwise the reason it cannot is the one thing said.
        const SPlaybackCheck check = CheckPlayback(path);
        if (!check.reason.empty())
            out.Warn(CLiveView::Printable(path) + ": " + check.reason + "; its inputs will receive nothing");
        else if (CheckRecording(path).ignoredIndex)
            out.Warn(CLiveView::Printable(path) + ": a packed file, which carries its own index; the " +
                     CLiveView::Printable(path + "i") + " beside it is not read");
    }
}

// Why a step of the run refused to go on: the exit code and the message.
struct SStop {
    int code = EXIT_OK;
    std::string message;
    // Returns false so that a step can record its refusal and leave in one statement, as in
    // "return stop.Set(...)".
    bool Set(int exitCode, const std::string& text)
    {
        code = exitCode;
        message = text;
        return false;
    }
};

// Where the run's files are: every path given made absolute against where the command was typed.
struct SHostPaths {
    // workdir equals origin when none was given. The three output paths stay empty when their
    // option was not used.
    std::string origin, workdir, plugin, events, frames, record;
};

// Joining to an absolute path yields that path alone, so only relative ones change: "rec" typed in
// /home/cam becomes "/home/cam/rec". An empty path stays empty, since joining it would turn "not
// asked for" into the origin itself.
std::string FromOrigin(const std::string& path, const std::string& origin)
{
    return path.empty() ? path : (std::filesystem::path(origin) / path).string();
}

// Runs first in RunHost, so a usage error ends the command before any file or directory is made.
// Without --config it returns true and leaves the text empty.
bool ReadConfigText(const HostOptions& o, const std::string& origin, std::string& text, SStop& stop)
{
    if (!o.config.empty() && !o.addresses.empty())
        return stop.Set(EXIT_USAGE, "give either --config or ADDRESS values, not both");
    if (o.seconds > MAX_SECONDS)
        return stop.Set(EXIT_USAGE, "--seconds must be at most " + std::to_string(static_cast<long>(MAX_SECONDS)) +
                                        " (a year; without it the run lasts until Ctrl-C), got " +
                                        FormatSeconds(o.seconds));
    if (o.config.empty())
        return true;
    std::ifstream in(FromOrigin(o.config, origin), std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    // This tests the file's stream, which fails when the file cannot be opened. An empty file
    // marks the other stream as failed instead and goes on to the XML check.
    if (!in)
        return stop.Set(EXIT_FAILURE_WORK, "cannot read " + o.config);
    text = read.str();
    // The plug-in would refuse a document that is not XML without saying why.
    TiXmlDocument doc;
    std::string why;
    // The parsed document is only a test; the plug-in is later sent the text as it was read.
    if (!ox::ParseXml(doc, text, &why))
        return stop.Set(EXIT_FAILURE_WORK, o.config + " is not an XML document the plug-in can read: " + why);
    return true;
}

// The addresses as the plug-in will read them, every recording they name (or their scenarios
// name) looked at before the plug-in starts, and no output among them.
bool PrepareAddresses(const HostOptions& o, CCommandOutput& out, std::vector<std::string>& addresses, SStop& stop)
{
    std::string error;
    // Works on a copy, because the options are const and AdjustAddresses may rewrite a value.
    addresses = o.addresses;
    if (!AdjustAddresses(addresses, out, &error))
        return stop.Set(EXIT_USAGE, error);
    std::vector<std::string> recordings;
    for (const std::string& a : addresses) {
        std::string refusal;
        if (!CheckAddressPath(AddressRecordingPath(a), recordings, refusal))
            return stop.Set(EXIT_FAILURE_WORK, refusal);
    }
    // The recordings collected above are compared with the event log's path, as opening a log
    // there would write over a recording that is to be played.
    const std::vector<SClash> clashes = FindClashes({o.events}, recordings);
    if (!o.events.empty() && !clashes.empty())
        return stop.Set(EXIT_FAILURE_WORK, ClashText(clashes.front()));
    return true;
}

// Must run while the process is still in the directory where the command was typed. After
// EnterWorkdir the current directory is the working directory, and relative paths would be joined
// to the wrong place.
SHostPaths ResolvePaths(const HostOptions& o)
{
    SHostPaths p;
    std::error_code ec;
    p.origin = std::filesystem::current_path(ec).string();
    if (ec)
        p.origin = ".";
    p.workdir = o.workdir.empty() ? p.origin : FromOrigin(o.workdir, p.origin);
    p.plugin = ChoosePlugin(FromOrigin(o.plugin, p.origin)).path;
    p.events = FromOrigin(o.events, p.origin);
    p.frames = FromOrigin(o.saveFrames, p.origin);
    p.record = FromOrigin(o.record, p.origin);
    return p;
}

// Compares the directories themselves and not their spelling, so a symbolic link to the same place
// counts as equal. If either cannot be examined the answer is false, and EnterWorkdir then
// resolves the addresses against the origin.
bool SameDirectory(const std::string& a, const std::string& b)
{
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
}

// The plug-in keeps its startup file in the process's working directory, so the run moves
// there; recording paths typed relative to where the command was typed are made absolute first.
bool EnterWorkdir(const SHostPaths& paths, std::vector<std::string>& addresses,
                  const std::string& configText, CWorkdirLock& lock, CCommandOutput& out, SStop& stop)
{
    std::string error;
    std::error_code ec;
    // Refused before anything is made: a --workdir that does not exist yet stays so.
    if (addresses.empty() && configText.empty() &&
        !std::filesystem::exists(std::filesystem::path(paths.workdir) / STARTUP_FILE, ec))
        return stop.Set(EXIT_USAGE, "nothing to replay: give ADDRESS values or --config FILE, or a --workdir that holds " +
                                        std::string(STARTUP_FILE) + " (see camreplay host --help)");
    // The directory has to exist before its lock can be taken. The lock object belongs to RunHost,
    // so it outlives the plug-in and the views.
    if (!MakeDirectories(paths.workdir, &error) || !lock.Take(paths.workdir, &error))
        return stop.Set(EXIT_FAILURE_WORK, error);
    // Has to happen before chdir, which changes what a relative path means. When the run stays
    // where it is, the addresses keep the form they were typed in.
    if (!SameDirectory(paths.workdir, paths.origin))
        for (std::string& a : addresses)
            a = ResolveAddress(a, paths.origin);
    if (chdir(paths.workdir.c_str()) != 0)
        return stop.Set(EXIT_FAILURE_WORK, "cannot change to " + paths.workdir + ": " + strerror(errno));
    // Only a warning: the run can go on, but its devices will not be there to replay later.
    if (access(".", W_OK) != 0)
        out.Warn("cannot write in " + paths.workdir + " (" + strerror(errno) + "): the plug-in cannot save " +
                 STARTUP_FILE + " there, so a later run cannot replay these devices again; give a --workdir "
                 "it can write in");
    // Given addresses mean these devices and no others: an earlier run's startup
    // file would add its own (the plug-in replaces the file at once anyway).
    if (!addresses.empty()) {
        // The name is relative, so this must follow chdir, or it would look in the directory where
        // the command was typed. Having no such file is not an error.
        std::filesystem::remove(STARTUP_FILE, ec);
        CheckRecordings(addresses, out);
    }
    return true;
}

// The views of the run, each a sink of the stand-in's events.
struct SHostViews {
    // Declared first and therefore destroyed last: the frame saver and the web view are given
    // references to it.
    CBoard board;
    CEventLog eventLog;
    std::unique_ptr<CFrameSaver> saver;
    std::unique_ptr<CHostRecorder> recorder;
    std::unique_ptr<CWebView> web;
    std::unique_ptr<COnvifServer> onvif;
    std::unique_ptr<CRtspView> rtsp;
    // Holds pointers to the members above. Being declared last, it is destroyed before they are.
    CEventBus bus;
};

// The RTSP server of --rtsp; its credentials are the ONVIF devices' unless it has its own.
bool StartRtsp(const HostOptions& o, SHostViews& v, SStop& stop)
{
    std::string error;
    SRtspSettings settings;
    settings.maxClients = o.rtspMaxClients;
    settings.user = o.rtspUser;
    // A user given for RTSP wins and needs its own password. Otherwise the ONVIF user is taken
    // over if that server requires one, and with neither the user stays empty. This is why
    // StartViews makes the ONVIF server before it calls here.
    if (o.rtspUser.empty() && v.onvif && v.onvif->User().Required()) {
        settings.user = v.onvif->User().name;
        settings.password = v.onvif->User().password;
    } else if (!o.rtspUser.empty()) {
        const char* password = getenv(RTSP_PASSWORD_VARIABLE);
        // A variable that is set but empty counts as missing.
        if (!password || !*password)
            return stop.Set(EXIT_USAGE, std::string("--rtsp-user needs the password in the environment variable ") +
                                            RTSP_PASSWORD_VARIABLE);
        settings.password = password;
    }
    v.rtsp.reset(new CRtspView(settings));
    // The start of the message picks the exit code: "cannot serve" is a failure of the work,
    // anything else a usage error. Rewording that message in the server would change the code.
    if (!v.rtsp->Start(o.rtsp, &error))
        return stop.Set(error.find("cannot serve") == 0 ? EXIT_FAILURE_WORK : EXIT_USAGE, error);
    return true;
}

// Starts whatever the options ask for and stops at the first failure; what was already started is
// left to the destructors of SHostViews. It runs before the plug-in is loaded, so a port in use or
// a directory that cannot be made is found early.
bool StartViews(const HostOptions& o, const SHostPaths& paths, SHostViews& v, SStop& stop)
{
    std::string error;
    if (!o.events.empty() && !v.eventLog.Open(paths.events, &error))
        return stop.Set(EXIT_FAILURE_WORK, error);
    if (!o.saveFrames.empty()) {
        CBoard& board = v.board;
        // The saver asks the board what kind of stream a provider delivers. The lambda keeps a
        // reference, which holds because both live in the same SHostViews.
        v.saver.reset(new CFrameSaver(paths.frames, [&board](unsigned long provider, SStreamKind* kind) {
            return board.StreamOf(provider, &kind->audio, &kind->standard, &kind->sampleRate);
        }));
        if (!v.saver->Prepare(&error))
            return stop.Set(EXIT_FAILURE_WORK, error);
    }
    if (!o.record.empty()) {
        v.recorder.reset(new CHostRecorder(paths.record));
        if (!v.recorder->Start(&error))
            return stop.Set(EXIT_FAILURE_WORK, error);
    }
    if (!o.web.empty()) {
        std::string address;
        int port = 0;
        if (!ParseWebAddress(o.web, &address, &port, &error))
            return stop.Set(EXIT_USAGE, error);
        v.web.reset(new CWebView(v.board, NowNs()));
        if (!v.web->Start(address, port, &error))
            return stop.Set(EXIT_FAILURE_WORK, error);
        std::ostream& said = o.json ? std::cerr : std::cout;
        const std::vector<std::string> urls = v.web->Urls();
        // Two or more addresses print as "web view: A  (also B C)", and a single one without the
        // bracket.
        said << "web view: " << urls.front();
        for (size_t i = 1; i < urls.size(); ++i)
            said << (i == 1 ? "  (also " : " ") << urls[i];
        said << (urls.size() > 1 ? ")" : "") << std::endl;
    }
    // Only made here. Its devices start answering in PublishServers, after the plug-in has
    // reported its inputs.
    if (!o.onvif.address.empty() && !MakeOnvifServer(o.onvif, CAMREPLAY_VERSION, &v.onvif, &error))
        return stop.Set(EXIT_USAGE, error);
    if (!o.rtsp.empty() && !StartRtsp(o, v, stop))
        return false;
    // Each event decoded once, for every view of the run.
    v.bus.Add(v.recorder.get());
    v.bus.Add(&v.board);
    v.bus.Add(v.rtsp.get());
    v.bus.Add(v.web.get());
    // The event log is a plain member and exists in every run, so the option decides whether it
    // receives events.
    if (!o.events.empty())
        v.bus.Add(&v.eventLog);
    v.bus.Add(v.saver.get());
    v.bus.Add(v.onvif.get());
    return true;
}

// Once the plug-in has said what the inputs are: the streams are mounted, and the ONVIF
// devices answer with their URLs.
bool PublishServers(SHostViews& v, std::ostream& screen, SStop& stop)
{
    if (v.rtsp) {
        // The limit is a point in time on the steady clock, not a duration.
        v.rtsp->PublishWhenReported(v.board, NowNs() + RTSP_REPORT_WAIT_NS);
        v.rtsp->PrintStreams(screen);
        if (v.web)
            v.web->SetStreamUrls(v.rtsp->UrlsByProvider());
    }
    if (!v.onvif)
        return true;
    // The URLs are handed over before StartOnvif, so the devices have them from their first
    // answer.
    if (v.rtsp)
        v.onvif->SetStreamUrls(v.rtsp->UrlsByProvider());
    std::string error;
    if (!StartOnvif(*v.onvif, v.board, 0, screen, &error))
        return stop.Set(EXIT_FAILURE_WORK, error);
    return true;
}

// Loads the plug-in, lends it its thread and hands it the devices.
bool StartPlugin(camhost::Host& host, const std::vector<std::string>& addresses, std::string configText,
                 SStop& stop)
{
    std::string error;
    if (!host.Load(&error))
        return stop.Set(EXIT_FAILURE_WORK, error);
    // From here on a failure closes the host before returning, so RunHost only has to report it.
    if (!host.StartWorker()) {
        host.Close();
        return stop.Set(EXIT_FAILURE_WORK, "the plug-in's worker posted no configuration report within 10 s");
    }
    host.Open();
    // configText is this function's own copy and can be replaced. Nothing is lost, since
    // ReadConfigText refuses addresses together with --config.
    if (!addresses.empty())
        configText = BuildConfigDocument(addresses);
    // With neither addresses nor --config the text is empty and nothing is sent, which leaves the
    // plug-in with the devices of its startup file.
    if (!configText.empty() && host.SendConfig(configText) != 0) {
        host.Close();
        return stop.Set(EXIT_FAILURE_WORK, "the plug-in refused the configuration");
    }
    return true;
}

// Redraws the live view until --seconds have passed or a signal asked to stop; mounts the
// streams of inputs that a later report adds.
void RunUntilStopped(const HostOptions& o, CLiveView& view, SHostViews& v, int64_t startNs)
{
    // startNs was taken before the plug-in was loaded, so loading and waiting for the first
    // reports use up part of --seconds. 1.5 seconds add 1,500,000,000 ns.
    const int64_t endNs = o.seconds > 0 ? startNs + static_cast<int64_t>(o.seconds * 1e9) : INT64_MAX;
    for (int64_t now = NowNs(); !g_stopRequested && now < endNs; now = NowNs()) {
        // The last sleep is cut to what remains: with 100 ms left it lasts 100 ms and not 250, so
        // the run does not overshoot by a tick.
        int64_t wait = std::min<int64_t>(std::chrono::nanoseconds(TICK).count(), endNs - now);
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        view.Tick(NowNs());
        // A later report may add inputs to serve.
        if (v.rtsp && v.rtsp->RepublishAfterReports(v.board)) {
            if (v.web)
                v.web->SetStreamUrls(v.rtsp->UrlsByProvider());
            if (v.onvif)
                v.onvif->SetStreamUrls(v.rtsp->UrlsByProvider());
        }
    }
}

// Finishes the files of the views; the first failure's reason, or empty.
std::string CloseViews(SHostViews& v)
{
    std::string error, first;
    if (!v.eventLog.Close(&error))
        first = error;
    // Close stands before the test of first, so each view is closed even after another has failed.
    // Swapping the two would leave files unfinished.
    if (v.saver && !v.saver->Close(&error) && first.empty())
        first = error;
    if (v.recorder && !v.recorder->Close(&error) && first.empty())
        first = error;
    return first;
}

// Prints one JSON object. A failed write replaces the whole summary with that failure, unlike
// ReportText, which goes on to print the rest.
int ReportJson(const HostOptions& o, const SHostPaths& paths, SHostViews& v, const CSummary& summary,
               const std::string& writeError, int stoppedBy, CCommandOutput& out)
{
    std::ostringstream ignored;
    // Called for what it writes to stderr; the readable summary goes into a stream that is thrown
    // away, keeping stdout free for the object.
    summary.Print(ignored, std::cerr);
    if (!writeError.empty())
        return out.Fail(EXIT_FAILURE_WORK, writeError);
    Json j = out.Envelope();
    summary.AddTo(j);
    if (v.saver) {
        // Set even when no file follows: an empty list means that nothing arrived, a missing key
        // that saving was not asked for.
        j["saved"] = Json::array();
        for (const CFrameSaver::Saved& f : v.saver->Files())
            j["saved"].push_back({{"path", f.path}, {"frames", f.frames}, {"bytes", f.bytes}, {"play", f.Play()}});
    }
    if (v.recorder)
        j["recorded"] = RecordedJson(*v.recorder);
    if (v.rtsp)
        j["rtsp"] = v.rtsp->ToJson();
    if (v.onvif)
        j["onvif"] = OnvifJson(*v.onvif);
    j["events"] = o.events.empty() ? Json(nullptr) : Json(paths.events);
    // The run loop ends only by a signal or by its deadline, so without a signal it was the time
    // limit.
    j["stopped_by"] = stoppedBy == SIGINT ? "interrupt" : stoppedBy == SIGTERM ? "terminate" : "seconds";
    // Ctrl-C takes precedence: the code is then EXIT_INTERRUPTED even if an input received
    // nothing, and the error object carries the same code. SIGTERM has no code of its own and
    // leaves the result to the summary.
    const int rc = stoppedBy == SIGINT ? EXIT_INTERRUPTED : summary.Ok() ? EXIT_OK : EXIT_FAILURE_WORK;
    if (!summary.Ok())
        j["error"] = {{"message", "an enabled input received nothing"}, {"exit_code", rc}};
    out.Print(j);
    return rc;
}

int ReportText(const HostOptions& o, const SHostPaths& paths, SHostViews& v, const CSummary& summary,
               const std::string& writeError, int stoppedBy, CCommandOutput& out)
{
    int rc = EXIT_OK;
    // The failure is remembered in rc while the report goes on, so the user still sees what was
    // saved and received.
    if (!writeError.empty())
        rc = out.Fail(EXIT_FAILURE_WORK, writeError);
    if (v.saver) {
        std::vector<CFrameSaver::Saved> files = v.saver->Files();
        std::cout << "saved streams in " << paths.frames << ":\n";
        for (const CFrameSaver::Saved& f : files) {
            char line[128];
            // Shows the name without its directory. If there is no '/', rfind gives npos, and npos
            // + 1 wraps to 0, which keeps the whole name. A name too long for the buffer is cut.
            snprintf(line, sizeof(line), "  %-22s %7llu frames %12llu bytes   ",
                     f.path.substr(f.path.rfind('/') + 1).c_str(), static_cast<unsigned long long>(f.frames),
                     static_cast<unsigned long long>(f.bytes));
            std::cout << line << "play: " << f.Play() << "\n";
        }
        if (files.empty())
            std::cout << "  (nothing arrived)\n";
    }
    if (!o.events.empty())
        std::cout << "events written to " << paths.events << "\n";
    // A recording that could not be finished is reported above, not listed as recorded.
    if (v.recorder && writeError.empty())
        PrintRecorded(*v.recorder, o.record, std::cout);
    if (v.rtsp)
        v.rtsp->PrintSummary(std::cout);
    // Prints the summary and also judges it: false turns the exit code into a failure even when
    // all files were written.
    if (!summary.Print(std::cout, std::cerr))
        rc = EXIT_FAILURE_WORK;
    // Ctrl-C is how a run without --seconds ends; it still says it was interrupted.
    return stoppedBy == SIGINT ? EXIT_INTERRUPTED : rc;
}

// Each step depends on the ones before it, and the first refusal ends the run. The locals are
// destroyed in reverse order, so the host goes before the signal handlers, the views and the lock
// on the working directory.
int RunHost(const HostOptions& o, CCommandOutput& out)
{
    SStop stop;
    std::string configText;
    std::vector<std::string> addresses;
    const SHostPaths paths = ResolvePaths(o);
    CWorkdirLock workdirLock;
    SHostViews views;
    if (!ReadConfigText(o, paths.origin, configText, stop) || !PrepareAddresses(o, out, addresses, stop) ||
        !EnterWorkdir(paths, addresses, configText, workdirLock, out, stop) || !StartViews(o, paths, views, stop))
        return out.Fail(stop.code, stop.message);

    StopSignals signals;
    camhost::Host host(paths.plugin);
    host.SetRecordEvents(false);
    CEventBus& bus = views.bus;
    // Set before StartPlugin so that the first configuration reports reach the board, which
    // PublishServers relies on. The listener refers to the bus in views, which is declared before
    // the host and outlives it.
    host.SetPayloadListener(
        [&bus](const camhost::Event& e, const char* data, size_t length) { bus.Post(e, data, length); });
    const int64_t startNs = NowNs();
    if (!StartPlugin(host, addresses, configText, stop))
        return out.Fail(stop.code, stop.message);

    // With --json stdout carries the one result object; the live view goes to stderr.
    std::ostream& screen = o.json ? std::cerr : std::cout;
    if (!PublishServers(views, screen, stop)) {
        host.Close();
        return out.Fail(stop.code, stop.message);
    }
    // The terminal test is made on the same stream the view writes to, so redirecting stdout under
    // --json does not change how the view is drawn.
    CLiveView view(views.board, screen, isatty(o.json ? STDERR_FILENO : STDOUT_FILENO) != 0, o.showReports, startNs);
    RunUntilStopped(o, view, views, startNs);
    // The source of events is shut down before the servers are stopped and the files finished,
    // because its listener feeds them.
    host.Close();
    host.Unload();
    const int64_t endedNs = NowNs();
    if (views.rtsp)
        views.rtsp->Stop();
    if (views.onvif)
        views.onvif->Stop();
    if (views.web)
        views.web->Finish();
    view.Finish(endedNs);

    // Read once, so that the text, the JSON and the exit code agree on what stopped the run even
    // if another signal arrives meanwhile.
    const int stoppedBy = g_stopRequested;
    // Comes before the report, which needs to know whether the files were finished.
    const std::string writeError = CloseViews(views);
    // The time runs from before loading to after unloading. The cast comes before the division, so
    // fractions of a second are kept.
    const CSummary summary(views.board.Inputs(), static_cast<double>(endedNs - startNs) / 1e9);
    return o.json ? ReportJson(o, paths, views, summary, writeError, stoppedBy, out)
                  : ReportText(o, paths, views, summary, writeError, stoppedBy, out);
}

// Printed as it stands, line breaks included. It repeats facts held in the code, such as the
// redraw rate set by TICK, the exit codes and the file name in STARTUP_FILE, so a change there has
// to be made here too.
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
  camreplay host lobby.ps#4.1.1 --onvif 8000      four ONVIF devices on ports 8000-8003
  camreplay host lobby.ps#4.1.1 --rtsp 8554       four network cameras, one URL each:
      then: ffplay -rtsp_transport tcp rtsp://127.0.0.1:8554/dev-001/video-0
)";

Registrar registrar("host", 10, [](CLI::App& app, int* exitCode) {
    // Shared with the callback below, because the options write into it after this lambda has
    // returned.
    auto o = std::make_shared<HostOptions>();
    CLI::App* cmd = AddCommand(app, "host",
                               "Load the plug-in without a recorder server, give it cameras and show what it delivers",
                               HOST_FOOTER);
    cmd->add_option("ADDRESS", o->addresses, "Device address values: RECORDING[#DEVICES.VIDEO.AUDIO]");
    cmd->add_option("--plugin", o->plugin, "The plug-in to load (default: the one camreplay --version shows)")
        ->type_name("PATH");
    cmd->add_option("--config", o->config, "Send this configuration document instead of building one")
        ->type_name("FILE.xml");
    // Only the lower bound is checked while parsing; ReadConfigText refuses values above
    // MAX_SECONDS.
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
    AddOnvifOptions(cmd, &o->onvif);
    cmd->add_option("--rtsp", o->rtsp,
                    "Serve each video input (with its device's audio input of the same number) as an RTSP "
                    "stream at ADDRESS:PORT (default address 127.0.0.1; port 0 picks a free one; the URLs are "
                    "printed)")
        ->type_name("[ADDRESS:]PORT");
    cmd->add_option("--rtsp-user", o->rtspUser,
                    std::string("Ask RTSP clients for this user (digest); the password is read from ") +
                        RTSP_PASSWORD_VARIABLE)
        ->type_name("USER");
    cmd->add_option("--rtsp-max-clients", o->rtspMaxClients,
                    "RTSP connections served at once; more are refused with 503 (default 32)")
        ->type_name("N")
        ->check(CLI::Range(1, 4096));
    AddJsonFlag(cmd, &o->json)->description("Print the summary as one JSON object on stdout (the live view on stderr)");
    cmd->callback([o, exitCode] {
        // Built inside the callback, as the value of --json is not known until the command line
        // has been parsed.
        CCommandOutput out("host", o->json);
        *exitCode = RunHost(*o, out);
    });
});

}  // namespace

}  // namespace camreplay
