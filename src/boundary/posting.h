// Everything the plug-in delivers to the host leaves through these functions,
// as one call of the host's event callback each.
#ifndef CAMREPLAYER_POSTING_H
#define CAMREPLAYER_POSTING_H

#include "pluginIF.h"

class TiXmlDocument;

// The host's event callback, stored by Load. Posting does nothing while it is null.
extern PluginCallType m_pfnEventCallBack;

// The plug-in's system identifier: provider of documents and log lines, and the
// base of every input's provider identifier.
const unsigned long SYSTEM_ID = 0x480000;

enum EventType : unsigned long {
    EVENT_VIDEO = 1,
    EVENT_AUDIO = 2,
    EVENT_ALARM = 4,
    EVENT_LOG = 64,
    EVENT_CONFIG = 256
};

enum DataType : unsigned long {
    DATA_FLAG = 0x1000000,
    DATA_LOG_TEXT = 0x1000002,
    DATA_XML = 0x1000010,
    DATA_VIDEO_STD0 = 0x1000008,
    DATA_VIDEO_STD4 = 0x1000020,
    DATA_VIDEO_STD5 = 0x1000040,
    DATA_AUDIO = 0x1000080
};

// Provider identifier of a device input (audio inputs are offset by 16).
inline unsigned long InputProviderId(int deviceNumber, int inputNumber, bool isVideo)
{
    unsigned long inp = isVideo ? (static_cast<unsigned long>(inputNumber) & 0xFF)
                                : (static_cast<unsigned long>(inputNumber + 16) & 0xFF);
    return SYSTEM_ID | ((static_cast<unsigned long>(deviceNumber) << 8) & 0xFFFF) | inp;
}

void PostStream(unsigned long eventType, unsigned long id, char* buffer, unsigned long length, unsigned int ts,
                unsigned int ms, unsigned long dataType, unsigned char imageType, unsigned char imageFlags,
                unsigned long motionLength, unsigned char* motionData);
void PostVideo(unsigned long id, char* buffer, unsigned long length, unsigned int ts, unsigned int ms,
               unsigned long dataType, unsigned char imageType, unsigned char imageFlags,
               unsigned long motionLength, unsigned char* motionData);
void PostAudio(unsigned long id, char* buffer, unsigned long length, unsigned int ts, unsigned int ms,
               unsigned long dataType);
void PostDocument(const TiXmlDocument& doc, unsigned long eventType);
void BroadcastVersion();
void PostConnectionAlarm(int deviceNumber, int inputNumber, int contextNumber, bool isConnected,
                         unsigned int secs, unsigned int ms);
void PostMotionAlarm(int deviceNumber, int inputNumber, int contextNumber, bool isMotion, unsigned int secs,
                     unsigned int ms);

#endif
