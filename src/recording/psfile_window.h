// A window of its own onto a recording for a reader that reads by packet number: a
// block of index entries and a span of the media file, refilled by large sequential
// reads. Many readers at many places of one recording then each read sequentially,
// each within a bounded buffer, where reading through the recording's own stream
// would seek for every packet.
#ifndef CAMREPLAYER_PSFILE_WINDOW_H
#define CAMREPLAYER_PSFILE_WINDOW_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "psfile.h"

class CPSWindow {
public:
    // Small, so that the windows of dozens of readers stay near the processor's caches
    // from a refill to the reads of its bytes; a refill still serves dozens of packets
    // of a camera. A packet bigger than the media window is read by itself.
    static constexpr unsigned long ENTRIES = 256;      // 8 KiB of index
    static constexpr uint32_t MEDIA_BYTES = 32 * 1024;

    CPSWindow();
    // Bytes held, whatever has been read.
    size_t Bytes() const { return m_Entries.capacity() * sizeof(index_entry) + m_Media.capacity(); }
    // Drops what was read, for a recording that changed.
    void Forget();
    // As CPSFile::ReadNumbered on ps: packet info.num among all packets, its bytes
    // too when info.buffer is set.
    long Read(CPSFile& ps, PSFILE_PACKET& info);
    // As Read, but info.buffer is pointed at the packet's bytes in the window when they
    // fit in it (valid until the next read), else filled as by Read.
    long ReadInPlace(CPSFile& ps, PSFILE_PACKET& info);
    // For packet info.num, described by Read: when its bytes fit in the window, points
    // info.buffer at them there, checked as Read checks them (valid until the next read);
    // a packet too big for the window is left with a null buffer. The codes of Read.
    long Attach(CPSFile& ps, PSFILE_PACKET& info);

private:
    long Load(CPSFile& ps, uint32_t num);
    long Take(CPSFile& ps, PSFILE_PACKET& info, bool inPlace);
    // Makes the media window hold the entry's bytes; false when they do not fit in it.
    long Cover(CPSFile& ps, const index_entry& entry, bool& fits);
    // Makes the media window hold length bytes from pos, which fit in it.
    long Hold(CPSFile& ps, int64_t pos, uint32_t length);

    std::vector<index_entry> m_Entries;
    unsigned long m_First;
    unsigned long m_Count;
    std::vector<uint8_t> m_Media;
    int64_t m_MediaPos;
    uint32_t m_MediaLen;
};

#endif
