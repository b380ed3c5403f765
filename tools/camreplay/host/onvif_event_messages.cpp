/*
 * Builds the XML bodies the event service answers with, and turns motion and connection states
 * into the SOnvifMessage values those bodies carry. MotionMessages and SignalLossMessage fill in
 * plain names and values; markup is made later, when PullMessagesBody writes the messages out.
 * EventPropertiesBody announces the same topics and items in hand-written text, so the
 * announcement and the two message builders have to change together. No state is kept between
 * calls.
 */
#include "onvif_event_messages.h"

#include "onvif_responses.h"
#include "onvif_soap.h"

namespace camreplay {

const char* const TOPIC_MOTION_ALARM = "tns1:VideoSource/MotionAlarm";
const char* const TOPIC_CELL_MOTION = "tns1:RuleEngine/CellMotionDetector/Motion";
const char* const TOPIC_SIGNAL_LOSS = "tns1:VideoSource/SignalLoss";

namespace {

// The dialect stamped on each notification's Topic; EventPropertiesBody spells the same URI out
// again in its list of dialects.
const char* const CONCRETE_SET = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";

std::string Bool(bool b)
{
    return b ? "true" : "false";
}

// Joins one element per pair in the order given; an empty list leaves the enclosing Source or Data
// element empty.
std::string SimpleItems(const std::vector<std::pair<std::string, std::string>>& items)
{
    std::string out;
    for (const auto& i : items)
        out += FillTemplate("<tt:SimpleItem Name=\"{n}\" Value=\"{v}\"/>", {{"n", i.first}, {"v", i.second}});
    return out;
}

// Both arguments are joined in as they are, so they must already be finished markup.
std::string Description(const char* sourceItems, const char* dataItems)
{
    return std::string("<tt:MessageDescription IsProperty=\"true\"><tt:Source>") + sourceItems +
           "</tt:Source><tt:Data>" + dataItems + "</tt:Data></tt:MessageDescription>";
}

}  // namespace

std::string EventPropertiesBody()
{
    const std::string reference = "<tt:SimpleItemDescription Name=\"Source\" Type=\"tt:ReferenceToken\"/>";
    const std::string state = "<tt:SimpleItemDescription Name=\"State\" Type=\"xs:boolean\"/>";
    // These three names and their order match the source items MotionMessages gives the cell
    // motion message.
    const std::string cellSource =
        "<tt:SimpleItemDescription Name=\"VideoSourceConfigurationToken\" Type=\"tt:ReferenceToken\"/>"
        "<tt:SimpleItemDescription Name=\"VideoAnalyticsConfigurationToken\" Type=\"tt:ReferenceToken\"/>"
        "<tt:SimpleItemDescription Name=\"Rule\" Type=\"xs:string\"/>";
    const std::string isMotion = "<tt:SimpleItemDescription Name=\"IsMotion\" Type=\"xs:boolean\"/>";
    return "<tev:GetEventPropertiesResponse>"
           "<tev:TopicNamespaceLocation>http://www.onvif.org/onvif/ver10/topics/topicns.xml"
           "</tev:TopicNamespaceLocation><wsnt:FixedTopicSet>true</wsnt:FixedTopicSet><wstop:TopicSet>"
           "<tns1:VideoSource><MotionAlarm wstop:topic=\"true\">" +
           Description(reference.c_str(), state.c_str()) + "</MotionAlarm><SignalLoss wstop:topic=\"true\">" +
           Description(reference.c_str(), state.c_str()) +
           "</SignalLoss></tns1:VideoSource><tns1:RuleEngine><CellMotionDetector><Motion wstop:topic=\"true\">" +
           Description(cellSource.c_str(), isMotion.c_str()) +
           "</Motion></CellMotionDetector></tns1:RuleEngine></wstop:TopicSet>"
           "<wsnt:TopicExpressionDialect>http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"
           "</wsnt:TopicExpressionDialect><wsnt:TopicExpressionDialect>"
           "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete</wsnt:TopicExpressionDialect>"
           "<tev:MessageContentFilterDialect>http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter"
           "</tev:MessageContentFilterDialect><tev:MessageContentSchemaLocation>"
           "http://www.onvif.org/onvif/ver10/schema/onvif.xsd</tev:MessageContentSchemaLocation>"
           "</tev:GetEventPropertiesResponse>";
}

std::string CreatePullPointBody(const std::string& address, long long nowMs, long long terminationMs)
{
    return FillTemplate("<tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference>"
                        "<wsa5:Address>{address}</wsa5:Address></tev:SubscriptionReference>"
                        "<wsnt:CurrentTime>{now}</wsnt:CurrentTime><wsnt:TerminationTime>{end}"
                        "</wsnt:TerminationTime></tev:CreatePullPointSubscriptionResponse>",
                        {{"address", address}, {"now", UtcTimeText(nowMs)}, {"end", UtcTimeText(terminationMs)}});
}

// Messages come out in the order of the vector. With none, the answer still holds both times and
// has no NotificationMessage, which suits a pull that waited in vain.
std::string PullMessagesBody(long long nowMs, long long terminationMs, const std::vector<SOnvifMessage>& messages)
{
    std::string out;
    // The names beginning with @ take markup already built by SimpleItems, the others plain text
    // such as the topic; escaping the built items again would turn their tags into text.
    for (const SOnvifMessage& m : messages)
        out += FillTemplate("<wsnt:NotificationMessage><wsnt:Topic Dialect=\"{dialect}\">{topic}</wsnt:Topic>"
                            "<wsnt:Message><tt:Message UtcTime=\"{time}\" PropertyOperation=\"{op}\">"
                            "<tt:Source>{@source}</tt:Source><tt:Data>{@data}</tt:Data></tt:Message>"
                            "</wsnt:Message></wsnt:NotificationMessage>",
                            {{"dialect", CONCRETE_SET},
                             {"topic", m.topic},
                             {"time", UtcTimeText(m.utcMs)},
                             {"op", m.operation},
                             {"@source", SimpleItems(m.source)},
                             {"@data", SimpleItems(m.data)}});
    return FillTemplate("<tev:PullMessagesResponse><tev:CurrentTime>{now}</tev:CurrentTime>"
                        "<tev:TerminationTime>{end}</tev:TerminationTime>{@messages}</tev:PullMessagesResponse>",
                        {{"now", UtcTimeText(nowMs)}, {"end", UtcTimeText(terminationMs)}, {"@messages", out}});
}

std::string RenewBody(long long nowMs, long long terminationMs)
{
    // TerminationTime comes before CurrentTime here, the reverse of CreatePullPointBody; the
    // schema fixes the order in each answer.
    return FillTemplate("<wsnt:RenewResponse><wsnt:TerminationTime>{end}</wsnt:TerminationTime>"
                        "<wsnt:CurrentTime>{now}</wsnt:CurrentTime></wsnt:RenewResponse>",
                        {{"now", UtcTimeText(nowMs)}, {"end", UtcTimeText(terminationMs)}});
}

std::string UnsubscribeBody()
{
    return "<wsnt:UnsubscribeResponse/>";
}

// One motion state becomes two messages, one for each motion topic. For input 3 with motion, the
// alarm has State true, and the cell message has IsMotion true with tokens VSC_3 and VAC_3.
std::vector<SOnvifMessage> MotionMessages(int input, bool motion, long long utcMs, bool initial)
{
    SOnvifMessage alarm;
    alarm.topic = TOPIC_MOTION_ALARM;
    alarm.utcMs = utcMs;
    // Initialized marks a state handed over at the start of a subscription, Changed a later one.
    alarm.operation = initial ? "Initialized" : "Changed";
    alarm.source = {{"Source", SourceToken(input)}};
    alarm.data = {{"State", Bool(motion)}};
    // The copy keeps time and operation equal in both messages; topic, source and data are then
    // all replaced.
    SOnvifMessage cell = alarm;
    cell.topic = TOPIC_CELL_MOTION;
    cell.source = {{"VideoSourceConfigurationToken", "VSC_" + std::to_string(input)},
                   {"VideoAnalyticsConfigurationToken", "VAC_" + std::to_string(input)},
                   {"Rule", "MyMotionDetectorRule"}};
    cell.data = {{"IsMotion", Bool(motion)}};
    return {alarm, cell};
}

// State is true while the signal is lost, so a returning connection is the same topic with false.
SOnvifMessage SignalLossMessage(int input, bool lost, long long utcMs, bool initial)
{
    SOnvifMessage m;
    m.topic = TOPIC_SIGNAL_LOSS;
    m.utcMs = utcMs;
    m.operation = initial ? "Initialized" : "Changed";
    m.source = {{"Source", SourceToken(input)}};
    m.data = {{"State", Bool(lost)}};
    return m;
}

}  // namespace camreplay
