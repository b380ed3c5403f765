/*
 * Reads SOAP requests into an SSoapRequest and builds the XML of answers and faults, with
 * conversions for the durations and times they carry. ParseSoapRequest checks the size, the XML,
 * the envelope and the operation in that order, and fills the request only once all four hold.
 * Elements are matched by local name because clients choose their own prefixes; the namespace is
 * checked as well for the envelope, its header and body, and the Security header. On the way out
 * FillTemplate escapes values into a fragment, SoapEnvelope wraps it, and SoapFault uses both.
 * Nothing is kept between calls.
 */
#include "onvif_soap.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <tinyxml.h>

#include "util.h"
#include "xmlparse.h"

namespace camreplay {

namespace {

// Requests are accepted in either SOAP version, while SoapEnvelope answers in 1.2 alone.
const char* const SOAP12_NS = "http://www.w3.org/2003/05/soap-envelope";
const char* const SOAP11_NS = "http://schemas.xmlsoap.org/soap/envelope/";
const char* const WSSE_NS = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
// Values kept per request: a body of 64 KiB holds a few thousand elements at most.
const size_t MAX_VALUES = 256;
// A longer text is left out whole rather than cut, so a caller sees no value instead of half of
// one.
const size_t MAX_VALUE_TEXT = 4096;

std::string LocalName(const TiXmlElement* e)
{
    const char* name = e->Value();
    const char* colon = strchr(name, ':');
    return colon ? colon + 1 : name;
}

// The namespace of an element's name: the nearest declaration of its prefix, outwards.
std::string NamespaceOf(const TiXmlElement* e)
{
    // For "trt:GetProfiles" the attribute looked for is "xmlns:trt"; a name without a prefix looks
    // for the default "xmlns".
    const std::string name = e->Value();
    const size_t colon = name.find(':');
    const std::string attribute = colon == std::string::npos ? "xmlns" : "xmlns:" + name.substr(0, colon);
    // The walk starts at the element itself, which may declare its own prefix, and ends at the
    // document node, which is no element. An undeclared prefix gives "".
    for (const TiXmlNode* n = e; n; n = n->Parent()) {
        const TiXmlElement* at = n->ToElement();
        if (!at)
            break;
        if (const char* uri = at->Attribute(attribute.c_str()))
            return uri;
    }
    return "";
}

// Null matches nothing, so an absent root element can be passed straight in.
bool Is(const TiXmlElement* e, const char* local, const char* ns)
{
    return e && LocalName(e) == local && NamespaceOf(e) == ns;
}

bool IsSoap(const TiXmlElement* e, const char* local)
{
    return Is(e, local, SOAP12_NS) || Is(e, local, SOAP11_NS);
}

// The first direct child of that local name in whatever namespace. A null parent gives null, and
// TextOf takes null too, so lookups can be chained without checks.
const TiXmlElement* ChildNamed(const TiXmlElement* parent, const char* local)
{
    if (!parent)
        return nullptr;
    for (const TiXmlElement* c = parent->FirstChildElement(); c; c = c->NextSiblingElement())
        if (LocalName(c) == local)
            return c;
    return nullptr;
}

std::string TextOf(const TiXmlElement* e)
{
    // GetText gives text only when the element's first child is a text node; an element that
    // starts with a child element counts as empty.
    const char* text = e ? e->GetText() : nullptr;
    std::string s = text ? text : "";
    const size_t first = s.find_first_not_of(" \t\r\n");
    // Past this check a non-blank character exists, so the search from the end below cannot fail.
    if (first == std::string::npos)
        return "";
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

void CollectValues(const TiXmlElement* e, std::map<std::string, std::string>& values)
{
    // Iterative, so that no nesting the parse lets through deepens the stack here.
    std::vector<const TiXmlElement*> pending{e};
    while (!pending.empty() && values.size() < MAX_VALUES) {
        const TiXmlElement* at = pending.back();
        pending.pop_back();
        std::vector<const TiXmlElement*> children;
        for (const TiXmlElement* c = at->FirstChildElement(); c; c = c->NextSiblingElement())
            children.push_back(c);
        // Only leaves are kept. The operation element is skipped even when it is empty, since it
        // is not one of its own values.
        if (children.empty() && at != e) {
            const std::string text = TextOf(at);
            // emplace leaves an existing entry alone, which is what makes the first of several
            // equal names win.
            if (!text.empty() && text.size() <= MAX_VALUE_TEXT)
                values.emplace(LocalName(at), text);
        }
        // Pushed in reverse because the stack is popped from the back: children A, B go in as B, A
        // and A is visited first. This keeps document order, on which the choice of the first
        // value depends.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
}

// A null header leaves the request's fields empty. Unlike the operation's values, a repeated
// header element replaces the earlier one.
void ReadHeader(const TiXmlElement* header, SSoapRequest* request)
{
    for (const TiXmlElement* h = header ? header->FirstChildElement() : nullptr; h; h = h->NextSiblingElement()) {
        const std::string name = LocalName(h);
        if (name == "Action")
            request->action = TextOf(h);
        else if (name == "MessageID")
            request->messageId = TextOf(h);
        else if (name == "To")
            request->to = TextOf(h);
        else if (name == "Security" && NamespaceOf(h) == WSSE_NS) {
            const TiXmlElement* token = ChildNamed(h, "UsernameToken");
            if (!token)
                continue;
            SUsernameToken& t = request->token;
            // Set even when the fields below turn out empty, so that an incomplete token can be
            // told from none.
            t.present = true;
            t.username = TextOf(ChildNamed(token, "Username"));
            const TiXmlElement* password = ChildNamed(token, "Password");
            t.password = TextOf(password);
            const char* type = password ? password->Attribute("Type") : nullptr;
            t.passwordType = type ? type : "";
            t.nonce = TextOf(ChildNamed(token, "Nonce"));
            t.created = TextOf(ChildNamed(token, "Created"));
        }
    }
}

// The length of the well-formed UTF-8 sequence at text[at], 0 when there is none.
size_t Utf8Length(const std::string& text, size_t at)
{
    const unsigned char c = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    unsigned min = 0;
    unsigned value = 0;
    // C0 and C1 could only start overlong forms, bytes from F5 up lie beyond U+10FFFF, and 80 to
    // BF are continuation bytes that cannot start a sequence.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        min = 0x80;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        min = 0x800;
        value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        min = 0x10000;
        value = c & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop reads on, so a sequence cut off by the end of the text is refused.
    if (at + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char d = static_cast<unsigned char>(text[at + k]);
        if ((d & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 =
        // 0xE9.
        value = (value << 6) | (d & 0x3F);
    }
    // The minimum refuses overlong forms: E0 80 AF decodes to 0x2F, below 0x800. Surrogates, FFFE
    // and FFFF are not XML 1.0 characters however they are encoded.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) || value == 0xFFFE ||
        value == 0xFFFF)
        return 0;
    return length;
}

// Moves the caller's pointer past the digits read. On failure it stays at the offending character,
// at the latest the terminating zero, and the value is not written.
bool Digits(const char*& p, int count, int* value)
{
    int v = 0;
    for (int i = 0; i < count; ++i, ++p) {
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
        v = v * 10 + (*p - '0');
    }
    *value = v;
    return true;
}

}  // namespace

std::string SSoapRequest::Value(const std::string& name) const
{
    auto it = values.find(name);
    return it == values.end() ? "" : it->second;
}

// The request is reset first, so a failure leaves it empty rather than holding an earlier one. The
// error is written only on failure.
bool ParseSoapRequest(const std::string& body, SSoapRequest* request, SSoapError* error)
{
    *request = SSoapRequest();
    if (body.size() > ONVIF_MAX_REQUEST) {
        *error = {"ter:InvalidArgs", "the request is larger than " + std::to_string(ONVIF_MAX_REQUEST) + " bytes"};
        return false;
    }
    TiXmlDocument doc;
    std::string why;
    // In UTF-8 mode TinyXML steps over a multi-byte character by its lead byte alone, so a
    // truncated one at the end would take it past the terminating zero: zeros after it stop it.
    std::string padded = body;
    padded.append(4, '\0');
    if (!ox::ParseXml(doc, padded, &why)) {
        *error = {"ter:WellFormed", "the request is not well-formed XML: " + why};
        return false;
    }
    const TiXmlElement* envelope = doc.RootElement();
    if (!IsSoap(envelope, "Envelope")) {
        *error = {"ter:WellFormed", "the request is not a SOAP envelope"};
        return false;
    }
    const TiXmlElement* header = nullptr;
    const TiXmlElement* bodyElement = nullptr;
    for (const TiXmlElement* c = envelope->FirstChildElement(); c; c = c->NextSiblingElement()) {
        // A header counts only ahead of the body, and the first of each is used; other children of
        // the envelope are passed over.
        if (IsSoap(c, "Header") && !header && !bodyElement)
            header = c;
        else if (IsSoap(c, "Body") && !bodyElement)
            bodyElement = c;
    }
    const TiXmlElement* operation = bodyElement ? bodyElement->FirstChildElement() : nullptr;
    if (!operation) {
        *error = {"ter:WellFormed", "the SOAP body holds no operation"};
        return false;
    }
    ReadHeader(header, request);
    // Everything is copied into strings here, because the elements are destroyed with the document
    // on return.
    request->ns = NamespaceOf(operation);
    request->operation = LocalName(operation);
    CollectValues(operation, request->values);
    return true;
}

std::string XmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            // Names from recordings and values from requests need not be UTF-8; an answer must be.
            const size_t length = Utf8Length(text, i);
            if (length == 0) {
                // One mark per bad byte, then on with the next byte: C3 followed by 'A' becomes
                // "?A", so the valid character is not lost.
                out += '?';
            } else {
                out.append(text, i, length);
                // The loop's own increment steps over the last byte of the sequence.
                i += length - 1;
            }
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // Control bytes are not allowed in XML 1.0 at all, escaped or not.
            if (u < 0x20 && c != '\t' && c != '\n')
                break;
            out += c;
        }
    }
    return out;
}

std::string FillTemplate(const char* text, const std::map<std::string, std::string>& values)
{
    std::string out;
    for (const char* p = text; *p;) {
        const char* open = strchr(p, '{');
        const char* close = open ? strchr(open, '}') : nullptr;
        // Without a complete marker ahead, the rest is copied as it stands.
        if (!open || !close) {
            out += p;
            break;
        }
        out.append(p, open);
        const std::string name(open + 1, close);
        auto it = values.find(name);
        // An unknown marker stays in the output, braces included. The '@' is part of the key, so
        // {@items} is looked up as "@items".
        if (it == values.end())
            out.append(open, close + 1);
        else
            out += name[0] == '@' ? it->second : XmlEscape(it->second);
        // Goes on in the template, not in the inserted value, so braces inside a value are never
        // taken for markers.
        p = close + 1;
    }
    return out;
}

// Body and header go in unescaped and must already be well-formed. Fragments may use the prefixes
// declared here without declaring them again.
std::string SoapEnvelope(const std::string& body, const std::string& header)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:xs=\"http://www.w3.org/2001/XMLSchema\""
           " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
           " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
           " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
           " xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\""
           " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\""
           " xmlns:ter=\"http://www.onvif.org/ver10/error\""
           " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
           " xmlns:wstop=\"http://docs.oasis-open.org/wsn/t-1\""
           " xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\""
           " xmlns:tns1=\"http://www.onvif.org/ver10/topics\">" +
           (header.empty() ? std::string() : "<env:Header>" + header + "</env:Header>") + "<env:Body>" + body +
           "</env:Body></env:Envelope>\n";
}

