// CPSFile: the one class that reads and writes recordings (a media file and its
// index file, the index named after the media with "i" appended).
#ifndef CAMREPLAYER_PSFILE_H
#define CAMREPLAYER_PSFILE_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "large_alloc.h"
#include "psfile_scanned.h"
#include "psformat.h"
#include "pstypes.h"

struct iovec;

// Result codes of CPSFile operations.
enum {
    PSFILE_OK = 0,
    PSFILE_EINVAL = -1,   // invalid request or data
    PSFILE_EOPEN = -2,    // a file failed to open
    PSFILE_ESEEK = -3,    // a seek failed
    PSFILE_EREAD = -4,    // a short read
    PSFILE_EWRITE = -5    // a short write
};

// How the index was used by the last open for reading.
// SHORTENED: a finished index shorter than its header says, recovered from the entries it holds.
enum PSIndexMode { PSINDEX_NONE = 0, PSINDEX_READ, PSINDEX_RECOVERED, PSINDEX_SCANNED, PSINDEX_SHORTENED };

// A file as it stands: which file it is, its size and its last modification. The
// change time moves with every write even where the modification time is put back.
struct SPSFileStamp {
    uint64_t device;
    uint64_t inode;
    int64_t size;
    int64_t mtimeNs;
    int64_t ctimeNs;
    bool operator==(const SPSFileStamp& rhs) const
    {
        return device == rhs.device && inode == rhs.inode && size == rhs.size && mtimeNs == rhs.mtimeNs &&
               ctimeNs == rhs.ctimeNs;
    }
    bool operator!=(const SPSFileStamp& rhs) const { return !(*this == rhs); }
};

// The sort fields of one packet, as Read with channel 0xFFFF and no buffer gives them.
struct SPSEntryTime {
    uint16_t channel;
    uint16_t date;   // packed; a time past midnight has moved it to the next day
    uint32_t time;   // ms of that day, before any further wrap
};

typedef std::vector<index_entry, LargeAllocator<index_entry>> v_index_entry;
typedef std::vector<uint32_t, LargeAllocator<uint32_t>> v_entry_number;
typedef std::vector<index_clip> v_index_clip;

class CPSFile {
public:
    CPSFile();
    ~CPSFile();

    // Reading.
    long Open(const char* lpPathName);
    long Open(const char* lpPathName, long long nMedia, long long nIndex);
    long Open(int psHandle, FILE* psi, long long nMedia, long long nIndex);
    long Read(PSFILE_PACKET& info);
    long Read(PSFILE_PACKET& info, unsigned long count, unsigned short* channel);
    unsigned long Count(unsigned short channel);
    unsigned long Count(unsigned long count, unsigned short* channel);
    long FileInfo(PSFILE_HEADER& info);
    long ChannelInfo(unsigned short channel, PSFILE_CHANNEL& info);
    long PacketTimes(unsigned short channel, PSFILE_PACKET& first, PSFILE_PACKET& last);
    long Clip(unsigned long i, PSClip& clip);
    long long Size();
    // Closes either side; a recording being written is finished first: PSFILE_EWRITE when any
    // of its clip records, the cut of the preallocation, the header or the closing of a file failed.
    long Close();
    bool IsOpen() const;
    bool IsOpenWrite() const;
    bool IsClipFile() const;
    unsigned long Clips() const;
    // How the index was used by the last open for reading.
    PSIndexMode IndexMode() const { return m_indexMode; }
    // Channel, date and time of packets first .. first + count - 1 among all packets, read
    // in large blocks; the codes of Read.
    long EntryTimes(unsigned long first, unsigned long count, SPSEntryTime* out);
    // The stamps of the open media file and index stream (all zero without an index);
    // false when one cannot be taken.
    bool Stamps(SPSFileStamp& media, SPSFileStamp& index) const;
    // Forgets what was read ahead of the index, so that the next read sees the
    // file as it stands now.
    void DropReadBuffers();
    // Reads packet info.num among all packets straight by its place in the index,
    // wherever the last read was; no buffer reads only its description.
    long ReadNumbered(PSFILE_PACKET& info);
    // For readers that keep their own window of a recording (CPSWindow): index entries
    // first .. first + count - 1 among all packets in large blocks; where an entry's
    // bytes start in the media file; up to want bytes of the media file from position
    // (fewer at its end); and a packet taken from its bytes already read, checked as Read
    // checks them.
    long Entries(unsigned long first, unsigned long count, index_entry* out);
    int64_t MediaPosition(const index_entry& entry) const { return m_posMedia + int64_t(entry.off32) * 32; }
    long ReadMediaUpTo(void* buffer, uint32_t want, int64_t position, uint32_t& got);
    long ReadFrom(PSFILE_PACKET& info, const index_entry& entry, const uint8_t* bytes, size_t available);
    // ReadFrom without the copy: info.buffer is pointed at bytes.
    long ReadInPlace(PSFILE_PACKET& info, const index_entry& entry, uint8_t* bytes, size_t available);
    // ReadInPlace of a packet info already describes from entry (by ReadFrom without
    // bytes): only points info.buffer at bytes and checks them.
    long PlaceBytes(PSFILE_PACKET& info, const index_entry& entry, uint8_t* bytes, size_t available);
    // Where packet num among all packets lies in the media file: its first byte and one past
    // its last; the codes of Read.
    long PacketExtent(unsigned long num, int64_t& begin, int64_t& end);
    // Bytes of the open media file, -1 when they cannot be taken.
    long long MediaBytes() const;

