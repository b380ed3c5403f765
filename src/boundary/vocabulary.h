// The words of the boundary both sides use: event and data types, the plug-in's
// system identifier, and the provider identifier of a device input, made and split.
// The plug-in posts with these and the host stand-in and the tool read with them.
#ifndef CAMREPLAYER_VOCABULARY_H
#define CAMREPLAYER_VOCABULARY_H

// The plug-in's system identifier: provider of documents and log lines, and the
// base of every input's provider identifier.
const unsigned long SYSTEM_ID = 0x480000;

enum EventType : unsigned long {
    EVENT_VIDEO = 1,
    EVENT_AUDIO = 2,
    EVENT_ALARM = 4,
    EVENT_LOG = 64,
    EVENT_CONFIG = 256
};

inline bool IsFrameEvent(unsigned long eventType) { return eventType == EVENT_VIDEO || eventType == EVENT_AUDIO; }

enum DataType : unsigned long {
    DATA_FLAG = 0x1000000,
    DATA_LOG_TEXT = 0x1000002,
    DATA_XML = 0x1000010,
    DATA_VIDEO_STD0 = 0x1000008,
    DATA_VIDEO_STD4 = 0x1000020,
    DATA_VIDEO_STD5 = 0x1000040,
    DATA_AUDIO = 0x1000080
};

enum class MediaKind { VIDEO, AUDIO };

// Device and input numbers as types of their own, so that a swapped pair does not compile.
struct SDeviceNumber {
    constexpr explicit SDeviceNumber(int n) : value(n) {}
    int value;
};
struct SInputNumber {
    constexpr explicit SInputNumber(int n) : value(n) {}
    int value;
};

// The low byte of an audio input's provider identifier is its number plus this.
const unsigned long PROVIDER_AUDIO_OFFSET = 16;

// Provider identifier of a device input: the system identifier, the device number in
// bits 8-15, the input number in bits 0-7 (audio inputs offset by 16).
inline unsigned long InputProviderId(SDeviceNumber device, SInputNumber input, MediaKind kind)
{
    const unsigned long n = static_cast<unsigned long>(input.value) + (kind == MediaKind::AUDIO ? PROVIDER_AUDIO_OFFSET : 0);
    return SYSTEM_ID | ((static_cast<unsigned long>(device.value) << 8) & 0xFFFF) | (n & 0xFF);
}

// A provider identifier split into its parts. The low byte only suggests the kind
// (video inputs above 15 look like audio): where a frame's event type is known, it decides.
struct SProviderInput {
    int device = 0;
    MediaKind kind = MediaKind::VIDEO;
    int input = 0;
    bool IsAudio() const { return kind == MediaKind::AUDIO; }
};

inline int ProviderDevice(unsigned long provider) { return static_cast<int>((provider >> 8) & 0xFF); }
// The low byte as it stands: the video input, or the audio input plus 16.
inline int ProviderInputByte(unsigned long provider) { return static_cast<int>(provider & 0xFF); }

inline SProviderInput SplitProviderId(unsigned long provider)
{
    SProviderInput p;
    p.device = ProviderDevice(provider);
    const int low = ProviderInputByte(provider);
    p.kind = low >= static_cast<int>(PROVIDER_AUDIO_OFFSET) ? MediaKind::AUDIO : MediaKind::VIDEO;
    p.input = p.IsAudio() ? low - static_cast<int>(PROVIDER_AUDIO_OFFSET) : low;
    return p;
}

// The same, with the kind known from the frame's event type.
inline SProviderInput SplitProviderId(unsigned long provider, MediaKind kind)
{
    SProviderInput p;
    p.device = ProviderDevice(provider);
    p.kind = kind;
    const int low = ProviderInputByte(provider);
    p.input = kind == MediaKind::AUDIO ? low - static_cast<int>(PROVIDER_AUDIO_OFFSET) : low;
    return p;
}

inline MediaKind FrameKind(unsigned long eventType)
{
    return eventType == EVENT_AUDIO ? MediaKind::AUDIO : MediaKind::VIDEO;
}

#endif
