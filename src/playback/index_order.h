// The order of one pass, read straight from the recording's index when the
// recording is already in playback order, and from the frame map otherwise.
// A recording's writer puts its packets in time order, so the index nearly
// always is that order, and a pass then needs no memory that grows with it.
#ifndef CAMREPLAYER_INDEX_ORDER_H
#define CAMREPLAYER_INDEX_ORDER_H

#include <atomic>

#include "framemap.h"
#include "psfile.h"

namespace ox {

enum EIndexOrder { INDEX_IN_ORDER, INDEX_OUT_OF_ORDER, INDEX_STOPPED, INDEX_READ_ERROR };

// One streaming pass over every packet's description: in order when the keys
// of the packets with a valid date never decrease in index order (equal keys
// are repeats, which the frame map drops after the first). Stops at the first
// key that goes back, or when stop is set.
EIndexOrder CheckIndexOrder(CPSFile& ps, const std::atomic<bool>& stop);

enum ENextPacket { NEXT_PACKET, NEXT_END, NEXT_READ_ERROR };

class CIndexOrder {
public:
    CIndexOrder();

    // Chooses the pass's order. The verdict of the streaming check is kept with
    // the stamps of the files it was made on, so that later passes over the
    // files as they stand start at once; other files are checked again.
    EFrameMapResult Begin(CPSFile& ps, const std::atomic<bool>& stop);
    // Reads the pass's next packet into packet, whose channel, length and buffer the
    // caller has set: the same packets, in the same order, as the frame map gives,
    // with "DUPLICATE!!!!" for each repeat left out.
    ENextPacket Next(CPSFile& ps, PSFILE_PACKET& packet);
    // After the pass: the frame map's storage is kept for the next one.
    void End();
    // Frees the frame map; the verdict stays, for the files as they stand.
    void Release();
    // Whether the current pass reads straight from the index.
    bool Streaming() const { return m_Streaming; }
    // Whether a repeat writes "DUPLICATE!!!!" (the plug-in's way); a tool replaying the
    // order for itself turns it off.
    void SetDuplicateNotices(bool on) { m_Notices = on; }

    // The pass's order as places 0 .. Size() - 1, for readers with cursors of their own:
    // the packet number at a place, and its key when the frame map has it (else null).
    unsigned long Size() const { return m_Streaming ? m_Total : static_cast<unsigned long>(m_Frames.size()); }
    unsigned long NumAt(unsigned long pos) const { return m_Streaming ? pos : m_Frames[pos].Num; }
    const SFrameDescriptor* KeyAt(unsigned long pos) const { return m_Streaming ? nullptr : &m_Frames[pos].Key; }

private:
    // Reads packet num with its bytes; a packet the frame map leaves out is never
    // read with its bytes there, so a failure to read its bytes is no error here.
    ENextPacket ReadListed(CPSFile& ps, PSFILE_PACKET& packet, const PSFILE_PACKET& request, unsigned long num,
                           bool& listed);

    FRAMEMAP m_Frames;
    size_t m_MapPos;
    bool m_Notices;

    bool m_Streaming;
    unsigned long m_Total;
    unsigned long m_NextNum;
    CRecordedClock m_Clock;
    bool m_HaveLast;
    SFrameDescriptor m_Last;

    // The verdict on the files as they were stamped.
    bool m_HaveVerdict;
    bool m_InOrder;
    unsigned long m_VerdictTotal;
    SPSFileStamp m_VerdictStamps[2];
};

}  // namespace ox

#endif
