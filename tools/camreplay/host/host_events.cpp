/*
 * Two sinks that move disk work off the posting thread, plus the text helpers they use. Each
 * OnEvent copies what it needs into a bounded queue, and the queue calls Write, which appends a
 * JSON line or the frame's bytes to its provider's stream. Open or Prepare must succeed before
 * events are written, since they start the queue. Close drains the queue, closes the files and
 * reports failed writes or dropped events. In both classes the mutex guards the file state that
 * Write and Close share.
 */
#include "host_events.h"
#include "hoststandin.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "standards.h"

namespace camreplay {

namespace {

const int AAC_STANDARD = 3;
const int OPUS_STANDARD = 6;

const char* KindName(unsigned long eventType)
{
    switch (eventType) {
    case 1: return "video";
    case 2: return "audio";
    case 4: return "alarm";
    case 64: return "log";
    case 256: return "document";
    default: return "other";
    }
}

std::string HashText(uint64_t hash)
{
    char text[17];
    snprintf(text, sizeof(text), "%016" PRIx64, hash);
    return text;
}

// Plain words pass unchanged; anything else goes inside single quotes. A quote within the text
// closes the string, adds an escaped quote and reopens it, so it's.pcm becomes 'it'\''s.pcm'.
std::string ShellQuote(const std::string& s)
{
    if (s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./+=:,") ==
        std::string::npos)
        return s;
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool EndsWith(const std::string& s, const char* suffix)
{
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

std::string EventJson(const camhost::Event& e, int64_t startNs)
{
    nlohmann::ordered_json j;
    // Nanoseconds since the log was opened, as fractional milliseconds: a difference of 1500000
    // gives 1.5.
    j["t_ms"] = static_cast<double>(e.arrivalNs - startNs) / 1e6;
    j["kind"] = KindName(e.eventType);
    j["type"] = e.eventType;
    j["data_type"] = e.dataType;
    j["provider"] = e.providerID;
    j["time_stamp"] = e.commonInfo.timeStamp;
    j["milliseconds"] = e.commonInfo.milliSeconds;
    j["image_type"] = e.commonInfo.imageType;
    j["image_flags"] = e.commonInfo.imageFlags;
    j["motion_length"] = e.commonInfo.motionLength;
    j["length"] = e.datalength;
    j["hash"] = HashText(e.payloadHash);
    if (e.eventType == EVENT_LOG)
        j["severity"] = e.commonInfo.severity;
    if (!e.IsFrame())
        j["text"] = e.Text();
    // Texts from outside need not be UTF-8; replace what is not rather than fail.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

CEventLog::CEventLog() : m_queue([this](camhost::Event& e) { Write(e); }, QUEUE_LIMIT) {}

// Closing here stops the queue before the members its callback uses are destroyed. A failure found
// at this point is lost, so callers who want the reason call Close themselves.
CEventLog::~CEventLog()
{
    Close(nullptr);
}

void CEventLog::OnEvent(const SHostEvent& e)
{
    if (!e.raw)
        return;
    // The event is valid only during the call, hence the copy. Its size is taken before the move
    // empties it, and counts against QUEUE_LIMIT.
    camhost::Event copy = *e.raw;
    const size_t bytes = sizeof(copy) + copy.payload.size();
    m_queue.Push(std::move(copy), bytes);
}

bool CEventLog::Open(const std::string& path, std::string* error)
{
    m_file = fopen(path.c_str(), "w");
    if (!m_file) {
        if (error)
            *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    // The start time is set before the queue starts, because Write reads it without taking the
    // lock.
    m_startNs = camhost::SteadyNowNs();
    m_queue.Start();
    return true;
}

void CEventLog::Write(const camhost::Event& e)
{
    // The line is built outside the lock, so the mutex is held only for the file. After the first
    // short write the later events are discarded, leaving no further lines after a torn one.
    std::string line = EventJson(e, m_startNs);
    line += '\n';
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_file || m_failed)
        return;
    if (fwrite(line.data(), 1, line.size(), m_file) != line.size())
        m_failed = true;
}

bool CEventLog::Close(std::string* error)
{
    // The queue is stopped before the mutex is taken: Write needs the same mutex to finish what is
    // still queued. A second call finds no file and returns true.
    m_queue.Stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_file)
        return true;
    bool ok = !m_failed;
    if (fclose(m_file) != 0)
        ok = false;
    m_file = nullptr;
    if (!ok && error)
        *error = "writing the events failed (disk full?)";
    // Dropped events make the result false even when each write succeeded, but a write failure
    // takes precedence in the message.
    const uint64_t dropped = m_queue.Refused();
    if (ok && dropped > 0 && error)
        *error = "the events file lacks " + std::to_string(dropped) + " events: the disk fell behind";
    return ok && dropped == 0;
}

std::string StreamExtension(bool audio, int standard)
{
    return StandardExtension(!audio, standard);
}

std::string CFrameSaver::Saved::Play() const
{
    // G.726 carries its code size nowhere: it is the bits of each sample, from bytes over time.
    int bits = 0;
    const int64_t ms = lastStampMs - firstStampMs;
    // The time stamps span one gap fewer than there are frames, hence frames - 1. For example, 101
    // frames of 80 bytes over 2000 ms at 8000 Hz give 160 samples a frame, and 80 * 8 / 160 is 4
    // bits. One frame, or stamps that do not advance, leave 0, which PlayCommand replaces with its
    // default.
    if (kind.audio && kind.standard == 2 && kind.sampleRate > 0 && frames > 1 && ms > 0) {
        const double perFrame = static_cast<double>(bytes) / static_cast<double>(frames);
        const double samples = static_cast<double>(ms) / 1000.0 * kind.sampleRate / static_cast<double>(frames - 1);
        bits = static_cast<int>(perFrame * 8 / samples + 0.5);
    }
    return PlayCommand(path, kind.sampleRate, bits);
}

std::string PlayCommand(const std::string& path, int sampleRate, int bitsPerSample)
{
    // Raw streams carry no header to probe; name the format.
    static const struct {
        const char* extension;
        const char* options;
        bool rate;
    } formats[] = {
        {".m2v", "-f mpegvideo", false}, {".m4v", "-f m4v", false},       {".h264", "-f h264", false},
        {".h265", "-f hevc", false},     {".mjpeg", "-f mjpeg", false},   {".ul", "-f mulaw", true},
        {".al", "-f alaw", true},        {".pcm", "-f s16le", true},      {".aac", "-f aac", false},
        {".g726", "-f g726", false},
    };
    // The format is chosen by the file's extension alone; an unlisted one, such as .bin or an Ogg
    // file, is left for ffplay to probe. A missing rate becomes 8000, and a G.726 code size
    // outside 2 to 5 becomes 4.
    for (const auto& f : formats) {
        if (!EndsWith(path, f.extension))
            continue;
        std::string cmd = std::string("ffplay ") + f.options;
        if (f.rate)
            cmd += " -ar " + std::to_string(sampleRate > 0 ? sampleRate : 8000) + " -ac 1";
        if (std::string(f.extension) == ".g726")
            cmd += " -code_size " + std::to_string(bitsPerSample >= 2 && bitsPerSample <= 5 ? bitsPerSample : 4) +
                   " -sample_rate " + std::to_string(sampleRate > 0 ? sampleRate : 8000);
        return cmd + " " + ShellQuote(path);
    }
    return "ffplay " + ShellQuote(path);
}

CFrameSaver::CFrameSaver(const std::string& dir, StandardLookup standardOf)
    : m_dir(dir), m_standardOf(std::move(standardOf)),
      m_queue([this](SQueued& q) { Write(q.event, q.bytes.data(), q.bytes.size()); }, QUEUE_LIMIT)
{
}

void CFrameSaver::OnEvent(const SHostEvent& e)
{
    if (e.kind != SHostEvent::FRAME)
        return;
    SQueued q;
    q.event = *e.raw;
    // The posted bytes are gone after the call, so the queue entry owns a copy. A null pointer is
    // stored as an empty payload.
    q.bytes.assign(e.data ? e.data : "", e.data ? e.length : 0);
    const size_t bytes = sizeof(q) + q.bytes.size() + q.event.payload.size();
    m_queue.Push(std::move(q), bytes);
}

CFrameSaver::~CFrameSaver()
{
    Close(nullptr);
}

bool CFrameSaver::Prepare(std::string* error)
{
    std::string ignored;
    if (!MakeDirectories(m_dir, error ? error : &ignored))
        return false;
    struct stat st;
    if (stat(m_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error)
            *error = m_dir + " is not a directory";
        return false;
    }
    m_queue.Start();
    return true;
}

// Opens a provider's file on its first frame and appends to it from then on. The kind found at
// that moment is final: a stream first seen before its standard is known stays a .bin file without
// framing, even if a report names the standard later.
void CFrameSaver::Write(const camhost::Event& e, const char* data, size_t length)
{
    if (!e.IsFrame())
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_streams.find(e.providerID);
    if (it == m_streams.end()) {
        // The lookup takes the board's lock; never hold both.
        lock.unlock();
        SStreamKind kind;
        bool known = m_standardOf && m_standardOf(e.providerID, &kind);
        if (!known)
            kind.audio = e.eventType == EVENT_AUDIO;
        char name[64];
        snprintf(name, sizeof(name), "dev-%03d-in-%02d", ProviderDevice(e.providerID), ProviderInputByte(e.providerID));
        std::string path = m_dir + "/" + name + (known ? StreamExtension(kind.audio, kind.standard) : ".bin");
        lock.lock();
        // The map was unguarded during the lookup, so it is searched again before a stream is
        // added.
        it = m_streams.find(e.providerID);
        if (it == m_streams.end()) {
            Stream s;
            s.saved.path = path;
            s.saved.kind = kind;
            s.saved.kindKnown = known;
            const bool opus = known && kind.audio && kind.standard == OPUS_STANDARD;
            s.adts = known && kind.audio && kind.standard == AAC_STANDARD;
            std::string error;
            if (opus) {
                s.ogg = std::make_shared<COggOpusWriter>();
                if (!s.ogg->Open(path, reinterpret_cast<const uint8_t*>(data), length, &error)) {
                    s.ogg.reset();
                    if (m_error.empty())
                        m_error = error;
                }
            } else {
                s.file = fopen(path.c_str(), "wb");
                if (!s.file && m_error.empty())
                    m_error = "cannot write " + path + ": " + strerror(errno);
            }
            // The stream is stored even when opening failed. Later frames then find it with no
            // file and return, instead of trying to open it again each time.
            it = m_streams.emplace(e.providerID, s).first;
        }
    }
    Stream& s = it->second;
    if ((!s.file && !s.ogg) || length == 0)
        return;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
    bool ok;
    if (s.ogg) {
        ok = s.ogg->Write(bytes, length);
    } else {
        // A payload that already starts with an ADTS header is left as it is.
        const bool framed = length >= 2 && bytes[0] == 0xFF && (bytes[1] & 0xF6) == 0xF0;
        const std::vector<uint8_t> header = s.adts && !framed
                                                ? AdtsHeader(s.saved.kind.sampleRate, AacChannels(bytes, length), length)
                                                : std::vector<uint8_t>();
        ok = (header.empty() || fwrite(header.data(), 1, header.size(), s.file) == header.size()) &&
             fwrite(data, 1, length, s.file) == length;
    }
    // One failed write ends this stream only. With both handles cleared, its later frames are
    // skipped, and its counters keep what was written before the failure.
    if (!ok) {
        if (m_error.empty())
            m_error = "writing " + s.saved.path + " failed (disk full?)";
        if (s.file)
            fclose(s.file);
        s.file = nullptr;
        s.ogg.reset();
        return;
    }
    // Widened before multiplying so that seconds since 1970 fit once in milliseconds: 10 s and 250
    // ms give 10250.
    const int64_t stampMs = int64_t(e.commonInfo.timeStamp) * 1000 + e.commonInfo.milliSeconds;
    if (s.saved.frames == 0)
        s.saved.firstStampMs = stampMs;
    s.saved.lastStampMs = stampMs;
    ++s.saved.frames;
    // Counts payload bytes without the added ADTS headers, so this can be smaller than the file.
    s.saved.bytes += length;
}

bool CFrameSaver::Close(std::string* error)
{
    // As in the events log, the queue must finish before the lock is taken, because Write locks
    // the same mutex.
    m_queue.Stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t dropped = m_queue.Refused();
    if (dropped > 0 && m_error.empty())
        m_error = "the saved streams lack " + std::to_string(dropped) + " frames: the disk fell behind";
    for (auto& kv : m_streams) {
        // The handle is closed before m_error is looked at, so each file is closed even after an
        // earlier error. Only the first error is kept.
        if (kv.second.file && fclose(kv.second.file) != 0 && m_error.empty())
            m_error = "writing " + kv.second.saved.path + " failed";
        if (kv.second.ogg && !kv.second.ogg->Close() && m_error.empty())
            m_error = "writing " + kv.second.saved.path + " failed";
        kv.second.file = nullptr;
        kv.second.ogg.reset();
    }
    if (!m_error.empty() && error)
        *error = m_error;
    return m_error.empty();
}

// The entries outlive Close, so the list can still be read afterwards. It includes streams whose
// file could not be opened.
std::vector<CFrameSaver::Saved> CFrameSaver::Files() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Saved> files;
    for (const auto& kv : m_streams)
        files.push_back(kv.second.saved);
    return files;
}

}  // namespace camreplay
