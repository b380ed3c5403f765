// Where `camreplay host` keeps what the plug-in posted: every event as a JSON
// line (--events), and each input's payloads as an elementary stream (--save-frames).
#ifndef CAMREPLAY_HOST_EVENTS_H
#define CAMREPLAY_HOST_EVENTS_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_dirs.h"
#include "host_event.h"
#include "host_write_queue.h"
#include "hoststandin.h"
#include "media_audio_file.h"

namespace camreplay {

// One JSON object per event: kind and codes, time stamp, image fields, payload
// length and hash; documents and log lines with their text.
std::string EventJson(const camhost::Event& e, int64_t startNs);

// The events file: each event is queued on the posting thread and written by the
// queue's own thread.
class CEventLog : public IEventSink {
public:
    CEventLog();
    ~CEventLog();
    // Creates the file and starts the writing thread.
    bool Open(const std::string& path, std::string* error);
    void OnEvent(const SHostEvent& e) override;
    // Writes what is queued; false when a write failed (disk full, say) or events had
    // to be dropped, the reason in error.
    bool Close(std::string* error);

    // Most bytes of events waiting for the disk; beyond it events are dropped, and counted.
    static const size_t QUEUE_LIMIT = 64u << 20;

private:
    void Write(const camhost::Event& e);

    std::mutex m_mutex;
    FILE* m_file = nullptr;
    int64_t m_startNs = 0;
    bool m_failed = false;
    CWriteQueue<camhost::Event> m_queue;
};

// What kind of stream an input carries, as its report describes it.
struct SStreamKind {
    bool audio = false;
    int standard = 0;
    int sampleRate = 0;
};

// The file extension for an input's stream standard (".bin" when unknown).
std::string StreamExtension(bool audio, int standard);
// How to play a saved stream with ffplay, for people. bitsPerSample: G.726's code size.
std::string PlayCommand(const std::string& path, int sampleRate = 0, int bitsPerSample = 0);

// Each input's frames appended to a file of its own; frames are queued on the posting
// thread and written by the queue's own thread.
class CFrameSaver : public IEventSink {
public:
    struct Saved {
        std::string path;
        SStreamKind kind;
        bool kindKnown = false;
        uint64_t frames = 0;
        uint64_t bytes = 0;
        int64_t firstStampMs = 0, lastStampMs = 0;
        // How to play the file, for people.
        std::string Play() const;
    };
    // standardOf tells an input's standard once a report named it.
    typedef std::function<bool(unsigned long provider, SStreamKind* kind)> StandardLookup;

    CFrameSaver(const std::string& dir, StandardLookup standardOf);
    ~CFrameSaver();
    // Creates the directory and starts the writing thread; false with the reason when it cannot.
    bool Prepare(std::string* error);
    void OnEvent(const SHostEvent& e) override;
    // Writes what is queued and closes the files; false when a write failed or frames had to be dropped.
    bool Close(std::string* error);
    std::vector<Saved> Files() const;

    // Most bytes of frames waiting for the disk; beyond it frames are dropped, and counted.
    static const size_t QUEUE_LIMIT = 256u << 20;

private:
    struct SQueued {
        camhost::Event event;
        std::string bytes;
    };
    void Write(const camhost::Event& e, const char* data, size_t length);

    struct Stream {
        Saved saved;
        FILE* file = nullptr;
        bool adts = false;                   // AAC access units get ADTS headers
        std::shared_ptr<COggOpusWriter> ogg;  // Opus packets go into an Ogg file
    };
    std::string m_dir;
    StandardLookup m_standardOf;
    mutable std::mutex m_mutex;
    std::map<unsigned long, Stream> m_streams;
    std::string m_error;
    CWriteQueue<SQueued> m_queue;
};

}  // namespace camreplay

#endif
