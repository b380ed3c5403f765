/*
 * Writes one device's frames to a recording and its alarms to a text file. The recording is
 * created by the first Frame from the inputs last given to Describe, so a later Describe changes
 * nothing in it. OnAlarm remembers each video input's motion state and Frame puts it into the
 * packets that follow, so both must be called in the order the events were posted. A failed create
 * or write ends the recording for good, while the alarms go on separately.
 */
#include "host_record_device.h"

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "pserror.h"
#include "media_time.h"
#include "psformat.h"

namespace camreplay {

namespace {

// Flag bits 5 and 6 are carried as posted; bit 7 comes from the motion alarms.
const uint8_t CARRIED_FLAGS = 0x60;

// Rounds up to whole blocks of 16 pixels and stops at what a byte holds: 720 gives 45, 1080 gives
// 68, and 4096 would be 256 but gives 255.
uint8_t Macroblocks(int pixels)
{
    if (pixels <= 0)
        return 0;
    const int mb = (pixels + 15) / 16;
    return static_cast<uint8_t>(mb > 255 ? 255 : mb);
}

}  // namespace

std::string DeviceFileStem(int device)
{
    // Three digits are a minimum, so 7 gives dev-007 and 1234 gives dev-1234. The longest int,
    // with its sign, has 11 characters, which with the prefix and the final zero just fills the 16
    // bytes.
    char stem[16];
    snprintf(stem, sizeof(stem), "dev-%03d", device);
    return stem;
}

CDeviceRecording::CDeviceRecording(int device, const std::string& dir, long preallocation)
    : m_device(device),
      m_path(dir + "/" + DeviceFileStem(device) + ".ps"),
      m_alarmsPath(dir + "/" + DeviceFileStem(device) + ".alarms.jsonl"),
      m_preallocation(preallocation)
{
}

CDeviceRecording::~CDeviceRecording()
{
    std::string ignored;
    Close(&ignored);
}

void CDeviceRecording::Describe(const std::vector<SReportedInput>& inputs)
{
    m_inputs = inputs;
}

bool CDeviceRecording::Create(std::string* error)
{
    PSFILE_HEADER hdr;
    memset(&hdr, 0, sizeof(hdr));
    std::string name = DeviceFileStem(m_device);
    hdr.name = &name[0];
    PSFILE_CHANNEL info[PSFILE_CHANNELS];
    memset(info, 0, sizeof(info));
    // The names must live until the open has copied them into the map.
    std::vector<std::string> names(PSFILE_CHANNELS);
    // Channels that no report describes still get their stream id and input number; the remainder
    // turns audio channel 16 + k back into input k.
    for (unsigned c = 0; c < PSFILE_CHANNELS; ++c) {
        info[c].stream_id = psformat::StreamIdOfChannel(c);
        info[c].input = static_cast<uint8_t>(c % PSFILE_VIDEO_CHANNELS);
    }
    for (const SReportedInput& r : m_inputs) {
        // An input outside the range would index past the channel table or land on another kind's
        // channel.
        if (r.input < 0 || r.input >= static_cast<int>(PSFILE_VIDEO_CHANNELS))
            continue;
        const unsigned c = r.audio ? AudioChannel(static_cast<unsigned>(r.input)) : static_cast<unsigned>(r.input);
        PSFILE_CHANNEL& ch = info[c];
        const int base = StreamTypeBase(!r.audio);
        // The sum has to fit the one-byte stream type; an unknown or too large standard leaves the
        // base type.
        const int standard = r.hasStandard && r.standard >= 0 && base + r.standard <= 255 ? r.standard : 0;
        ch.stream_type = static_cast<uint8_t>(base + standard);
        if (r.audio) {
            // A rate that does not fit 16 bits is stored as 0 rather than cut: 96000 would
            // otherwise turn into 30464.
            ch.samplerate = static_cast<uint16_t>(r.sampleRate > 0 && r.sampleRate <= 0xFFFF ? r.sampleRate : 0);
            // A rate with bit 3 set cannot be stored: the bit says stereo.
            ch.samplerate &= static_cast<uint16_t>(~0x08);
            ch.buffersize = static_cast<uint16_t>(r.bufferSamples > 0 && r.bufferSamples <= 0xFFFF ? r.bufferSamples : 0);
        } else {
            ch.mb_width = Macroblocks(r.width);
            ch.mb_height = Macroblocks(r.height);
        }
        // The vector has its full size from the start, so its strings do not move and the pointer
        // stays valid until the open.
        names[c] = r.name;
        ch.name = &names[c][0];
    }
    const long rc = m_file.Open(m_path.c_str(), hdr, PSFILE_CHANNELS, info, m_preallocation);
    if (rc != PSFILE_OK) {
        *error = "cannot create " + m_path + ": " + PsErrorText(rc) + " (code " + std::to_string(rc) + ")";
        return false;
    }
    m_open = true;
    return true;
}

bool CDeviceRecording::Frame(bool audio, int input, unsigned long timeStamp, unsigned milliSeconds,
                            uint8_t imageType, uint8_t imageFlags, const std::string& payload, std::string* error)
{
    // One return serves two cases. A failed recording answers false again, without a reason, since
    // the first failure gave it; an input out of range is passed over and answers true.
    if (m_failed || input < 0 || input >= static_cast<int>(PSFILE_VIDEO_CHANNELS))
        return !m_failed;
    // The file is created before the frame is checked, so a device whose frames are all refused
    // still has a recording.
    if (!m_open && !Create(error)) {
        m_failed = true;
        return false;
    }
    // Widened before the multiplication, which would overflow where unsigned long has 32 bits.
    const int64_t utcMs = static_cast<int64_t>(timeStamp) * 1000 + milliSeconds;
    PSFILE_PACKET p;
    memset(&p, 0, sizeof(p));
    p.channel = static_cast<uint16_t>(audio ? AudioChannel(static_cast<unsigned>(input)) : static_cast<unsigned>(input));
    p.input = static_cast<uint8_t>(input);
    if (!audio) {
        p.type = imageType & 3;
        // Posted flags of 0xE0 are masked to 0x60 before the motion flag is added. Audio packets
        // keep type and flags at zero.
        p.flags = static_cast<uint8_t>((imageFlags & CARRIED_FLAGS) | MotionFlag(m_motion[input]));
    }
    SetPacketTime(p, utcMs);
    p.packet = const_cast<char*>(payload.data());
    p.packet_len = static_cast<uint32_t>(payload.size());
    if (!IsRecordableTime(utcMs) || payload.size() > psformat::MAX_PACKET_LENGTH) {
        ++m_refused;
        return true;
    }
    const long rc = m_file.Write(p);
    // The writer's objection to one packet counts as a refusal and the recording goes on; another
    // error code ends it.
    if (rc == PSFILE_EINVAL) {
        ++m_refused;
        return true;
    }
    if (rc != PSFILE_OK) {
        *error = "cannot write " + m_path + ": " + PsErrorText(rc) + " (code " + std::to_string(rc) + ")";
        m_failed = true;
        return false;
    }
    ++m_packets;
    m_bytes += payload.size();
    return true;
}

bool CDeviceRecording::OnAlarm(const SAlarm& alarm, std::string* error)
{
    // Kept before the file is touched, so the packets' motion flag follows the alarms even when
    // their file cannot be written.
    if (alarm.kind == SAlarm::MOTION && alarm.input >= 0 && alarm.input < static_cast<int>(PSFILE_VIDEO_CHANNELS))
        m_motion[alarm.input] = alarm.on;
    if (!m_alarms && !m_alarmsCreated) {
        m_alarms = fopen(m_alarmsPath.c_str(), "w");
        // Set whether or not the open worked, so it is tried once. After a failure later alarms
        // return true and the error is not repeated.
        m_alarmsCreated = true;
        if (!m_alarms) {
            *error = "cannot create " + m_alarmsPath + ": " + strerror(errno);
            return false;
        }
    }
    if (!m_alarms)
        return true;
    // This json type sorts its keys, so a line reads alarm, input, on, time.
    const nlohmann::json line = {
        {"time", IsoTime(static_cast<int64_t>(alarm.time) * 1000 + alarm.milliseconds)},
        {"alarm", alarm.kind == SAlarm::MOTION ? "motion" : "connection"},
        {"input", alarm.input},
        {"on", alarm.on}};
    const std::string text = line.dump() + "\n";
    // Flushed line by line, so that a killed host leaves every alarm it saw.
    if (fwrite(text.data(), 1, text.size(), m_alarms) != text.size() || fflush(m_alarms) != 0) {
        *error = "cannot write " + m_alarmsPath + ": " + strerror(errno);
        // Closed after the message is built, because fclose may change errno.
        fclose(m_alarms);
        m_alarms = nullptr;
        return false;
    }
    return true;
}

// Both files are closed even if the first fails, and error then holds the later reason. Clearing
// m_open and m_alarms makes a second call harmless.
bool CDeviceRecording::Close(std::string* error)
{
    bool ok = true;
    if (m_open) {
        const long rc = m_file.Close();
        m_open = false;
        if (rc != PSFILE_OK) {
            *error = "cannot finish " + m_path + ": " + strerror(errno) + " (code " + std::to_string(rc) + ")";
            ok = false;
        }
    }
    if (m_alarms) {
        if (fclose(m_alarms) != 0) {
            *error = "cannot write " + m_alarmsPath + ": " + strerror(errno);
            ok = false;
        }
        m_alarms = nullptr;
    }
    return ok;
}

}  // namespace camreplay