    // Writing.
    long Open(const char* lpPathName, PSFILE_HEADER& hdr, unsigned long count, PSFILE_CHANNEL* info,
              long allocBytes);
    long Open(int psHandle, FILE* psi, PSFILE_HEADER& hdr, unsigned long count, PSFILE_CHANNEL* info);
    long Write(const void* buffer, unsigned long length);
    long Write(const PSFILE_PACKET& info);
    long WriteIndex(unsigned char* packet, unsigned long length, long long position);

protected:
    int OpenWithAlloc(const char* lpPathName, long allocBytes);
    FILE* FOpenWithAlloc(const char* lpPathName, long allocBytes);

private:
    CPSFile(const CPSFile&);
    CPSFile& operator=(const CPSFile&);

    long Seek(long long position);
    long Seek(unsigned long entry, unsigned long clip);
    long Entry(unsigned long num, index_entry& entry, bool bWrite);
    // Entry num when the last block read holds it, else nullptr.
    const uint8_t* CachedEntry(unsigned long num) const
    {
        return !m_bWriting && num >= m_blockFirst && num - m_blockFirst < m_blockCount
                   ? m_blockData + size_t(num - m_blockFirst) * 32
                   : nullptr;
    }
    long Read(PSFILE_PACKET& info, const index_entry& entry);
    // Read(info) past its shortcut for a description in the block at hand.
    long ReadAny(PSFILE_PACKET& info);
    // Reads count raw index entries from entry first on.
    long IndexBlock(unsigned long first, unsigned long count, uint8_t* block);
    // Fills info's description from entry; bytes says whether its bytes are asked for,
    // and the code is an error when they would not fit.
    long Describe(PSFILE_PACKET& info, const index_entry& entry, bool& bytes);
    // What Read does once a packet's bytes are in info.buffer.
    long FinishPacket(PSFILE_PACKET& info, const index_entry& entry);
    long OpenCommon(const char* lpPathName, const char* lpIndex, bool bWrite, long allocBytes);
    long OpenRead(long long nMedia, long long nIndex);
    long OpenWrite(PSFILE_HEADER& hdr, unsigned long count, PSFILE_CHANNEL* info);
    long Header();
    int WriteMedia(const unsigned char* buffer, unsigned int count);
    // One packet's entry and bytes (count vectors, header first), in the order that is safe for the files.
    long WritePacket(unsigned char* header, unsigned long length, struct iovec* iov, int count);
    void FillTime(PSFILE_PACKET& info, unsigned short date, unsigned long time);
    void FillInfo(PSFILE_PACKET& info, const index_entry& entry);
    void UpdateClip(const index_entry& entry);
    // Counts entry n into its channel's record, the header and the clips.
    void CountEntry(uint32_t n, const index_entry& entry);
    void CloseClips();
    void Reset();
    long CloseWriter();
    long Recover(int64_t mediaStart);
    // Clears what the header and channel table count, keeping each channel's input and encoder.
    void ForgetCounts();
    long ScanMedia();
    void ListChannels();
    long ReadChannel(PSFILE_PACKET& info);
    long LoadMergedEntry(uint64_t num, index_entry& entry);
    long ReadMedia(void* buffer, uint32_t length, int64_t position);

    FILE* m_pIndex;
    int m_nMedia;
    int64_t m_posMedia;
    int64_t m_posIndex;
    int64_t m_eofMedia;
    bool m_bWriting;
    index_header m_Header;
    index_channel m_Channel[32];
    index_entry m_Entry[32];
    uint64_t m_EntryNum[32];
    bool m_EntryLoaded[32];
    uint32_t m_EntryIdx[32];  // entry number of m_Entry[c] in the index
    uint16_t m_wGOPsize[32];
    uint8_t m_byPackHdr[16];
    uint8_t m_byProgMap[1962];
    uint64_t m_dwPreviousLen;
    uint16_t m_wSeekChan;
    uint64_t m_dwSeekEntry;
    uint64_t m_dwSeekCount[32];
    CScannedEntries m_vEntries;   // a recording opened without its index
    // Per channel, numbers into m_vEntries: made on the first read by channel and number
    // (ListChannels); the scan itself keeps only each channel's count, first and last.
    v_entry_number m_vChanEntries[32];
    bool m_chanListed;
    uint32_t m_scanCount[32];
    uint32_t m_scanFirst[32];
    uint32_t m_scanLast[32];
    uint8_t m_stream_id[32];
    index_clip m_clip[32];
    v_index_clip m_clips;
    bool m_preAllocated;
    // Names returned by FileInfo/ChannelInfo, terminated even when they fill 32 bytes.
    char m_fileName[33];
    char m_chanName[32][33];
    index_entry m_SeekRec;   // the entry under the merged cursor
    int64_t m_indexPos;      // where the index stream is known to stand, -1 unknown
    // Entries m_blockFirst .. + m_blockCount - 1 as last read in one block, at m_blockData;
    // reading only. A block follows on from the last one in twice its entries, up to
    // LONG_BLOCK, which then come from m_longBlock: a pass in order makes few large reads,
    // while reads here and there stay at ENTRY_BLOCK.
    // The clock fields of the second the last description fell in: packets come many to a
    // second, and a description in the same one takes them rather than dividing again.
    struct SDescribedSecond {
        bool known = false;
        uint32_t start = 0;   // ms of the day where the second starts
        uint32_t hour = 0, minute = 0, second = 0;
    };
    SDescribedSecond m_describedSecond;
    static const unsigned ENTRY_BLOCK = 128;
    static const unsigned LONG_BLOCK = 2048;
    uint8_t m_entryBlock[ENTRY_BLOCK * 32];
    std::unique_ptr<uint8_t[]> m_longBlock;
    const uint8_t* m_blockData;
    uint32_t m_blockFirst;
    uint32_t m_blockCount;
    PSIndexMode m_indexMode;
};

#endif
