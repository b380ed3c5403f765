// `camreplay host --onvif` through the real plug-in, as a SOAP client sees it:
// bad requests of every kind answered by a SOAP fault and nothing else while the
// replay goes on, the UsernameToken required on every call but the clock, and
// the subscriptions' refusals.
#include <arpa/inet.h>
#include <chrono>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <tinyxml.h>

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

#include "tempdir.h"
#include "tool_run.h"

namespace {

const char* const USER = "viewer";
// Also the text that must not turn up in the tool's output at the end of the first test.
const char* const PASSWORD = "test-only-password";
// The operation element of a request carries one of these as its namespace; an operation sent
// under another service's namespace is refused as unknown.
const char* const DEVICE_NS = "http://www.onvif.org/ver10/device/wsdl";
const char* const MEDIA_NS = "http://www.onvif.org/ver10/media/wsdl";
const char* const EVENTS_NS = "http://www.onvif.org/ver10/events/wsdl";

// Binds to port 0 on the loopback address, which makes the kernel choose an unused port, and reads
// the choice back with getsockname. The socket is closed again so that the tool can bind the port
// itself.
int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

std::string Base64(const std::string& bytes)
{
    // AV_BASE64_SIZE includes the terminating NUL, which resize then cuts off: a 20-byte digest
    // needs 29 bytes here and leaves 28 characters.
    std::string out(AV_BASE64_SIZE(bytes.size()), '\0');
    av_base64_encode(&out[0], static_cast<int>(out.size()), reinterpret_cast<const uint8_t*>(bytes.data()),
                     static_cast<int>(bytes.size()));
    out.resize(out.find('\0'));
    return out;
}

// Formats UTC, as the trailing Z says, in the form 2001-02-03T04:05:06Z. A negative offset makes a
// stale time: -3600 is one hour ago.
std::string NowText(int offsetSeconds = 0)
{
    const time_t t = time(nullptr) + offsetSeconds;
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// A WS-Security header as clients write it; nonce distinct per call unless given.
std::string Token(const std::string& password, const std::string& created, std::string nonce = "",
                  bool digest = true)
{
    // The counter keeps nonces apart within a run and the time keeps them apart between runs. A
    // repeated nonce would have an otherwise good request refused.
    static int count = 0;
    if (nonce.empty())
        nonce = "nonce-" + std::to_string(++count) + "-" + std::to_string(time(nullptr));
    AVSHA* sha = av_sha_alloc();
    av_sha_init(sha, 160);
    // The digest is SHA-1 over the raw nonce, the creation time and the password, in this order.
    // The header carries the nonce in Base64, so the receiver has to decode it before it hashes.
    const std::string all = nonce + created + password;
    av_sha_update(sha, reinterpret_cast<const uint8_t*>(all.data()), static_cast<unsigned>(all.size()));
    uint8_t d[20];
    av_sha_final(sha, d);
    av_free(sha);
    // With digest false the password itself is sent and declared as PasswordText; the computed
    // hash is then unused.
    const std::string type = digest ? "PasswordDigest" : "PasswordText";
    return "<Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
           "<UsernameToken><Username>" + std::string(USER) + "</Username><Password Type=\"http://docs.oasis-open.org/"
           "wss/2004/01/oasis-200401-wss-username-token-profile-1.0#" + type + "\">" +
           (digest ? Base64(std::string(reinterpret_cast<char*>(d), 20)) : password) + "</Password><Nonce>" +
           Base64(nonce) + "</Nonce><Created>" + created + "</Created></UsernameToken></Security>";
}

// The operation element sets ns as the default namespace, so the elements in inside belong to it
// without a prefix. header and inside go in unescaped, which lets a test put broken markup there.
std::string Request(const std::string& ns, const std::string& operation, const std::string& header,
                    const std::string& inside = "")
{
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>" + header +
           "</s:Header><s:Body><" + operation + " xmlns=\"" + ns + "\">" + inside + "</" + operation +
           "></s:Body></s:Envelope>";
}

// The subcode of a fault answer, "" for an answer that is no fault, "?" for one that is no SOAP.
std::string FaultSubcode(const std::string& body)
{
    TiXmlDocument doc;
    doc.Parse(body.c_str());
    TiXmlElement* env = doc.RootElement();
    // TinyXML does not resolve namespaces, so the prefix env: is compared literally: a valid
    // envelope with another prefix would also give "?".
    if (doc.Error() || !env || std::string(env->Value()) != "env:Envelope")
        return "?";
    TiXmlElement* fault = TiXmlHandle(env).FirstChildElement("env:Body").FirstChildElement("env:Fault").ToElement();
    if (!fault)
        return "";
    // TiXmlHandle passes a missing element on as null through the chain, so only the end result
    // needs a check. A fault without a subcode text gives "?" as well, which matches no expected
    // value.
    const TiXmlElement* sub = TiXmlHandle(fault->FirstChildElement("env:Code"))
                                  .FirstChildElement("env:Subcode")
                                  .FirstChildElement("env:Value")
                                  .ToElement();
    return sub && sub->GetText() ? sub->GetText() : "?";
}

// Starts the real tool for each test on a sample of its own and talks to it over HTTP. A test
// sends its requests with Post while the tool runs, then calls Wait on m_tool for the exit code
// and output.
class OnvifService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fixtures::RunTool(m_dir.path(), {"make-sample", "s.ps", "--seconds", "4", "--size", "160x120"})
                      .exit,
                  0);
        m_port = FreePort();
        // The run ends by itself after 12 seconds, so a test has to get its requests answered
        // within that time. --json makes standard output parseable afterwards.
        m_tool.reset(new fixtures::ToolProcess(
            m_dir.path(), {"host", "s.ps", "--onvif", std::to_string(m_port), "--onvif-discovery", "off",
                           "--onvif-user", std::string(USER) + ":" + PASSWORD, "--seconds", "12", "--json"}));
        m_client.reset(new httplib::Client("127.0.0.1", m_port));
        m_client->set_read_timeout(10, 0);
        // The tool needs time before it listens. A response of any status ends the wait, since
        // only a failed connection gives an empty result; the pauses alone add up to 10 seconds
        // before the test gives up.
        for (int i = 0; i < 400; ++i) {
            if (m_client->Get("/"))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << "the device service never answered on port " << m_port;
    }
    httplib::Result Post(const std::string& path, const std::string& body)
    {
        return m_client->Post(path.c_str(), body, "application/soap+xml");
    }

