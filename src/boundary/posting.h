// Everything the plug-in delivers to the host leaves through these functions,
// as one call of the host's event callback each.
#ifndef CAMREPLAYER_POSTING_H
#define CAMREPLAYER_POSTING_H

#include "pluginIF.h"
#include "vocabulary.h"

class TiXmlDocument;

// The host's event callback, stored by Load. Posting does nothing while it is null.
extern PluginCallType m_pfnEventCallBack;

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