// All three texts pass through FillTemplate's escaping, so a reason may quote parts of a request.
std::string SoapFault(const std::string& code, const std::string& subcode, const std::string& reason)
{
    return SoapEnvelope(FillTemplate("<env:Fault><env:Code><env:Value>{code}</env:Value>"
                                     "<env:Subcode><env:Value>{subcode}</env:Value></env:Subcode></env:Code>"
                                     "<env:Reason><env:Text xml:lang=\"en\">{reason}</env:Text></env:Reason>"
                                     "</env:Fault>",
                                     {{"code", code}, {"subcode", subcode}, {"reason", reason}}));
}

bool ParseDuration(const std::string& text, long long* ms)
{
    const char* p = text.c_str();
    if (*p == '-')
        return false;
    if (*p++ != 'P')
        return false;
    // The 'T' decides what 'M' means: months before it, minutes after it.
    bool inTime = false, any = false;
    double total = 0;
    while (*p) {
        if (*p == 'T') {
            if (inTime)
                return false;
            inTime = true;
            ++p;
            continue;
        }
        char* end = nullptr;
        const double v = strtod(p, &end);
        if (end == p || v < 0 || v > 1e9)
            return false;
        const char unit = *end;
        double seconds = 0;
        // A duration has no start date, so years and months take fixed lengths of 365 and 30 days.
        // "P1DT2H" adds 86400 and 7200 seconds, giving 93600000 ms.
        if (!inTime && unit == 'Y')
            seconds = 365.0 * 86400;
        else if (!inTime && unit == 'M')
            seconds = 30.0 * 86400;
        else if (!inTime && unit == 'D')
            seconds = 86400;
        else if (inTime && unit == 'H')
            seconds = 3600;
        else if (inTime && unit == 'M')
            seconds = 60;
        else if (inTime && unit == 'S')
            seconds = 1;
        else
            return false;
        total += v * seconds;
        any = true;
        p = end + 1;
    }
    // "P" and "PT" name no amount and are refused. The half added below rounds to the nearest
    // millisecond.
    if (!any || total > 1e10)
        return false;
    *ms = static_cast<long long>(total * 1000 + 0.5);
    return true;
}

