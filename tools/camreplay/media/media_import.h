// The copy behind `camreplay import`: chooses the streams of a file that
// libavformat reads, describes them as channels and copies their packets, with
// their times, into a recording.
#ifndef CAMREPLAY_MEDIA_IMPORT_H
#define CAMREPLAY_MEDIA_IMPORT_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media_motion.h"
#include "media_schedule.h"
#include "pstypes.h"

struct AVFormatContext;
struct AVBSFContext;
struct AVPacket;

namespace camreplay {

class COutputRecording;
class CProgress;

// "camreplay import: warning: ..." on stderr, or to the sink set here (the command's output).
void ImportWarning(const std::string& text);
void SetImportWarningSink(std::function<void(const std::string&)> sink);

struct SImportStream {
    int index = -1;        // stream index in the file
    bool video = false;
    unsigned channel = 0;  // 0-15 video, 16-31 audio
    uint8_t input = 0;
    int standard = 0;
    std::string codec;     // libavcodec's name
    std::string name;      // channel name
    std::string summary;   // "1280x720", "48000 Hz stereo"
    AVBSFContext* bsf = nullptr;         // to an Annex B byte stream
    std::vector<uint8_t> headers;        // put before key frames that lack them
    int64_t lastMs = 0;
    int64_t shiftMs = 0;   // added to the file's times after a break in its clock
    bool haveLast = false;
    uint64_t packets = 0;
    uint64_t skipped = 0;
    uint64_t moved = 0;
    uint64_t breaks = 0;
};

class CImporter {
public:
    CImporter();
    ~CImporter();

    // Opens the input; *error for a file that libavformat cannot read.
    bool Open(const std::string& input, std::string* error);
    // Chooses the streams. videoStandard/audioStandard: -1 for the table's. Warnings go to stderr.
    bool SelectStreams(int videoStandard, int audioStandard, std::string* error);
    // The file's creation time, when its metadata has a recordable one; *unusable the text of one
    // that is not (outside the years a recording holds).
    bool CreationTime(int64_t* utcMs, std::string* unusable = nullptr) const;
    // The input's length as its header gives it, in ms; -1 when unknown.
    int64_t DurationMs() const;
    // Fills the recording header and 32 channel descriptions; the names point into this object.
    void Describe(PSFILE_HEADER& header, PSFILE_CHANNEL* channels);

    // Motion flag per video packet: from a schedule, or from FindMotion's result when motion is not null.
    void SetMotion(const CMotionSchedule& schedule, const std::map<int, SStreamMotion>* motion);
    // Copies every packet of the chosen streams in file order.
    bool Copy(COutputRecording& out, int64_t startMs, CProgress* progress, std::string* error);

    const std::vector<SImportStream>& Streams() const { return m_streams; }
    std::vector<int> VideoStreamIndexes() const;
    // Time of the last packet written, from startMs.
    int64_t LastOffsetMs() const { return m_lastOffsetMs; }

private:
    CImporter(const CImporter&);
    CImporter& operator=(const CImporter&);
    bool SetupStream(SImportStream& s, std::string* error);
    bool HandlePacket(COutputRecording& out, AVPacket* pkt, int64_t startMs, std::string* error);
    bool WritePacket(COutputRecording& out, SImportStream& s, AVPacket* pkt, int64_t startMs, std::string* error);
    // A packet's duration in ms, from the packet or the stream's rate.
    int64_t FrameMs(const SImportStream& s, const AVPacket* pkt) const;
    // A packet's decoding time in the file's ms; the packet has a dts or a pts.
    int64_t RawTimeMs(const SImportStream& s, const AVPacket* pkt) const;
    bool Motion(const SImportStream& s, const AVPacket* pkt, int64_t offsetMs);

    AVFormatContext* m_fmt;
    std::string m_input;
    std::string m_recordingName;
    std::vector<SImportStream> m_streams;
    std::map<int, size_t> m_byIndex;
    CMotionSchedule m_schedule;
    const std::map<int, SStreamMotion>* m_motion;
    std::map<int, uint64_t> m_decodeOrder;  // video packets seen per stream, for packets without times
    bool m_haveBase;
    int64_t m_baseMs;
    int64_t m_lastOffsetMs;
    int m_reportedSkips;
};

}  // namespace camreplay

#endif
