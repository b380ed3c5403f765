// A window of its own onto a recording for a reader that reads by packet number: a
// block of index entries and a span of the media file, refilled by large sequential
// reads. Many readers at many places of one recording then each read sequentially,
// each within a bounded buffer, where reading through the recording's own stream
// would seek for every packet. Readers on one thread may take the media's bytes from
// one block cache instead, so that what one of them has read serves the others.
#ifndef CAMREPLAYER_PSFILE_WINDOW_H
#define CAMREPLAYER_PSFILE_WINDOW_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "psfile.h"

class CPSBlockCache;

class CPSWindow {
public:
    // Small, so that the windows of dozens of readers stay near the processor's caches
    // from a refill to the reads of its bytes; a refill still serves dozens of packets
    // of a camera. A packet bigger than the media window is read by itself.
    static constexpr unsigned long ENTRIES = 256;      // 8 KiB of index
    static constexpr uint32_t MEDIA_BYTES = 32 * 1024;
    // What a window over shared blocks holds of its own.
    static constexpr size_t OWN_BYTES = MEDIA_BYTES;

    // With shared, the index entries and the media's bytes come from its blocks, and the
    // window's own media bytes only join a packet that spans two of them; shared
    // outlives the window.
    explicit CPSWindow(CPSBlockCache* shared = nullptr);
    ~CPSWindow();
    CPSWindow(CPSWindow&& other) noexcept;
    CPSWindow(const CPSWindow&) = delete;
    CPSWindow& operator=(const CPSWindow&) = delete;
    CPSWindow& operator=(CPSWindow&&) = delete;
    // Bytes held, whatever has been read; without those of shared blocks.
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
    // Asks the processor for packet num's index entry when the window holds it, so that
    // a reader among many finds it in its caches when it comes to read it.
    void Prefetch(uint32_t num) const
    {
        if (num >= m_First && num - m_First < m_Count)
            __builtin_prefetch(&m_At[num - m_First]);
    }
    // The same for the first bytes of packet num, when the window holds its entry and
    // the block of its start is at hand.
    void PrefetchBytes(const CPSFile& ps, uint32_t num) const;

private:
    long Load(CPSFile& ps, uint32_t num);
    long Take(CPSFile& ps, PSFILE_PACKET& info, bool inPlace);
    // Makes the media window hold length bytes from pos, which fit in it.
    long Hold(CPSFile& ps, int64_t pos, uint32_t length);
    // Where the length bytes from pos are in memory, and how many of them were read
    // there (fewer at the file's end): in the media window or the shared blocks.
    long Locate(CPSFile& ps, int64_t pos, uint32_t length, uint8_t*& bytes, size_t& available);
    long LocateShared(CPSFile& ps, int64_t pos, uint32_t length, uint8_t*& bytes, size_t& available);
    // ReadInPlace or ReadFrom of the entry's length bytes as Locate finds them.
    long TakeBytes(CPSFile& ps, PSFILE_PACKET& info, const index_entry& entry, uint32_t length, bool inPlace);
    // For a packet whose shared blocks disagree with one another, as where the file changed
    // after they were read: drops its blocks of entries and bytes, so that they are read
    // again. False without shared blocks.
    bool Refresh(CPSFile& ps, uint32_t num, uint32_t length);
    void Unhold();

    std::vector<index_entry> m_Entries;   // without shared blocks
    const index_entry* m_At;              // entries m_First .. m_First + m_Count - 1
    int m_EntrySlot;                      // the shared block of entries held, -1 none
    unsigned long m_First;
    unsigned long m_Count;
    std::vector<uint8_t> m_Media;
    int64_t m_MediaPos;
    uint32_t m_MediaLen;
    CPSBlockCache* m_Shared;
    int m_Slot;          // the shared block held, -1 none
    int64_t m_SlotBlock;
    uint8_t* m_SlotBytes;
    uint32_t m_SlotLen;
};

#endif
