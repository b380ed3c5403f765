// The ONVIF devices' own pieces: reading requests, the UsernameToken digest
// check, the subscriptions on an injected clock, discovery's matching, and
// answers that parse with every inserted value escaped.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "onvif_auth.h"
#include "onvif_discovery.h"
#include "onvif_events.h"
#include "onvif_event_messages.h"
#include "onvif_responses.h"
#include "onvif_soap.h"
#include "xmlparse.h"

namespace {

using namespace camreplay;

const char* const SOAP12 = "http://www.w3.org/2003/05/soap-envelope";
const char* const DIGEST_TYPE =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
const char* const WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";

// Wraps a body, and a header unless it is empty, in a SOAP envelope. Both go in as they are,
// without escaping, so a test can pass markup or broken text; ns selects the SOAP version.
std::string Envelope(const std::string& body, const std::string& header = "", const char* ns = SOAP12)
{
    return std::string("<s:Envelope xmlns:s=\"") + ns + "\">" +
           (header.empty() ? "" : "<s:Header>" + header + "</s:Header>") + "<s:Body>" + body +
           "</s:Body></s:Envelope>";
}

// Builds the WS-Security header. The default namespace on Security also covers the elements inside
// it, which is what makes the token count as one. The password is inserted as given, so a caller
// who wants a digest must compute it first.
std::string Security(const std::string& user, const std::string& password, const std::string& nonce,
                     const std::string& created, const std::string& type = DIGEST_TYPE)
{
    return std::string("<Security xmlns=\"") + WSSE + "\"><UsernameToken><Username>" + user +
           "</Username><Password Type=\"" + type + "\">" + password + "</Password><Nonce>" + nonce +
           "</Nonce><Created>" + created + "</Created></UsernameToken></Security>";
}

TEST(OnvifRequest, ReadsTheOperationItsNamespaceAndValues)
{
    // Each row gives a request and what must be read from it. An empty valueName means that the
    // operation carries no value to look up.
    struct Case {
        const char* what;
        std::string text;
        const char* ns;
        const char* operation;
        const char* valueName;
        const char* value;
    } cases[] = {
        {"default namespace", Envelope("<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"),
         "http://www.onvif.org/ver10/device/wsdl", "GetDeviceInformation", "", ""},
        {"prefixed on the envelope",
         "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:m=\"http://www.onvif.org/ver10/media/"
         "wsdl\"><e:Body><m:GetStreamUri><m:StreamSetup><Stream>RTP-Unicast</Stream><Transport><Protocol>RTSP"
         "</Protocol></Transport></m:StreamSetup><m:ProfileToken> profile_1 </m:ProfileToken></m:GetStreamUri>"
         "</e:Body></e:Envelope>",
         "http://www.onvif.org/ver10/media/wsdl", "GetStreamUri", "ProfileToken", "profile_1"},
        {"nested value", Envelope("<GetStreamUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><StreamSetup>"
                                  "<Transport><Protocol>UDP</Protocol></Transport></StreamSetup></GetStreamUri>"),
         "http://www.onvif.org/ver10/media/wsdl", "GetStreamUri", "Protocol", "UDP"},
        {"SOAP 1.1", Envelope("<Probe xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><Types>dn:Network"
                              "VideoTransmitter</Types></Probe>",
                              "", "http://schemas.xmlsoap.org/soap/envelope/"),
         "http://schemas.xmlsoap.org/ws/2005/04/discovery", "Probe", "Types", "dn:NetworkVideoTransmitter"},
        {"undeclared prefix", Envelope("<x:Renew><TerminationTime>PT1M</TerminationTime></x:Renew>"), "", "Renew",
         "TerminationTime", "PT1M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SSoapRequest r;
        SSoapError e;
        ASSERT_TRUE(ParseSoapRequest(c.text, &r, &e)) << e.reason;
        // A prefix that is declared nowhere does not make the request fail: the operation is still
        // read, and its namespace is the empty string.
        EXPECT_EQ(r.ns, c.ns);
        EXPECT_EQ(r.operation, c.operation);
        if (*c.valueName) {
            // Value finds an element by its local name at any depth, such as Protocol inside
            // StreamSetup and Transport, and drops the blanks around the text: " profile_1 " is
            // read as "profile_1".
            EXPECT_EQ(r.Value(c.valueName), c.value);
        }
        EXPECT_FALSE(r.token.present);
    }
}

TEST(OnvifRequest, ReadsTheHeader)
{
    const std::string text =
        Envelope("<PullMessages xmlns=\"http://www.onvif.org/ver10/events/wsdl\"/>",
                 "<a:To xmlns:a=\"http://www.w3.org/2005/08/addressing\">http://h/onvif/subscription/7</a:To>"
                 "<a:MessageID xmlns:a=\"http://www.w3.org/2005/08/addressing\">uuid:1</a:MessageID>" +
                     Security("admin", "ZGln", "bm9uY2U=", "2026-01-01T00:00:00Z"));
    SSoapRequest r;
    SSoapError e;
    ASSERT_TRUE(ParseSoapRequest(text, &r, &e));
    EXPECT_EQ(r.to, "http://h/onvif/subscription/7");
    EXPECT_EQ(r.messageId, "uuid:1");
    ASSERT_TRUE(r.token.present);
    EXPECT_EQ(r.token.username, "admin");
    EXPECT_EQ(r.token.password, "ZGln");
    EXPECT_EQ(r.token.passwordType, DIGEST_TYPE);
    EXPECT_EQ(r.token.nonce, "bm9uY2U=");
    EXPECT_EQ(r.token.created, "2026-01-01T00:00:00Z");
    // A UsernameToken outside WS-Security's namespace is no token.
    ASSERT_TRUE(ParseSoapRequest(Envelope("<X/>", "<Security><UsernameToken><Username>a</Username>"
                                                  "</UsernameToken></Security>"),
                                 &r, &e));
    // The same r still held the admin token from the parse before, so this also shows that
    // ParseSoapRequest resets its result and does not let one request's credentials carry over to
    // the next.
    EXPECT_FALSE(r.token.present);
}

TEST(OnvifRequest, RefusesWhatIsNoRequestWithTheReason)
{
    std::string deep;
    for (int i = 0; i < 2000; ++i)
        deep += "<a>";
    struct Case {
        const char* what;
        std::string text;
        // The subcode tells the two kinds of refusal apart: a request longer than
        // ONVIF_MAX_REQUEST gives ter:InvalidArgs, while text that cannot be read as an envelope
        // with an operation in its body gives ter:WellFormed.
        const char* subcode;
    } cases[] = {
        {"empty", "", "ter:WellFormed"},
        {"broken markup", "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><Get",
         "ter:WellFormed"},
        {"not an envelope", "<Envelope><Body><GetScopes/></Body></Envelope>", "ter:WellFormed"},
        {"no body", "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"/>", "ter:WellFormed"},
        {"an empty body", Envelope(""), "ter:WellFormed"},
        {"nested too deeply", Envelope("<GetScopes>" + deep + "</GetScopes>"), "ter:WellFormed"},
        {"too large", Envelope("<GetScopes>" + std::string(ONVIF_MAX_REQUEST, 'x') + "</GetScopes>"),
         "ter:InvalidArgs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SSoapRequest r;
        SSoapError e;
        EXPECT_FALSE(ParseSoapRequest(c.text, &r, &e));
        EXPECT_EQ(e.subcode, c.subcode);
        EXPECT_FALSE(e.reason.empty());
    }
}

TEST(OnvifText, TemplatesEscapeEveryValueButFragments)
{
    // The five markup characters become entities, the control byte 0x01 is dropped because XML 1.0
    // cannot carry it, and the tab stays because it can.
    EXPECT_EQ(XmlEscape("a<b>&\"c'\x01\td"), "a&lt;b&gt;&amp;&quot;c&apos;\td");
    // UTF-8 stays; a byte that is none (a legacy name, a mangled request) cannot go into an answer.
    EXPECT_EQ(XmlEscape("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7"), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7");
    // Each refused byte becomes one question mark. In turn: a lead byte followed by a letter, a
    // lead byte followed by a blank, an overlong form, a surrogate, and U+FFFE, which is
    // well-formed UTF-8 but no XML character. The last three therefore give two, three and three
    // marks.
    EXPECT_EQ(XmlEscape("RT\xF3P \xC3 \xC0\x80 \xED\xA0\x80 \xEF\xBF\xBE"), "RT?P ? ?? ??? ???");
    // A name starting with @ is inserted as markup, any other is escaped, in attributes and in
    // text alike. A placeholder without a value stays in the output as {missing}. Inserted text is
    // the caller's to escape when the @ form is used.
    EXPECT_EQ(FillTemplate("<n a=\"{v}\">{v}{@raw}{missing}</n>", {{"v", "\"</n><x>"}, {"@raw", "<y/>"}}),
              "<n a=\"&quot;&lt;/n&gt;&lt;x&gt;\">&quot;&lt;/n&gt;&lt;x&gt;<y/>{missing}</n>");
}

TEST(OnvifText, DurationsAndTimes)
{
    // P1DT2H is 86400000 + 7200000 = 93600000 ms. Hours are taken only after the T, so P1H is
    // refused, as are a sign, a missing unit and a bare P or PT. The long row of nines would still
    // fit a long long in milliseconds, so its refusal is a bound of the parser.
    struct Duration {
        const char* text;
        bool ok;
        long long ms;
    } durations[] = {{"PT60S", true, 60000}, {"PT1M30S", true, 90000}, {"PT0.5S", true, 500},
                     {"P1DT2H", true, 93600000}, {"PT2M", true, 120000}, {"P", false, 0}, {"PT", false, 0},
                     {"60", false, 0}, {"-PT1S", false, 0}, {"PT1X", false, 0}, {"P1H", false, 0},
                     {"PT99999999999S", false, 0}};
    for (const Duration& d : durations) {
        SCOPED_TRACE(d.text);
        long long ms = -1;
        EXPECT_EQ(ParseDuration(d.text, &ms), d.ok);
        if (d.ok) {
            EXPECT_EQ(ms, d.ms);
        }
    }
    // An offset is subtracted: 09:50:45+02:00 is the same moment as 07:50:45Z. The fraction is
    // read as a decimal, so .25 means 250 ms and not 25. A time without a zone, a day the month
    // does not have and trailing characters are refused.
    struct Time {
        const char* text;
        bool ok;
        long long ms;
    } times[] = {{"1970-01-01T00:00:00Z", true, 0},
                 {"2010-09-16T07:50:45Z", true, 1284623445000LL},
                 {"2010-09-16T07:50:45.25Z", true, 1284623445250LL},
                 {"2010-09-16T09:50:45+02:00", true, 1284623445000LL},
                 {"2010-09-16T07:50:45", false, 0},
                 {"2010-13-16T07:50:45Z", false, 0},
                 {"2010-02-30T07:50:45Z", false, 0},
                 {"2010-09-16 07:50:45Z", false, 0},
                 {"2010-09-16T07:50:45Zjunk", false, 0},
                 {"", false, 0}};
    for (const Time& t : times) {
        SCOPED_TRACE(t.text);
        long long ms = -1;
        EXPECT_EQ(ParseUtcTime(t.text, &ms), t.ok);
        if (t.ok) {
            EXPECT_EQ(ms, t.ms);
        }
    }
    EXPECT_EQ(UtcTimeText(1284623445250LL), "2010-09-16T07:50:45.250Z");
}

TEST(OnvifAuth, DigestIsTheOneClientsCompute)
{
    std::string nonce;
    ASSERT_TRUE(Base64Decode("LKqI6G/AikKCQrN0zqZFlg==", &nonce));
    // The digest is taken over the decoded nonce, not over its Base64 text, so the nonce must be
    // decoded first. Passing the header's text straight in would give another digest, and real
    // clients would be turned away.
    EXPECT_EQ(PasswordDigest(nonce, "2010-09-16T07:50:45Z", "userpassword"), "tuPHnTkVsKCkmge1NLPppEcEAAD=");
    std::string bytes;
    for (int i = 0; i < 16; ++i)
        bytes += static_cast<char>(i);
    EXPECT_EQ(Base64Encode(bytes), "AAECAwQFBgcICQoLDA0ODw==");
    // These sixteen bytes begin with a zero, so code that handled the nonce as a C string would
    // see it as empty and miss this digest.
    EXPECT_EQ(PasswordDigest(bytes, "2026-12-25T10:00:00.000Z", "s3cret:with:colons"),
              "Q7jF/KBlVkYFeRp/GONm5n7rhvE=");
    EXPECT_FALSE(Base64Decode("not base64!", &bytes));
}

TEST(OnvifAuth, VerdictsOfTokens)
{
    // The clock is set from the same text as Created, so the skew is exactly the offset added in
    // each check.
    long long now = 0;
    ASSERT_TRUE(ParseUtcTime("2026-12-25T10:00:00.000Z", &now));
    std::string nonce;
    for (int i = 0; i < 16; ++i)
        nonce += static_cast<char>(i);
    const std::string created = "2026-12-25T10:00:00.000Z";
    // Makes a token whose digest is right for the password given, so that a row differs from an
    // accepted token only in what it names. The nonce is passed as raw bytes: these go into the
    // digest, and their Base64 form goes into the token.
    auto token = [&](const std::string& user, const std::string& password, const std::string& nonceBytes,
                     const std::string& when, const char* type) {
        SUsernameToken t;
        t.present = true;
        t.username = user;
        t.password = PasswordDigest(nonceBytes, when, password);
        t.nonce = Base64Encode(nonceBytes);
        t.created = when;
        t.passwordType = type;
        return t;
    };
    SOnvifUser user;
    std::string error;
    // The setting is split at the first colon, so the name cannot contain one but the password
    // can.
    ASSERT_TRUE(ParseOnvifUser("viewer:s3cret:with:colons", &user, &error));
    EXPECT_EQ(user.name, "viewer");
    EXPECT_EQ(user.password, "s3cret:with:colons");
    COnvifAuth auth(user);
    const SUsernameToken right = token("viewer", user.password, nonce, created, DIGEST_TYPE);
    EXPECT_EQ(auth.Check(right, now + 1000), COnvifAuth::ACCEPTED);
    // The Created time is still well within the allowed skew, so the used nonce is the only ground
    // for this refusal.
    EXPECT_EQ(auth.Check(right, now + 2000), COnvifAuth::REPLAYED) << "a nonce is taken once";
    // All rows run against the one auth object, which remembers nonces it has accepted. Each token
    // therefore has a nonce of its own, ending in 1 to 6; a new row needs a new ending, or
    // REPLAYED could hide the verdict under test.
    struct Case {
        const char* what;
        SUsernameToken t;
        // The time of the check. The two STALE rows lie one millisecond beyond MAX_SKEW_MS, one on
        // either side. An unreadable Created counts as WRONG and not as STALE, although its digest
        // matches.
        long long at;
        COnvifAuth::Verdict verdict;
    } cases[] = {
        {"no token", SUsernameToken(), now, COnvifAuth::MISSING},
        {"wrong password", token("viewer", "guess", nonce + "1", created, DIGEST_TYPE), now, COnvifAuth::WRONG},
        {"wrong user", token("admin", user.password, nonce + "2", created, DIGEST_TYPE), now, COnvifAuth::WRONG},
        {"created long ago", token("viewer", user.password, nonce + "3", created, DIGEST_TYPE),
         now + COnvifAuth::MAX_SKEW_MS + 1, COnvifAuth::STALE},
        {"created in the future", token("viewer", user.password, nonce + "4", created, DIGEST_TYPE),
         now - COnvifAuth::MAX_SKEW_MS - 1, COnvifAuth::STALE},
        {"bad created", token("viewer", user.password, nonce + "5", "yesterday", DIGEST_TYPE), now,
         COnvifAuth::WRONG},
        {"another nonce", token("viewer", user.password, nonce + "6", created, DIGEST_TYPE), now,
         COnvifAuth::ACCEPTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(auth.Check(c.t, c.at), c.verdict);
    }
    // The password in clear is not taken, even when it is the right one.
    SUsernameToken text = right;
    text.password = user.password;
    // A fresh nonce, since the one copied from the accepted token would be refused as replayed and
    // the password type would not be tested.
    text.nonce = Base64Encode(nonce + "7");
    text.passwordType =
        "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText";
    EXPECT_EQ(auth.Check(text, now), COnvifAuth::WRONG);
    // Without a user every request is accepted.
    COnvifAuth open{SOnvifUser()};
    EXPECT_EQ(open.Check(SUsernameToken(), now), COnvifAuth::ACCEPTED);
}

TEST(OnvifAuth, UserSettingRefusesBadFormsWithoutSayingThePassword)
{
    // In order: nothing at all, no colon, an empty name, an empty password, a markup character in
    // the name, and a line break in the name.
    for (const char* text : {"", "viewer", ":pw", "viewer:", "vie<wer:pw", "a\nb:pw"}) {
        SCOPED_TRACE(text);
        SOnvifUser user;
        std::string error;
        EXPECT_FALSE(ParseOnvifUser(text, &user, &error));
        // The message may end up in a log, so it must not quote the setting it refuses.
        EXPECT_EQ(error.find("pw"), std::string::npos);
    }
}

TEST(OnvifEvents, SubscriptionsExpireRenewAndAreBounded)
{
    // The events object reads this variable through the lambda's reference, so assigning to it
    // moves the time without sleeping. It must be declared first, so that it outlives the object.
    long long now = 1000;
    COnvifEvents events([&now] { return now; });
    uint64_t id = 0;
    long long end = 0;
    ASSERT_TRUE(events.Create(10000, {}, &id, &end));
    EXPECT_EQ(end, 11000);
    now = 10999;
    // A renewal counts from the current time and is not added to the old end: 10999 + 5000 =
    // 15999, where 11000 + 5000 would be 16000.
    ASSERT_TRUE(events.Renew(id, 5000, &end));
    EXPECT_EQ(end, 15999);
    now = 16000;
    std::vector<SOnvifMessage> got;
    EXPECT_FALSE(events.Pull(id, 0, 10, &got, &end)) << "expired when not renewed in time";
    EXPECT_FALSE(events.Renew(id, 5000, &end));
    EXPECT_EQ(events.Live(), 0u);

    std::vector<uint64_t> ids;
    // A lifetime of 0 asks for the default. The expired subscription from above no longer takes a
    // place, so the full number can be created.
    for (size_t i = 0; i < COnvifEvents::MAX_SUBSCRIPTIONS; ++i) {
        ASSERT_TRUE(events.Create(0, {}, &id, &end));
        EXPECT_EQ(end, now + COnvifEvents::DEFAULT_LIFETIME_MS);
        ids.push_back(id);
    }
    EXPECT_FALSE(events.Create(0, {}, &id, &end)) << "at most " << COnvifEvents::MAX_SUBSCRIPTIONS;
    // Gives up one place, which the Create below needs. The second attempt fails because the id is
    // no longer known.
    ASSERT_TRUE(events.Unsubscribe(ids[0]));
    EXPECT_FALSE(events.Unsubscribe(ids[0]));
    ASSERT_TRUE(events.Create(COnvifEvents::MAX_LIFETIME_MS * 10, {}, &id, &end));
    EXPECT_EQ(end, now + COnvifEvents::MAX_LIFETIME_MS) << "a lifetime asked for is capped";
    // The expired ones make room again.
    now += COnvifEvents::DEFAULT_LIFETIME_MS;
    // The default subscriptions end exactly at the new time, so an end equal to now already counts
    // as expired. The one left is the subscription with the capped lifetime, which is longer.
    EXPECT_EQ(events.Live(), 1u);
}

TEST(OnvifEvents, MessagesReachEveryLiveSubscriptionInOrder)
{
    long long now = 0;
    COnvifEvents events([&now] { return now; });
    SOnvifMessage initial;
    initial.topic = "initial";
    uint64_t a = 0, b = 0;
    long long end = 0;
    // The initial message goes into the queue of this subscription alone; b, created without one,
    // starts empty and receives just what is posted later.
    ASSERT_TRUE(events.Create(60000, {initial}, &a, &end));
    ASSERT_TRUE(events.Create(60000, {}, &b, &end));
    for (int i = 0; i < 3; ++i) {
        SOnvifMessage m;
        m.topic = "m" + std::to_string(i);
        events.Post(m);
    }
    std::vector<SOnvifMessage> got;
    ASSERT_TRUE(events.Pull(a, 0, 2, &got, &end));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].topic, "initial");
    EXPECT_EQ(got[1].topic, "m0");
    // The first pull took "initial" and "m0", so "m1" and "m2" remain. The size of 2 also shows
    // that Pull replaces the contents of got and does not append to them.
    ASSERT_TRUE(events.Pull(a, 0, 10, &got, &end));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].topic, "m2");
    // Only "m0" leaves the queue of b here; "m1" and "m2" stay and are counted in the overflow
    // below.
    ASSERT_TRUE(events.Pull(b, 0, 0, &got, &end));
    ASSERT_EQ(got.size(), 1u) << "a limit of 0 takes one";
    // A subscription nobody pulls keeps only the newest messages.
    for (size_t i = 0; i < COnvifEvents::MAX_QUEUED + 5; ++i) {
        SOnvifMessage m;
        m.topic = std::to_string(i);
        events.Post(m);
    }
    ASSERT_TRUE(events.Pull(b, 0, 100000, &got, &end));
    // With the two left over, MAX_QUEUED + 7 messages were offered, so the oldest seven are gone:
    // "m1", "m2" and "0" to "4". The newest, numbered MAX_QUEUED + 4, must be the last.
    ASSERT_EQ(got.size(), COnvifEvents::MAX_QUEUED);
    EXPECT_EQ(got.back().topic, std::to_string(COnvifEvents::MAX_QUEUED + 4));
}

TEST(OnvifEvents, AWaitingPullAnswersOnAMessageOrOnStop)
{
    long long now = 0;
    // This clock stands still, so the subscription cannot expire during the test and cut a waiting
    // pull short.
    COnvifEvents events([&now] { return now; });
    uint64_t id = 0;
    long long end = 0;
    ASSERT_TRUE(events.Create(60000, {}, &id, &end));
    // Starts at -1 so that a pull that returned no messages, which stores 0, differs from one that
    // never stored a result.
    std::atomic<int> got{-1};
    std::thread puller([&] {
        std::vector<SOnvifMessage> messages;
        long long t = 0;
        events.Pull(id, COnvifEvents::MAX_PULL_WAIT_MS, 10, &messages, &t);
        got = static_cast<int>(messages.size());
    });
    // However long the puller takes to start waiting, the message is kept for it.
    SOnvifMessage m;
    m.topic = "x";
    events.Post(m);
    puller.join();
    EXPECT_EQ(got, 1);

    // The first pull emptied the queue and nothing more is posted, so this one has nothing to
    // return and has to wait.
    std::thread stopped([&] {
        std::vector<SOnvifMessage> messages;
        long long t = 0;
        events.Pull(id, COnvifEvents::MAX_PULL_WAIT_MS, 10, &messages, &t);
        got = static_cast<int>(messages.size());
    });
    // Gives the thread time to enter its wait, so that Stop has a waiting pull to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    events.Stop();
    stopped.join();
    EXPECT_EQ(got, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "not the full minute";
}

TEST(OnvifDiscovery, ProbesMatchByTypeAndScope)
{
    SDiscoveryTarget t;
    t.endpoint = "urn:uuid:1";
    t.port = 8000;
    t.scopes = {"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/name/lobby"};
    // Types match by local name whatever the prefix, and one known type in the list is enough.
    // Scopes are stricter: every one listed must match, by whole path segments, so ".../name"
    // matches ".../name/lobby" but ".../name/lob" does not. Empty lists match any device.
    struct Case {
        const char* types;
        const char* scopes;
        bool match;
    } cases[] = {
        {"", "", true},
        {"dn:NetworkVideoTransmitter", "", true},
        {"tds:Device", "", true},
        {"NetworkVideoTransmitter", "", true},
        {"dp0:NetworkVideoDisplay", "", false},
        {"dp0:NetworkVideoDisplay dn:NetworkVideoTransmitter", "", true},
        {"", "onvif://www.onvif.org/name/lobby", true},
        {"", "onvif://www.onvif.org/name", true},
        {"", "onvif://www.onvif.org/name/lob", false},
        {"", "onvif://www.onvif.org/name/lobby onvif://www.onvif.org/type/ptz", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.types) + " | " + c.scopes);
        EXPECT_EQ(ProbeMatches(t, c.types, c.scopes), c.match);
    }
    // The id of the probe comes from the network and is echoed in the reply, so it holds markup
    // here and must come back escaped.
    const std::string reply = ProbeMatchMessage(t, "127.0.0.1", "uuid:<probe>", "urn:uuid:2", 1, 2);
    TiXmlDocument doc;
    ASSERT_TRUE(ox::ParseXml(doc, reply));
    EXPECT_NE(reply.find("<wsd:XAddrs>http://127.0.0.1:8000/onvif/device_service</wsd:XAddrs>"), std::string::npos);
    EXPECT_NE(reply.find("uuid:&lt;probe&gt;"), std::string::npos);
}

TEST(OnvifAnswers, ParseWithHostileNamesAndNameTheirInputs)
{
    SOnvifDevice d;
    d.number = 7;
    d.name = "lobby <\"&'> \x01";
    d.location = "a/b c.ps";
    d.firmware = "9.7";
    d.base = "http://127.0.0.1:8006";
    d.hostAddress = "127.0.0.1";
    SOnvifVideo v;
    v.input = 2;
    // Inserted without escaping, this would close the name element early and add an element of its
    // own to the answer.
    v.name = "</tt:Name><evil/>";
    v.hasStandard = true;
    v.standard = 5;
    v.width = 640;
    v.height = 480;
    v.fps = 25;
    // The bare ampersand is legal in a URL but not in XML, so the answers must write it as &amp;
    // for clients to get the same address back.
    v.streamUrl = "rtsp://127.0.0.1:8554/dev-007/video-2?a=1&b=2";
    d.videos = {v};
    SOnvifMessage m = MotionMessages(2, true, 0, false)[0];
    // Holds an answer from each builder under test, all fed with the names above. A new builder
    // that inserts text belongs in this list.
    const std::string bodies[] = {
        DeviceInformationBody(d), ServicesBody(d, true), CapabilitiesBody(d), SystemDateAndTimeBody(0),
        ScopesBody(d), NetworkInterfacesBody(d), ProfilesBody(d, "GetProfilesResponse"),
        ProfilesBody(d, "GetProfileResponse", 2), VideoSourcesBody(d), VideoSourceConfigurationsBody(d),
        VideoEncoderConfigurationsBody(d), MediaUriBody("GetStreamUriResponse", v.streamUrl), EventPropertiesBody(),
        CreatePullPointBody(d.base + "/onvif/subscription/1", 0, 60000), PullMessagesBody(0, 1, {m}),
        RenewBody(0, 1), UnsubscribeBody(), ServiceCapabilitiesBody("events"), ServiceCapabilitiesBody("media2"),
        Media2ProfilesBody(d), Media2SourceConfigurationsBody(d), Media2EncoderConfigurationsBody(d),
        Media2UriBody("GetSnapshotUriResponse", v.streamUrl),
        SoapFault("env:Sender", "ter:NotAuthorized", "Sender <not> Authorized")};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, 60));
        TiXmlDocument doc;
        ASSERT_TRUE(ox::ParseXml(doc, SoapEnvelope(body)));
        // Parsing alone is not enough, since injected markup can leave a document that still
        // parses; hence the search for the element itself.
        EXPECT_EQ(body.find("<evil/>"), std::string::npos);
    }
    const std::string profiles = ProfilesBody(d, "GetProfilesResponse");
    // The token carries the input number and not the position in the list: the only video is first
    // in d.videos, yet its token ends in 2.
    EXPECT_NE(profiles.find("token=\"profile_2\""), std::string::npos);
    EXPECT_NE(profiles.find("<tt:Encoding>H264</tt:Encoding>"), std::string::npos);
    EXPECT_NE(profiles.find("<tt:Width>640</tt:Width><tt:Height>480</tt:Height>"), std::string::npos);
    EXPECT_NE(MediaUriBody("GetStreamUriResponse", v.streamUrl).find("video-2?a=1&amp;b=2"), std::string::npos);
    const std::string media2 = Media2ProfilesBody(d);
    EXPECT_NE(media2.find("<tr2:Profiles token=\"profile_2\""), std::string::npos);
    EXPECT_NE(media2.find("<tr2:Configurations><tr2:VideoSource token=\"VSC_2\">"), std::string::npos);
    // A filter for an input the device does not have gives an empty list and not a fault.
    EXPECT_EQ(Media2ProfilesBody(d, 3), "<tr2:GetProfilesResponse></tr2:GetProfilesResponse>");
    const std::string scopes = ScopesBody(d);
    // Blanks become underscores, and other characters that are special in a URI are
    // percent-encoded, byte 0x01 included: "lobby <" turns into "lobby_%3C".
    EXPECT_NE(scopes.find("onvif://www.onvif.org/name/lobby_%3C%22%26%27%3E_%01"), std::string::npos);
    // The slash is encoded so that the location stays one path segment; left as it is, it would
    // add a level, and scopes are matched by segments.
    EXPECT_NE(scopes.find("onvif://www.onvif.org/location/a%2Fb_c.ps"), std::string::npos);
    EXPECT_EQ(d.Serial(), "CR-00007");
    // The port goes into the identifier, so the same device served on two ports is not taken for
    // one by discovery clients.
    EXPECT_NE(d.EndpointUuid(8006), d.EndpointUuid(8007));
}

