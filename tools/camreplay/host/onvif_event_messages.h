// The answers of the ONVIF devices' event service, and the messages an input's
// motion and connection alarms become: the topics NVRs subscribe to, in the
// element order of the event WSDL, every inserted value escaped.
#ifndef CAMREPLAY_ONVIF_EVENT_MESSAGES_H
#define CAMREPLAY_ONVIF_EVENT_MESSAGES_H

#include <string>
#include <vector>

#include "onvif_events.h"

namespace camreplay {

std::string EventPropertiesBody();
std::string CreatePullPointBody(const std::string& address, long long nowMs, long long terminationMs);
std::string PullMessagesBody(long long nowMs, long long terminationMs, const std::vector<SOnvifMessage>& messages);
std::string RenewBody(long long nowMs, long long terminationMs);
std::string UnsubscribeBody();

// The event messages of an input's motion, of its connection, and the topics they use.
extern const char* const TOPIC_MOTION_ALARM;
extern const char* const TOPIC_CELL_MOTION;
extern const char* const TOPIC_SIGNAL_LOSS;
std::vector<SOnvifMessage> MotionMessages(int input, bool motion, long long utcMs, bool initial);
SOnvifMessage SignalLossMessage(int input, bool lost, long long utcMs, bool initial);

}  // namespace camreplay

#endif
