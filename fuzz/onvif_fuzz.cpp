// ONVIF requests as a device reads them: the SOAP parse, the UsernameToken check
// and the durations and times a request carries; whatever a request holds goes
// back into an answer escaped, and the answer must parse.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <tinyxml.h>

#include "onvif_auth.h"
#include "onvif_responses.h"
#include "onvif_soap.h"
#include "xmlparse.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    camreplay::SSoapRequest request;
    camreplay::SSoapError error;
    if (!camreplay::ParseSoapRequest(text, &request, &error)) {
        Check(!error.subcode.empty() && !error.reason.empty());
        return 0;
    }
    static camreplay::COnvifAuth auth([] {
        camreplay::SOnvifUser user;
        user.name = "fuzz";
        user.password = "fuzz";
        return user;
    }());
    auth.Check(request.token, 1800000000000LL);
    long long ms = 0;
    camreplay::ParseDuration(request.Value("Timeout"), &ms);
    camreplay::ParseUtcTime(request.Value("InitialTerminationTime"), &ms);
    int input = 0;
    camreplay::InputOfProfileToken(request.Value("ProfileToken"), &input);

    // Every value the request brought, inserted into an answer, keeps it well-formed.
    std::string inserted;
    for (const auto& kv : request.values)
        inserted += camreplay::MediaUriBody("GetStreamUriResponse", kv.first + kv.second);
    inserted += camreplay::SoapFault("env:Sender", request.operation, request.ns + request.token.username);
    TiXmlDocument doc;
    Check(ox::ParseXml(doc, camreplay::SoapEnvelope(inserted)));
    return 0;
}
