/*
 * Builds event records and hands each to the callback held in m_pfnEventCallBack, with Deliver as
 * the common last step. Media frames reach it through PostStream, for which PostVideo and
 * PostAudio fix the event type. XML reaches it through PostDocument, which turns the tree into
 * text first; the version and alarm functions only build a tree and pass it on. The callback runs
 * on the calling thread before the post function returns, and records and document text live on
 * the stack, so their pointers are good only during that call.
 */
#include "posting.h"

#include <cstring>
#include <string>

#include <tinyxml.h>

#include "FileVersion.h"

PluginCallType m_pfnEventCallBack = nullptr;

namespace {

// The record is zeroed before length and version are set, since the reverse order would wipe them.
// Fields a poster leaves alone therefore arrive as zero, such as the image fields of an audio
// event.
void InitEvent(EVENTPARMSIN& in)
{
    memset(&in, 0, sizeof(in));
    in.length = sizeof(EVENTPARMSIN);
    in.version = 1;
}

void Deliver(EVENTPARMSIN& in)
{
    EVENTPARMSOUT out;
    out.length = sizeof(EVENTPARMSOUT);
    out.version = 1;
    out.errorcode = 0;
    // The pointer is read once, so the null test and the call use the same value.
    PluginCallType callback = m_pfnEventCallBack;
    if (callback)
        callback(&in, &out);
}

// The three documents the plug-in posts on its own account start alike.
TiXmlElement* NewQuolDocument(TiXmlDocument& doc, bool withDelta)
{
    // LinkEndChild hands ownership to the document, so the declaration and the returned root live
    // exactly as long as doc and must not be deleted by the caller.
    doc.LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement* root = new TiXmlElement("Quol");
    doc.LinkEndChild(root);
    // CDeviceMgr::FromXml skips a document whose Delta is 0 or absent unless it is starting up.
    if (withDelta)
        root->SetAttribute("Delta", "0");
    return root;
}

// Appends a new element even if one of that name exists, and returns it so that calls nest:
// AppendChild(AppendChild(root, "Modules"), "Module") yields the inner Module.
TiXmlElement* AppendChild(TiXmlElement* parent, const char* name)
{
    TiXmlElement* e = new TiXmlElement(name);
    parent->LinkEndChild(e);
    return e;
}

}  // namespace

void PostStream(unsigned long eventType, unsigned long id, char* buffer, unsigned long length, unsigned int ts,
                unsigned int ms, unsigned long dataType, unsigned char imageType, unsigned char imageFlags,
                unsigned long motionLength, unsigned char* motionData)
{
    EVENTPARMSIN in;
    InitEvent(in);
    in.datalength = static_cast<int>(static_cast<unsigned int>(length));
    in.databuffer = buffer;
    in.providerID = id;
    in.eventType = eventType;
    // The flag is OR-ed in, so a type given with or without it ends up the same: 0x8 and 0x1000008
    // both become 0x1000008.
    in.dataType = dataType | DATA_FLAG;
    in.commonInfo.length = sizeof(COMMONINFO);
    in.commonInfo.version = 1;
    in.commonInfo.timeStamp = ts;
    in.commonInfo.milliSeconds = static_cast<unsigned short>(ms & 0xFFFF);
    if (eventType == EVENT_VIDEO) {
        in.commonInfo.imageType = imageType;
        in.commonInfo.imageFlags = imageFlags;
        // Motion data is cut to the capacity of the array in the record, and motionLength then
        // states the bytes copied, not the bytes offered. With a null motionData it goes back to
        // 0, so that it does not announce bytes that were not filled in.
        unsigned long n = motionLength < sizeof(in.commonInfo.motionData) ? motionLength
                                                                          : sizeof(in.commonInfo.motionData);
        in.commonInfo.motionLength = n;
        if (n > 0 && motionData)
            memcpy(in.commonInfo.motionData, motionData, n);
        else
            in.commonInfo.motionLength = 0;
    }
    Deliver(in);
}

