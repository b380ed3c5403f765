// A recording being made: written under temporary names beside OUT and moved to
// OUT and OUT + "i" only when it is complete, so a failed or interrupted run
// leaves nothing behind.
#ifndef CAMREPLAY_MEDIA_OUTPUT_H
#define CAMREPLAY_MEDIA_OUTPUT_H

#include <cstdint>
#include <string>
#include <vector>

#include "psfile.h"

namespace camreplay {

// The largest payload of a packet without motion records: the packet, header
// and zero fill included, must stay within 0x3FFFFF bytes.
const uint32_t MAX_PACKET_PAYLOAD = 0x3FFFE0 - 32;

// Ctrl-C and SIGTERM set a flag instead of killing the process while the
// handler is installed, so the long loops can remove their temporary files.
class CInterruptGuard {
public:
    CInterruptGuard();
    ~CInterruptGuard();
    static bool Requested();

private:
    CInterruptGuard(const CInterruptGuard&);
    CInterruptGuard& operator=(const CInterruptGuard&);
};

class COutputRecording {
public:
    COutputRecording();
    ~COutputRecording();  // discards an unfinished recording

    // channels: 32 descriptions. On failure *error says why.
    bool Open(const std::string& out, PSFILE_HEADER& header, PSFILE_CHANNEL* channels, std::string* error);
    // One packet, as the writer's built form makes it (without motion records).
    // type: frame type 0-3; flags: MotionFlag(motion).
    long Write(unsigned channel, uint8_t input, int64_t utcMs, uint16_t type, uint8_t flags, const void* payload,
               uint32_t length, uint16_t presentationMs = 0);
    // Closes the recording and moves it to its names.
    bool Commit(std::string* error);
    // Closes and removes the temporary files.
    void Discard();

    uint64_t Packets() const { return m_packets; }
    uint64_t Bytes() const { return m_bytes; }

private:
    COutputRecording(const COutputRecording&);
    COutputRecording& operator=(const COutputRecording&);

    bool Append(const void* data, size_t length);
    bool Flush();
    bool PutMedia(const uint8_t* data, size_t length);
    void CloseMedia();

    CPSFile m_file;
    // The packets go out through this descriptor in large writes; the writer
    // makes their index entries and holds its own descriptor of the same file.
    int m_mediaFd;
    int64_t m_areaStart;  // where the packet area begins
    int64_t m_position;   // the next packet's place in the packet area
    int64_t m_flushed;    // bytes of the packet area on disk
    std::vector<uint8_t> m_buffer;
    uint8_t m_streamId[32];
    uint8_t m_encoder;
    std::string m_out;
    std::string m_tmp;
    bool m_open;
    bool m_indexFailed;  // set by the index stream
    uint64_t m_packets;
    uint64_t m_bytes;
};

// The file name without directory and extension, at most 32 bytes: a recording
// or channel name.
std::string RecordingNameFrom(const std::string& path);
// The text cut to the 32 bytes of a name field.
std::string TruncateName(const std::string& text);

}  // namespace camreplay

#endif