bool ParseUtcTime(const std::string& text, long long* ms)
{
    const char* p = text.c_str();
    int year, month, day, hour, minute, second;
    // The checks stop at the first mismatch, so a text that ends early is not read beyond its
    // terminating zero.
    if (!Digits(p, 4, &year) || *p++ != '-' || !Digits(p, 2, &month) || *p++ != '-' || !Digits(p, 2, &day) ||
        (*p != 'T' && *p != 't') || !Digits(++p, 2, &hour) || *p++ != ':' || !Digits(p, 2, &minute) ||
        *p++ != ':' || !Digits(p, 2, &second))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    long long fraction = 0;
    if (*p == '.') {
        ++p;
        // The first digit counts hundreds of milliseconds: ".5" gives 500. After three digits the
        // scale is 0, so ".6789" is cut to 678.
        long long scale = 100;
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
        for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
            fraction += (*p - '0') * scale;
            scale /= 10;
        }
    }
    long long offsetMinutes = 0;
    if (*p == 'Z' || *p == 'z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        const int sign = *p++ == '-' ? -1 : 1;
        int oh, om;
        if (!Digits(p, 2, &oh) || *p++ != ':' || !Digits(p, 2, &om) || oh > 23 || om > 59)
            return false;
        // The offset is subtracted below to reach UTC: 12:00+02:00 has 120 minutes and becomes
        // 10:00.
        offsetMinutes = sign * (oh * 60 + om);
    } else {
        // A time without 'Z' or an offset is refused, since its zone is unknown.
        return false;
    }
    if (*p)
        return false;
    const time_t seconds = mkgmtime(year, month, day, hour, minute, second);
    if (seconds == static_cast<time_t>(-1))
        return false;
    *ms = (static_cast<long long>(seconds) - offsetMinutes * 60) * 1000 + fraction;
    return true;
}

std::string UtcTimeText(long long ms)
{
    // Rounds down for times before 1970 too, keeping the milliseconds within 0 to 999: -1 ms gives
    // second -1 and 999 ms, written 1969-12-31T23:59:59.999Z.
    const time_t seconds = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    struct tm t;
    // Fills the local struct rather than gmtime's shared one, so threads can convert at the same
    // time.
    gmtime_r(&seconds, &t);
    char text[64];
    snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms - static_cast<long long>(seconds) * 1000));
    return text;
}

}  // namespace camreplay