    // Members are destroyed in reverse order, so the client and the process object go before the
    // directory in which the tool runs.
    fixtures::TempDir m_dir;
    int m_port = 0;
    std::unique_ptr<fixtures::ToolProcess> m_tool;
    std::unique_ptr<httplib::Client> m_client;
};

TEST_F(OnvifService, BadRequestsGetAFaultAndTheReplayGoesOn)
{
    const std::string ok = Token(PASSWORD, NowText());
    std::string deep;
    // The tags are never closed, and the token beside them is good, so the refusal comes from the
    // markup and not from the authorization.
    for (int i = 0; i < 5000; ++i)
        deep += "<x>";
    // Kept as one string because two cases send it: the first use must be accepted, the second
    // refused. Other cases make a token of their own, so they do not fail for a repeated nonce.
    const std::string replayedToken = Token(PASSWORD, NowText(), "the-same-nonce");
    // The cases run in table order, which the repeated token relies on. The huge body has no token
    // yet expects 413 rather than ter:NotAuthorized, so its size must be refused first. An empty
    // subcode stands for an answer that is no fault.
    struct Case {
        const char* what;
        std::string path, body;
        int status;
        const char* subcode;
    } cases[] = {
        {"malformed XML", "/onvif/device_service", "<s:Envelope xmlns:s=\"http", 400, "ter:WellFormed"},
        {"not SOAP", "/onvif/device_service", "<GetDeviceInformation/>", 400, "ter:WellFormed"},
        {"empty", "/onvif/device_service", "", 400, "ter:WellFormed"},
        {"nested 5000 deep", "/onvif/device_service", Request(DEVICE_NS, "GetScopes", ok, deep), 400,
         "ter:WellFormed"},
        {"a huge body", "/onvif/device_service",
         Request(DEVICE_NS, "GetScopes", "", std::string(4 << 20, 'x')), 413, "ter:InvalidArgs"},
        {"an unknown operation", "/onvif/device_service",
         Request(DEVICE_NS, "SystemReboot", Token(PASSWORD, NowText())), 500, "ter:ActionNotSupported"},
        {"a media operation in the device namespace", "/onvif/media_service",
         Request(DEVICE_NS, "GetProfiles", Token(PASSWORD, NowText())), 500, "ter:ActionNotSupported"},
        {"no token", "/onvif/device_service", Request(DEVICE_NS, "GetDeviceInformation", ""), 400,
         "ter:NotAuthorized"},
        {"wrong password", "/onvif/device_service",
         Request(DEVICE_NS, "GetDeviceInformation", Token("guess", NowText())), 400, "ter:NotAuthorized"},
        {"the password in clear", "/onvif/device_service",
         Request(DEVICE_NS, "GetDeviceInformation", Token(PASSWORD, NowText(), "", false)), 400,
         "ter:NotAuthorized"},
        {"a token made an hour ago", "/onvif/device_service",
         Request(DEVICE_NS, "GetDeviceInformation", Token(PASSWORD, NowText(-3600))), 400, "ter:NotAuthorized"},
        {"a token's first use", "/onvif/device_service", Request(DEVICE_NS, "GetScopes", replayedToken), 200, ""},
        {"the same token again", "/onvif/device_service", Request(DEVICE_NS, "GetScopes", replayedToken), 400,
         "ter:NotAuthorized"},
        {"the clock without a token", "/onvif/device_service", Request(DEVICE_NS, "GetSystemDateAndTime", ""), 200,
         ""},
        {"an unknown profile", "/onvif/media_service",
         Request(MEDIA_NS, "GetStreamUri", Token(PASSWORD, NowText()), "<ProfileToken>profile_9</ProfileToken>"), 400,
         "ter:InvalidArgVal"},
        {"an unknown Media2 profile", "/onvif/media2_service",
         Request("http://www.onvif.org/ver20/media/wsdl", "GetProfiles", Token(PASSWORD, NowText()),
                 "<Token>profile_3</Token>"),
         400, "ter:InvalidArgVal"},
        {"a stream without --rtsp", "/onvif/media_service",
         Request(MEDIA_NS, "GetStreamUri", Token(PASSWORD, NowText()), "<ProfileToken>profile_0</ProfileToken>"), 500,
         "ter:Action"},
        {"a pull from no subscription", "/onvif/subscription/77",
         Request(EVENTS_NS, "PullMessages", Token(PASSWORD, NowText()), "<Timeout>PT1S</Timeout>"), 400,
         "ter:InvalidArgVal"},
        {"a pull that names none", "/onvif/events_service",
         Request(EVENTS_NS, "PullMessages", Token(PASSWORD, NowText())), 400, "ter:InvalidArgVal"},
        {"a bad timeout", "/onvif/events_service",
         Request(EVENTS_NS, "CreatePullPointSubscription", Token(PASSWORD, NowText()),
                 "<InitialTerminationTime>soon</InitialTerminationTime>"),
         400, "ter:InvalidArgVal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = Post(c.path, c.body);
        // Stops the test when there was no response, as the lines below dereference it.
        ASSERT_TRUE(res) << "no answer";
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(FaultSubcode(res->body), c.subcode) << res->body.substr(0, 400);
        // Position 0 means that the type must begin with this text; parameters such as a charset
        // may follow. Faults and good answers are held to the same type.
        EXPECT_EQ(res->get_header_value("Content-Type").find("application/soap+xml"), 0u);
    }
    // A correct request after all the refusals shows that none of them left the service unusable.
    auto info = Post("/onvif/device_service", Request(DEVICE_NS, "GetDeviceInformation", Token(PASSWORD, NowText())));
    ASSERT_TRUE(info);
    EXPECT_NE(info->body.find("<tds:Manufacturer>camreplay</tds:Manufacturer>"), std::string::npos);

    // Waits for the run's own end; the totals in its JSON output exist only then.
    const fixtures::ToolRun run = m_tool->Wait();
    EXPECT_EQ(run.exit, 0) << run.err;
    const nlohmann::json j = nlohmann::json::parse(run.out);
    ASSERT_EQ(j["onvif"]["devices"].size(), 1u);
    EXPECT_EQ(j["onvif"]["devices"][0]["url"],
              "http://127.0.0.1:" + std::to_string(m_port) + "/onvif/device_service");
    // Adds up the frames of all inputs. Twelve seconds at 25 frames a second are about 300, so 200
    // leaves room for a slow start, and the 4-second sample has to be repeated to get there.
    uint64_t frames = 0;
    for (const auto& in : j["inputs"])
        frames += in["frames"].get<uint64_t>();
    EXPECT_GT(frames, 200u) << "the replay went on at 25 frames a second";
    // Both output streams are searched, since the password was given on the command line and in a
    // clear-text request.
    EXPECT_EQ(run.err.find(PASSWORD), std::string::npos) << "the password is never printed";
    EXPECT_EQ(run.out.find(PASSWORD), std::string::npos);
}

TEST_F(OnvifService, SubscriptionsAreBoundedAndEndWhenAsked)
{
    std::vector<std::string> addresses;
    // Eight subscriptions are granted and the ninth is refused. Each asks for 30 seconds, longer
    // than the tool's 12-second run, so none expires and frees a place during the loop.
    for (int i = 0; i < 9; ++i) {
        auto res = Post("/onvif/events_service",
                        Request(EVENTS_NS, "CreatePullPointSubscription", Token(PASSWORD, NowText()),
                                "<InitialTerminationTime>PT30S</InitialTerminationTime>"));
        ASSERT_TRUE(res);
        if (i < 8) {
            ASSERT_EQ(res->status, 200) << res->body;
            // Cuts the path out of the returned address, from /onvif/subscription/ up to the next
            // tag, because Post takes a path without scheme and host. An address ending in
            // /onvif/subscription/3 gives just that path.
            const size_t at = res->body.find("/onvif/subscription/");
            ASSERT_NE(at, std::string::npos);
            addresses.push_back(res->body.substr(at, res->body.find('<', at) - at));
        } else {
            EXPECT_EQ(res->status, 500);
            EXPECT_EQ(FaultSubcode(res->body), "ter:Action") << "a ninth is refused";
        }
    }
    // A timeout of zero asks for an answer without waiting, whether or not there are messages.
    auto pulled = Post(addresses[0], Request(EVENTS_NS, "PullMessages", Token(PASSWORD, NowText()),
                                             "<Timeout>PT0S</Timeout><MessageLimit>50</MessageLimit>"));
    ASSERT_TRUE(pulled);
    EXPECT_EQ(pulled->status, 200);
    EXPECT_NE(pulled->body.find("<tev:PullMessagesResponse>"), std::string::npos);
    // Renew and Unsubscribe are sent to the subscription's own address and belong to the
    // WS-Notification namespace, not to EVENTS_NS.
    auto renewed = Post(addresses[1], Request("http://docs.oasis-open.org/wsn/b-2", "Renew",
                                              Token(PASSWORD, NowText()), "<TerminationTime>PT1M</TerminationTime>"));
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->status, 200);
    EXPECT_NE(renewed->body.find("<wsnt:RenewResponse>"), std::string::npos);
    const std::string bye = Request("http://docs.oasis-open.org/wsn/b-2", "Unsubscribe", Token(PASSWORD, NowText()));
    auto gone = Post(addresses[2], bye);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 200);
    // Built anew rather than sending bye twice: its token has been used, and the answer would be
    // ter:NotAuthorized instead of the fault for a subscription that is gone.
    auto again = Post(addresses[2], Request("http://docs.oasis-open.org/wsn/b-2", "Unsubscribe",
                                            Token(PASSWORD, NowText())));
    ASSERT_TRUE(again);
    EXPECT_EQ(FaultSubcode(again->body), "ter:InvalidArgVal");
    // The place it left is free again.
    auto created = Post("/onvif/events_service",
                        Request(EVENTS_NS, "CreatePullPointSubscription", Token(PASSWORD, NowText())));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 200);
    // A pull waiting when the run ends answers at once rather than after its minute.
    std::thread waiting([&] {
        httplib::Client c("127.0.0.1", m_port);
        c.set_read_timeout(60, 0);
        c.Post(addresses[3].c_str(),
               Request(EVENTS_NS, "PullMessages", Token(PASSWORD, NowText()), "<Timeout>PT1M</Timeout>"),
               "application/soap+xml");
    });
    const auto start = std::chrono::steady_clock::now();
    // Ends the run by SIGINT instead of letting its 12 seconds pass.
    const fixtures::ToolRun run = m_tool->Wait(500, SIGINT);
    // Joined before the time is checked, so the measured time includes the return of the pull.
    // Destroying a thread that is still joinable would end the test program.
    waiting.join();
    // 130 is 128 + 2, the usual exit code for an end by SIGINT, whose number is 2.
    EXPECT_EQ(run.exit, 130) << run.err;
    // Well below the minute the pull asked for, so a pull held for its full timeout would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
}

}  // namespace