TEST(OnvifAnswers, TokensAndUrls)
{
    // The prefix must be followed by a number, and four digits are already refused. What is
    // accepted must also turn back into the same text through ProfileToken.
    struct Token {
        const char* text;
        bool ok;
        int input;
    } tokens[] = {{"profile_0", true, 0}, {"profile_15", true, 15}, {"profile_", false, 0},
                  {"profile_x", false, 0}, {"profile_1234", false, 0}, {"VS_0", false, 0}, {"", false, 0}};
    for (const Token& t : tokens) {
        SCOPED_TRACE(t.text);
        int input = -1;
        EXPECT_EQ(InputOfProfileToken(t.text, &input), t.ok);
        if (t.ok) {
            EXPECT_EQ(input, t.input);
            EXPECT_EQ(ProfileToken(input), t.text);
        }
    }
    // Only the host is replaced; port and path stay, and a URL without a port gets none. In a
    // bracketed IPv6 host the colons inside the brackets do not start the port. Text without "://"
    // comes back unchanged.
    struct Url {
        const char* url;
        const char* host;
        const char* out;
    } urls[] = {
        {"rtsp://127.0.0.1:8554/dev-001/video-0", "10.1.2.3", "rtsp://10.1.2.3:8554/dev-001/video-0"},
        {"rtsp://[::1]:8554/dev-001/video-0", "[fe80::1]", "rtsp://[fe80::1]:8554/dev-001/video-0"},
        {"rtsp://cam/x", "h", "rtsp://h/x"},
        {"rtsp://cam:1", "h", "rtsp://h:1"},
        {"no url", "h", "no url"},
    };
    for (const Url& u : urls)
        EXPECT_EQ(WithHost(u.url, u.host), u.out);
}

}  // namespace
