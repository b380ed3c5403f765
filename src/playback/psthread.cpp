// PLACEHOLDER: replaced by the playback thread.
#include "psthread.h"
namespace ox {
CPSThread::CPSThread(const CCfgPath& cfgpath) : m_SecondsPerOpen(1), m_IsSignaled(false), m_IsStarted(false), m_CfgPath(cfgpath) {}
CPSThread::~CPSThread() {}
void CPSThread::Stop() {}
}