void PostVideo(unsigned long id, char* buffer, unsigned long length, unsigned int ts, unsigned int ms,
               unsigned long dataType, unsigned char imageType, unsigned char imageFlags,
               unsigned long motionLength, unsigned char* motionData)
{
    PostStream(EVENT_VIDEO, id, buffer, length, ts, ms, dataType, imageType, imageFlags, motionLength, motionData);
}

void PostAudio(unsigned long id, char* buffer, unsigned long length, unsigned int ts, unsigned int ms,
               unsigned long dataType)
{
    // The image and motion arguments are fillers: PostStream reads them for EVENT_VIDEO only.
    PostStream(EVENT_AUDIO, id, buffer, length, ts, ms, dataType, 0, 0, 0, nullptr);
}

void PostDocument(const TiXmlDocument& doc, unsigned long eventType)
{
    std::string text;
    text << doc;
    EVENTPARMSIN in;
    InitEvent(in);
    in.providerID = SYSTEM_ID;
    in.eventType = eventType;
    in.dataType = DATA_XML;
    in.datalength = static_cast<int>(static_cast<unsigned int>(text.size()));
    // The buffer belongs to the local string, and datalength leaves out the terminating null.
    in.databuffer = &text[0];
    Deliver(in);
}

void BroadcastVersion()
{
    TiXmlDocument doc;
    TiXmlElement* root = NewQuolDocument(doc, true);
    TiXmlElement* module = AppendChild(AppendChild(root, "Modules"), "Module");
    module->SetAttribute("Name", "camreplayer");
    module->SetAttribute("ID", static_cast<int>(SYSTEM_ID));
    module->SetAttribute("Version", ox::GetVersion());
    PostDocument(doc, EVENT_CONFIG);
}

// The state sits on Devices/Device/Codec/Encoder/Channel with encoder 0, the same place where the
// configuration report puts its channels.
void PostConnectionAlarm(int deviceNumber, int inputNumber, int /*contextNumber*/, bool isConnected,
                         unsigned int secs, unsigned int ms)
{
    TiXmlDocument doc;
    TiXmlElement* root = NewQuolDocument(doc, false);
    TiXmlElement* devices = AppendChild(root, "Devices");
    devices->SetAttribute("ID", static_cast<int>(SYSTEM_ID));
    TiXmlElement* device = AppendChild(devices, "Device");
    device->SetAttribute("Number", deviceNumber);
    TiXmlElement* codec = AppendChild(device, "Codec");
    codec->SetAttribute("Encoders", "1");
    TiXmlElement* encoder = AppendChild(codec, "Encoder");
    encoder->SetAttribute("Number", "0");
    TiXmlElement* channel = AppendChild(encoder, "Channel");
    channel->SetAttribute("Number", inputNumber);
    channel->SetAttribute("Connected", isConnected ? 1 : 0);
    channel->SetAttribute("Time", static_cast<int>(secs));
    channel->SetAttribute("Milliseconds", static_cast<int>(ms));
    PostDocument(doc, EVENT_ALARM);
}

// Unlike the connection alarm, this one reports on Video/Input rather than on an encoder channel,
// and its root carries Delta.
void PostMotionAlarm(int deviceNumber, int inputNumber, int /*contextNumber*/, bool isMotion, unsigned int secs,
                     unsigned int ms)
{
    TiXmlDocument doc;
    TiXmlElement* root = NewQuolDocument(doc, true);
    TiXmlElement* devices = AppendChild(root, "Devices");
    devices->SetAttribute("ID", static_cast<int>(SYSTEM_ID));
    TiXmlElement* device = AppendChild(devices, "Device");
    device->SetAttribute("Number", deviceNumber);
    TiXmlElement* input = AppendChild(AppendChild(device, "Video"), "Input");
    input->SetAttribute("Number", inputNumber);
    input->SetAttribute("Motion", isMotion ? 1 : 0);
    input->SetAttribute("Time", static_cast<int>(secs));
    input->SetAttribute("Milliseconds", static_cast<int>(ms));
    input->SetAttribute("Context", "0");
    PostDocument(doc, EVENT_ALARM);
}
