// `camreplay host --web` as a plain HTTP client sees it, without a browser: the
// page and its files, the event stream with states, pictures, log lines and the
// report, the end of the run, the limit on viewers, bad addresses; and
// `camreplay info --picture`.
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "recording_builder.h"
#include "tempdir.h"
#include "tool_run.h"

namespace {

using nlohmann::json;

// The tool running in dir in the background, with what it prints and the port of its page.
class Tool {
public:
    // The arguments are in the opposite order to ToolProcess, which takes the directory first.
    Tool(const std::vector<std::string>& args, const std::string& dir) : m_run(dir, args) {}
    // The exit code, or -1 when it has not ended within timeoutMs.
    int Wait(int timeoutMs)
    {
        int exit = -1;
        // Relies on Running to fill in exit once the process has ended. Just the sleeps are
        // counted, so the real wait can be somewhat longer than timeoutMs, and a timeout leaves
        // the tool running.
        for (int waited = 0; m_run.Running(&exit); waited += 10) {
            if (waited >= timeoutMs)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return exit;
    }
    std::string Output() const { return m_run.Out() + m_run.Err(); }
    // The port of the URL the tool prints, 0 when none came within 10 s.
    int Port()
    {
        for (int i = 0; i < 1000; ++i) {
            const std::string out = m_run.Out();
            // The line counts once its newline is there: output read halfway could hold 4312 of
            // the port 43127. The text searched for is 27 characters long, so the digits start at
            // at + 27, and atoi stops at the newline or whatever else follows them.
            const size_t at = out.find("web view: http://127.0.0.1:");
            if (at != std::string::npos && out.find('\n', at) != std::string::npos)
                return atoi(out.c_str() + at + 27);
            // A tool that has ended, for example over a bad argument, is not waited for any
            // longer.
            if (!m_run.Running())
                return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

private:
    fixtures::ToolProcess m_run;
};

// A run to its end: the exit code, stdout and stderr together in *output.
int RunToEnd(const std::string& dir, const std::vector<std::string>& args, std::string* output = nullptr)
{
    const fixtures::ToolRun r = fixtures::RunTool(dir, args);
    if (output)
        *output = r.out + r.err;
    return r.exit;
}

struct SseEvent {
    std::string name, data;
};

// Reads the event stream until the run's last state or until timeoutMs; seen, when given, is
// called with each event as it comes.
std::vector<SseEvent> ReadEvents(int port, int timeoutMs, int* status,
                                 const std::function<void(const SseEvent&)>& seen = nullptr)
{
    // The request blocks until the stream ends, a callback returns false or 5 s pass without data.
    // The deadline is looked at when data arrives, so a silent stream can outlast timeoutMs by up
    // to that read timeout.
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5, 0);
    std::vector<SseEvent> events;
    // Bytes that do not yet make a complete event: a network chunk may end in the middle of one or
    // carry several at once.
    std::string buffer;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    *status = -1;
    // Without a response *status keeps its -1, so callers can tell no answer from a refusal, which
    // sets the server's code.
    client.Get(
        "/events",
        [&](const httplib::Response& res) {
            *status = res.status;
            return true;
        },
        [&](const char* data, size_t length) {
        buffer.append(data, length);
        // A blank line ends an event. What follows the last one stays in buffer for the next call.
        for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
            SseEvent e;
            std::string block = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            for (size_t pos = 0; pos < block.size();) {
                size_t nl = block.find('\n', pos);
                std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
                // Other lines of the block are skipped, and several data lines are joined without
                // a separator.
                if (line.rfind("event: ", 0) == 0)
                    e.name = line.substr(7);
                else if (line.rfind("data: ", 0) == 0)
                    e.data += line.substr(6);
                pos = nl == std::string::npos ? block.size() : nl + 1;
            }
            // A block without an event name, such as an SSE comment, is dropped.
            if (!e.name.empty()) {
                events.push_back(e);
                if (seen)
                    seen(e);
            }
            // Returning false makes httplib drop the connection. This state has already been
            // stored and passed to seen by then, so callers find it as the last event.
            if (e.name == "state" && json::parse(e.data).value("ended", false))
                return false;
        }
        return std::chrono::steady_clock::now() < until;
    });
    return events;
}

// Collects 6 bits per character and emits a byte as soon as 8 are there. Take the "/9j" a JPEG
// starts with: '/' is 63 and '9' is 61, so value is 4093 in 12 bits, whose upper 8 give 0xFF with
// 4 left over; 'j' is 35 and makes 10 bits, whose upper 8 give 0xD8. Decoding stops at the first
// character outside the alphabet, padding included.
std::string Base64Decode(const std::string& in)
{
    std::string out;
    int bits = 0;
    uint32_t value = 0;
    for (char c : in) {
        const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = strchr(table, c);
        // strchr also finds the table's terminating zero, so without the check of c a zero
        // character would count as the value 64.
        if (c == '=' || !at || !c)
            break;
        // Bits already emitted drop out at the top. value is unsigned, so that is well defined,
        // and at most the 12 lowest bits matter here.
        value = (value << 6) | static_cast<uint32_t>(at - table);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

// Gives each test its own directory with the recording s.ps: 6 s of 160x120 video with audio and
// motion.
class WebView : public ::testing::Test {
protected:
    // A failed assertion here makes googletest skip the test body, so nothing runs against a
    // missing recording.
    void SetUp() override
    {
        ASSERT_EQ(0, RunToEnd(dir.path(), {"make-sample", "s.ps", "--seconds", "6", "--size", "160x120", "--audio", "--motion",
                              "1/2"}));
    }
    fixtures::TempDir dir;
};

TEST_F(WebView, ServesThePageItsFilesAndNothingElse)
{
    // The numbers after # ask for devices, video inputs and audio inputs, here one of each. With
    // --web 0 the tool's output has to tell which port it got.
    Tool host({"host", "s.ps#1.1.1", "--web", "0", "--seconds", "4"}, dir.path());
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.Output();
    httplib::Client client("127.0.0.1", port);
    struct Case {
        const char* path;
        int status;
        const char* type;
        const char* contains;
    };
    // The first six must come with their type and a telltale piece of content. The 404 cases are
    // an unknown name, a path climbing out of the root, a recording number that does not exist and
    // the recording file itself, which lies in the tool's directory but must not be served.
    const Case cases[] = {
        {"/", 200, "text/html", "<title>camreplay host</title>"},
        {"/index.html", 200, "text/html", "app.js"},
        {"/app.js", 200, "text/javascript", "EventSource"},
        {"/app.css", 200, "text/css", ".tile"},
        {"/uplot.js", 200, "text/javascript", "uPlot"},
        {"/uplot.css", 200, "text/css", ".uplot"},
        {"/nothing.js", 404, nullptr, nullptr},
        {"/../../etc/passwd", 404, nullptr, nullptr},
        {"/recordings/9.svg", 404, nullptr, nullptr},
        {"/s.ps", 404, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        auto res = client.Get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        if (c.type) {
            // Compares just the start, so a charset may follow the type.
            EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.type, 0), 0u) << c.path;
        }
        if (c.contains) {
            EXPECT_NE(res->body.find(c.contains), std::string::npos) << c.path;
        }
    }
    auto posted = client.Post("/", "x", "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_NE(posted->status, 200);
    // The recording being replayed has its picture once the inputs are known.
    int svgStatus = 0;
    for (int i = 0; i < 50 && svgStatus != 200; ++i) {
        auto svg = client.Get("/recordings/0.svg");
        // No answer counts as -1 and is tried again like any other status than 200.
        svgStatus = svg ? svg->status : -1;
        if (svgStatus == 200) {
            EXPECT_EQ(svg->get_header_value("Content-Type"), "image/svg+xml");
            EXPECT_EQ(svg->body.rfind("<svg ", 0), 0u);
            EXPECT_NE(svg->body.find("Camera 1"), std::string::npos);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_EQ(svgStatus, 200);
    // The run lasts 4 s; 20 s leaves room for a slow machine.
    EXPECT_EQ(host.Wait(20000), 0) << host.Output();
}

// Clones of one device carry the same frames: each input still has its pictures.
TEST_F(WebView, EveryCloneHasItsPictures)
{
    Tool host({"host", "s.ps#3.1.0", "--web", "0", "--seconds", "4"}, dir.path());
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.Output();
    int status = 0;
    const std::vector<SseEvent> events = ReadEvents(port, 15000, &status);
    EXPECT_EQ(status, 200);
    std::map<unsigned long, std::vector<unsigned long long>> seqs;
    for (const SseEvent& e : events) {
        if (e.name != "picture")
            continue;
        unsigned long id = 0;
        unsigned long long seq = 0;
        int used = 0;
        // A picture's data is the input's ID, a sequence number and the JPEG in Base64, separated
        // by spaces. %n stores the offset at which the Base64 starts and does not count in
        // sscanf's result, hence 2.
        ASSERT_EQ(sscanf(e.data.c_str(), "%lu %llu %n", &id, &seq, &used), 2) << e.data.substr(0, 40);
        const std::string jpeg = Base64Decode(e.data.substr(static_cast<size_t>(used)));
        ASSERT_GT(jpeg.size(), 100u);
        EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
        seqs[id].push_back(seq);
    }
    // The IDs of input 0 on devices 1, 2 and 3: 0x480000 plus 0x100 times the device number. Order
    // is checked per input, because pictures of different inputs may arrive mixed.
    for (unsigned long id : {0x480100ul, 0x480200ul, 0x480300ul}) {
        ASSERT_GE(seqs[id].size(), 3u) << std::hex << id;
        EXPECT_TRUE(std::is_sorted(seqs[id].begin(), seqs[id].end())) << std::hex << id;
    }
    // The lookups above cannot have hidden a missing input, which would have failed there, so this
    // catches an ID beyond the three.
    EXPECT_EQ(seqs.size(), 3u);
    EXPECT_EQ(host.Wait(20000), 0) << host.Output();
}

// A page that says it shows one tile is sent that tile's pictures alone, and the server decodes
// only it; what it says is checked.
TEST_F(WebView, SendsAndDecodesOnlyTheTilesAViewerSaysItShows)
{
    Tool host({"host", "s.ps#3.1.0", "--web", "0", "--seconds", "5"}, dir.path());
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.Output();
    // A second connection, since the first is busy with the stream while the callback posts.
    httplib::Client tell("127.0.0.1", port);
    // The second clone: the first, whose frames it shares, is not shown.
    const unsigned long shown = 0x480200;
    std::chrono::steady_clock::time_point toldAt;
    bool told = false;
    std::map<unsigned long, int> late;  // pictures that came well after the viewer said what it shows
    int status = 0;
    // The callback runs inside the stream's receiver, so its posts are finished before the next
    // event is handled. A failed ASSERT in it leaves just the callback; told then stays false,
    // which stops the test after the stream.
    const std::vector<SseEvent> events = ReadEvents(port, 20000, &status, [&](const SseEvent& e) {
        if (e.name == "viewer" && !told) {
            // The viewer event carries the token this viewer has to name in its posts. Flipping
            // the lowest bit gives a number that surely differs from it. 4718848 is 0x480100, the
            // first clone.
            auto refused = tell.Post("/shown?viewer=" + std::to_string(std::stoull(e.data) ^ 1), "4718848",
                                     "text/plain");
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, 404) << "another viewer's token";
            // A stray semicolon, a negative number and one beyond 32 bits. They go with the valid
            // token, so the 400 is about the body.
            for (const char* bad : {"4718848;1", "-1", "99999999999"}) {
                auto r = tell.Post("/shown?viewer=" + e.data, bad, "text/plain");
                ASSERT_TRUE(r);
                EXPECT_EQ(r->status, 400) << bad;
            }
            auto r = tell.Post("/shown?viewer=" + e.data, std::to_string(shown), "text/plain");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 204);
            told = true;
            toldAt = std::chrono::steady_clock::now();
        }
        // Pictures already under way when the choice was made may still arrive, so the first 500
        // ms after it are not judged.
        if (e.name == "picture" && told && std::chrono::steady_clock::now() - toldAt > std::chrono::milliseconds(500))
            ++late[std::stoul(e.data.substr(0, e.data.find(' ')))];
    });
    EXPECT_EQ(status, 200);
    ASSERT_TRUE(told);
    // late[shown] also creates the key, so the size of 1 checked next means that no other input
    // had late pictures.
    EXPECT_GE(late[shown], 3);
    EXPECT_EQ(late.size(), 1u) << "pictures of inputs not shown";
    json last;
    for (const SseEvent& e : events)
        if (e.name == "state")
            last = json::parse(e.data);
    EXPECT_EQ(last.value("shown", -1), 1) << "the inputs decoded";
    EXPECT_EQ(host.Wait(20000), 0) << host.Output();
}

TEST_F(WebView, StreamsStatesPicturesLogsAndTheEnd)
{
    Tool host({"host", "s.ps#1.1.1", "--web", "0", "--seconds", "4"}, dir.path());
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.Output();
    int status = 0;
    const std::vector<SseEvent> events = ReadEvents(port, 15000, &status);
    EXPECT_EQ(status, 200);
    std::map<std::string, int> counts;
    std::vector<uint64_t> pictureSeqs;
    json last;
    std::string logs;
    // Each has to show up in at least one state, not necessarily in the last.
    bool named = false, motion = false;
    for (const SseEvent& e : events) {
        ++counts[e.name];
        if (e.name == "state") {
            last = json::parse(e.data);
            for (const json& in : last["inputs"]) {
                // The name is made of the device number and the input number, three digits each,
                // and the recording's own name for the input.
                named = named || in["name"] == "001-000-Camera 1";
                motion = motion || (in["motion"] == 1 && in["motionAt"].get<int64_t>() > 0);
            }
        } else if (e.name == "picture") {
            unsigned long id = 0;
            unsigned long long seq = 0;
            int used = 0;
            ASSERT_EQ(sscanf(e.data.c_str(), "%lu %llu %n", &id, &seq, &used), 2) << e.data.substr(0, 40);
            EXPECT_EQ(id, 0x480100u);
            const std::string jpeg = Base64Decode(e.data.substr(static_cast<size_t>(used)));
            ASSERT_GT(jpeg.size(), 100u);
            EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
            // Start marker FF D8 and end marker FF D9 together show that the JPEG was not cut off.
            EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
            pictureSeqs.push_back(seq);
        } else if (e.name == "log") {
            logs += e.data;
        } else if (e.name == "report") {
            // The XML travels as a JSON string, which keeps its line breaks from splitting the
            // event's data line.
            EXPECT_NE(json::parse(e.data).get<std::string>().find("<Devices"), std::string::npos);
        }
    }
    // Four a second for 4 s would be 16; half of that is enough here.
    EXPECT_GE(counts["state"], 8) << "about four a second";
    EXPECT_NE(logs.find("Opened s.ps."), std::string::npos) << logs;
    EXPECT_GE(counts["report"], 1);
    ASSERT_GE(pictureSeqs.size(), 5u) << "several pictures a second";
    EXPECT_TRUE(std::is_sorted(pictureSeqs.begin(), pictureSeqs.end()));
    // is_sorted also accepts equal numbers, so this makes sure that the pictures move on.
    EXPECT_LT(pictureSeqs.front(), pictureSeqs.back());
    EXPECT_TRUE(named);
    EXPECT_TRUE(motion);
    ASSERT_TRUE(last.value("ended", false)) << "the last state says the run ended";
    // The indices below rely on video coming first and audio second.
    ASSERT_EQ(last["inputs"].size(), 2u);
    EXPECT_GT(last["inputs"][0]["frames"].get<int>(), 50);
    EXPECT_TRUE(last["inputs"][1]["audio"].get<bool>());
    EXPECT_LT(last["inputs"][1]["level"].get<double>(), 0) << "the tone's level in dBFS";
    EXPECT_FALSE(last["inputs"][0]["timeline"]["m"].empty());
    EXPECT_FALSE(last["lateness"].empty());
    EXPECT_FALSE(last["fps"].empty());
    EXPECT_EQ(last["recordings"], json::array({"s.ps"}));
    EXPECT_EQ(host.Wait(20000), 0) << host.Output();
}

// An input the plug-in does not replay says why; an address's audio input of a recording
// without audio has no tile at all.
TEST_F(WebView, SaysWhyAnInputIsNotReplayed)
{
    fixtures::RecordingBuilder b;
    b.Video(0, 64, 48, "Cam", 7);  // Motion JPEG
    for (uint32_t i = 0; i < 20; ++i)
        b.Packet(fixtures::VideoFrame(0, 36000000 + 40 * i, i % 10 == 0 ? 1 : 2, 200));
    ASSERT_EQ(0, b.Write(dir.file("mjpeg.ps")));
    ASSERT_EQ(0, fixtures::RunTool(dir.path(), {"make-sample", "v.ps", "--seconds", "6", "--size", "160x120"}).exit);
    // The recordings become devices 1 and 2 in the order given, which the keys below rest on. v.ps
    // was made without --audio, yet one audio input is asked for.
    Tool host({"host", "mjpeg.ps#1.1.0", "v.ps#1.1.1", "--web", "0", "--seconds", "3.5"}, dir.path());
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.Output();
    int status = 0;
    const std::vector<SseEvent> events = ReadEvents(port, 15000, &status);
    json last;
    for (const SseEvent& e : events)
        if (e.name == "state")
            last = json::parse(e.data);
    // Without a state, last is still null and contains gives false, so the failure shows the
    // tool's output.
    ASSERT_TRUE(last.contains("inputs")) << host.Output();
    std::map<std::string, json> byWhere;
    // The key is the device number with a for audio or v for video, such as 1v, so the order of
    // the inputs does not matter.
    for (const json& in : last["inputs"])
        byWhere[std::to_string(in["device"].get<int>()) + (in["audio"].get<bool>() ? "a" : "v")] = in;
    ASSERT_EQ(byWhere.count("1v"), 1u);
    EXPECT_NE(byWhere["1v"].value("reason", "").find("which the plug-in does not replay"), std::string::npos)
        << byWhere["1v"].dump();
    EXPECT_EQ(byWhere.count("2v"), 1u);
    EXPECT_FALSE(byWhere["2v"].contains("reason"));
    EXPECT_EQ(byWhere.count("2a"), 0u) << "v.ps has no audio";
}

TEST_F(WebView, NamesEachFleetDevicesStartAndDriftOnItsTiles)
{
    fixtures::WriteFileText(dir.file("f.json"),
                            R"({"recording": "s.ps", "faults": [], "offsets": "spread", "drift_ppm": 40})");
    Tool host({"host", "f.json#2.1.0", "--web", "0", "--seconds", "3"}, dir.path());
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.Output();
    int status = 0;
    json last;
    for (const SseEvent& e : ReadEvents(port, 15000, &status))
        if (e.name == "state")
            last = json::parse(e.data);
    ASSERT_EQ(last["inputs"].size(), 2u) << last.dump();
    // 6 s passes spread over two devices.
    for (const json& in : last["inputs"])
        EXPECT_EQ(in.value("fleet", ""), in["device"] == 1 ? "starts at 0.000 s, drift +40.0 ppm"
                                                             : "starts at 3.000 s, drift +40.0 ppm");
    EXPECT_EQ(host.Wait(20000), 0) << host.Output();
}

TEST_F(WebView, TakesAHandfulOfViewersAndForgetsThoseThatLeave)
{
    Tool host({"host", "s.ps#1.1.0", "--web", "0", "--seconds", "6"}, dir.path());
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.Output();
    std::atomic<int> streamed{0};
    std::atomic<bool> leave{false};
    // Joins in its destructor because a failed ASSERT leaves the test early, and destroying a
    // joinable std::thread ends the process. Declared after streamed, leave and port, it is
    // destroyed before them, while the threads may still use them by reference.
    struct Viewers {
        std::vector<std::thread> threads;
        ~Viewers()
        {
            for (std::thread& t : threads)
                t.join();
        }
    } viewers;
    for (int i = 0; i < 8; ++i)
        viewers.threads.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(5, 0);
            bool counted = false;
            // A viewer is counted at its first data, not when it connects, so streamed reaching 8
            // means that eight places are really taken.
            c.Get("/events", [&](const char*, size_t) {
                if (!counted)
                    ++streamed;
                counted = true;
                // Returning false closes the connection. Viewer 0 notices leave when its next data
                // arrives, so its place becomes free with some delay.
                return !(i == 0 && leave);
            });
        });
    // Connections beyond the listen backlog wait for the client's retry, a second or more.
    for (int i = 0; i < 1000 && streamed < 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(streamed, 8);
    httplib::Client extra("127.0.0.1", port);
    auto refused = extra.Get("/events");
    if (refused) {
        EXPECT_EQ(refused->status, 503);
        EXPECT_NE(refused->body.find("too many viewers"), std::string::npos);
    } else {
        ADD_FAILURE() << "no answer to a ninth viewer";
    }
    // What a refused page asks to tell the two refusals apart.
    auto seats = extra.Get("/viewers");
    ASSERT_TRUE(seats);
    EXPECT_EQ(seats->status, 200);
    const json counts = json::parse(seats->body);
    EXPECT_EQ(counts["max"], 8);
    EXPECT_EQ(counts["viewers"], 8);
    EXPECT_EQ(counts["ended"], false);
    // One goes away: its place is free again.
    leave = true;
    int status = 0;
    // The server may need a moment to notice the closed connection, so a refusal is tried again.
    // Each attempt is itself a viewer, for about 300 ms when it is let in.
    for (int i = 0; i < 20 && status != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ReadEvents(port, 300, &status);
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(host.Wait(20000), 0) << host.Output();
}

TEST_F(WebView, RefusesAnAddressItCannotServe)
{
    std::string out;
    // 70000 is beyond 65535, an error in the arguments with exit code 2. The busy port below is a
    // failure while running, with exit code 1.
    EXPECT_EQ(RunToEnd(dir.path(), {"host", "s.ps", "--web", "70000", "--seconds", "1"}, &out), 2);
    EXPECT_NE(out.find("camreplay host: --web: \"70000\" is no port number"), std::string::npos) << out;

    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the system picks a free port, which getsockname reads back.
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // On Linux a listening socket blocks the port even for a socket that sets SO_REUSEADDR;
    // binding alone might not.
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin_port));
    EXPECT_EQ(RunToEnd(dir.path(), {"host", "s.ps", "--web", port, "--seconds", "1"}, &out), 1);
    EXPECT_NE(out.find("camreplay host: --web: cannot listen on 127.0.0.1:" + port), std::string::npos) << out;
    close(taken);
}

TEST_F(WebView, InfoDrawsTheRecordingAndNeverOverItsInput)
{
    std::string out;
    ASSERT_EQ(RunToEnd(dir.path(), {"info", "s.ps", "--picture", "s.svg"}, &out), 0) << out;
    const std::string svg = fixtures::ReadFileText(dir.file("s.svg"));
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    for (const char* text : {"camreplay sample", "Camera 1", "Audio 1", "UTC"})
        EXPECT_NE(svg.find(text), std::string::npos) << text;

    const std::string before = fixtures::ReadFileText(dir.file("s.psi"));
    // The recording, the file beside it and the recording under another spelling: the tool has to
    // recognise the same file, not the same text.
    for (const char* input : {"s.ps", "s.psi", "./s.ps"}) {
        EXPECT_EQ(RunToEnd(dir.path(), {"info", "s.ps", "--picture", input}, &out), 1) << input;
        // The message goes on with what the file is, so just its common start is compared.
        EXPECT_NE(out.find("camreplay info: cannot write " + std::string(input) + ": it is "),
                  std::string::npos)
            << out;
    }
    EXPECT_EQ(fixtures::ReadFileText(dir.file("s.psi")), before);
    EXPECT_EQ(RunToEnd(dir.path(), {"info", "s.ps", "--picture", "no/such/dir/s.svg"}, &out), 1);
    EXPECT_NE(out.find("cannot write no/such/dir/s.svg"), std::string::npos) << out;
}

}  // namespace
