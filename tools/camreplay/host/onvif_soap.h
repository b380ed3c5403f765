// The SOAP side of the ONVIF devices: what a request asks (its operation, the
// few values the answers need, its UsernameToken), read with the depth-limited
// parse; and the texts every answer is made of, with each inserted value escaped.
#ifndef CAMREPLAY_ONVIF_SOAP_H
#define CAMREPLAY_ONVIF_SOAP_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace camreplay {

// Larger request bodies are refused unread: no ONVIF request of a camera comes near it.
const size_t ONVIF_MAX_REQUEST = 64 * 1024;

struct SUsernameToken {
    bool present = false;
    std::string username;
    std::string password;
    std::string passwordType;   // the Type attribute, "" when absent
    std::string nonce;          // as sent (base64)
    std::string created;        // as sent (ISO-8601)
};

struct SSoapRequest {
    std::string ns;             // the namespace of the body's first element
    std::string operation;      // its local name
    std::string action;         // WS-Addressing Action, when given
    std::string messageId;      // WS-Addressing MessageID, when given
    std::string to;             // WS-Addressing To, when given
    SUsernameToken token;
    // Text of the elements inside the operation that hold text, by local name; the first wins.
    std::map<std::string, std::string> values;
    std::string Value(const std::string& name) const;
};

// Why a request could not be read: the fault's subcode and reason.
struct SSoapError {
    std::string subcode;        // e.g. "ter:WellFormed"
    std::string reason;
};

bool ParseSoapRequest(const std::string& body, SSoapRequest* request, SSoapError* error);

// The text with &, <, >, " and ' as entities and control bytes other than tab and newline dropped.
std::string XmlEscape(const std::string& text);

// A template's {name} markers replaced: values are escaped; a name starting with '@' takes its
// value as it stands (a fragment built by this file's callers from templates themselves).
std::string FillTemplate(const char* text, const std::map<std::string, std::string>& values);

// The envelope every answer travels in, with the namespaces the answers use.
std::string SoapEnvelope(const std::string& body, const std::string& header = "");
// A SOAP 1.2 fault: code "env:Sender" or "env:Receiver", an ONVIF subcode, a reason.
std::string SoapFault(const std::string& code, const std::string& subcode, const std::string& reason);

// xs:duration ("PT60S", "PT1M30S", "P1DT2H") in milliseconds; false when it is none.
bool ParseDuration(const std::string& text, long long* ms);
// An ISO-8601 UTC time ("2026-01-02T03:04:05.678Z", offsets allowed) in ms since 1970.
bool ParseUtcTime(const std::string& text, long long* ms);
// "2026-01-02T03:04:05.678Z".
std::string UtcTimeText(long long ms);

}  // namespace camreplay

#endif
