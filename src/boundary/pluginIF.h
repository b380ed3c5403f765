// Records that cross the boundary between the host and its device plug-ins.
// The host is built against the same layouts: they are a wire format, so every
// size and offset is pinned below.
#ifndef CAMREPLAYER_PLUGINIF_H
#define CAMREPLAYER_PLUGINIF_H

#include <cstddef>

extern "C" {

// The untyped pointers stand for an EVENTPARMSIN and an EVENTPARMSOUT; the Host casts them to
// these without a check. There is no context argument, so the receiver must find its own state.
typedef int (*PluginCallType)(void* pEventParmsIn, void* pEventParmsOut);

// Like every record here, it starts with length and version. The Host sets length to the record's
// sizeof and version to 1 before a call, in the output records as well.
typedef struct _LoadParmsIn {
    int length;
    int version;
    // Host::Load leaves this null.
    void* pDVRCore;
    // Usable from inside Load onwards, and from any thread: the Host registers itself before it
    // calls Load.
    PluginCallType pfnEventCallBack;
} LOADPARMSIN;

// The Host zeroes this record before the call, so whatever the plug-in does not set reads as 0 or
// false.
typedef struct _LoadParmsOut {
    int length;
    int version;
    unsigned long systemID;
    unsigned long videoServices;
    unsigned long audioServices;
    unsigned long alarmServices;
    unsigned long PTZServices;
    unsigned long serialServices;
    unsigned long watchdogServices;
    unsigned long logServices;
    unsigned long miscServices;
    unsigned long parsingServices;
    unsigned long unusedServices;
    // The Host does not act on this flag; its user can read it through LoadResult() and call
    // StartWorker.
    bool needWorkerThread;
    bool syncReadOK;
    bool asyncReadOK;
    bool syncWriteOK;
    bool asyncWriteOK;
    bool seekOK;
    int errorcode;
} LOADPARMSOUT;

typedef struct _UnloadParmsIn {
    int length;
    int version;
} UNLOADPARMSIN;

typedef struct _UnloadParmsOut {
    int length;
    int version;
    int errorcode;
} UNLOADPARMSOUT;

// Host::Open sends a null name with mode and options 0.
typedef struct _OpenParmsIn {
    int length;
    int version;
    const char* name;
    int mode;
    int options;
} OPENPARMSIN;

// Host::Open returns the errorcode and does not keep the descriptor.
typedef struct _OpenParmsOut {
    int length;
    int version;
    int descriptor;
    int errorcode;
} OPENPARMSOUT;

// Host::Close leaves the descriptor at 0.
typedef struct _CloseParmsIn {
    int length;
    int version;
    int descriptor;
} CLOSEPARMSIN;

typedef struct _CloseParmsOut {
    int length;
    int version;
    int errorcode;
} CLOSEPARMSOUT;

typedef struct _ReadParmsIn {
    int length;
    int version;
    int descriptor;
    bool async;
    int datalength;
    char* databuffer;
    unsigned long consumerID;
} READPARMSIN;

typedef struct _ReadParmsOut {
    int length;
    int version;
    int datalength;
    char* databuffer;
    int errorcode;
} READPARMSOUT;

// Embedded by value in the write and event records, so a change of size here changes theirs as
// well.
typedef struct _CommonInfo {
    int length;
    int version;
    // Both members share the same eight bytes, so setting one overwrites the other. Log() uses
    // severity.
    union {
        unsigned long severity;
        unsigned long imageOffset;
    };
    unsigned long timeStamp;
    unsigned short milliSeconds;
    unsigned char imageType;
    unsigned char imageFlags;
    unsigned long motionLength;
    unsigned char motionData[128];
} COMMONINFO;

// The fields from providerID to commonInfo follow the same order as in EVENTPARMSIN but lie 8
// bytes further on, so one record cannot be cast to the other.
typedef struct _WriteParmsIn {
    int length;
    int version;
    int descriptor;
    bool async;
    int datalength;
    char* databuffer;
    unsigned long providerID;
    unsigned long consumerID;
    unsigned long eventType;
    unsigned long dataType;
    COMMONINFO commonInfo;
} WRITEPARMSIN;

// Matches READPARMSOUT up to errorcode; incdataref takes the four bytes that are tail padding
// there, so both records are 32 bytes.
typedef struct _WriteParmsOut {
    int length;
    int version;
    int datalength;
    char* databuffer;
    int errorcode;
    int incdataref;
} WRITEPARMSOUT;

typedef struct _SeekParmsIn {
    int length;
    int version;
    int descriptor;
    unsigned long lowPos;
    unsigned long highPos;
} SEEKPARMSIN;

typedef struct _SeekParmsOut {
    int length;
    int version;
    int errorcode;
} SEEKPARMSOUT;

// The buffer needs to live only for the length of the callback: Log() posts one from its stack,
// and the Host copies the bytes it keeps.
typedef struct _EventParmsIn {
    int length;
    int version;
    int datalength;
    char* databuffer;
    unsigned long providerID;
    unsigned long consumerID;
    unsigned long eventType;
    unsigned long dataType;
    COMMONINFO commonInfo;
} EVENTPARMSIN;

// The Host accepts a null pointer for this record; otherwise it sets errorcode to 0.
typedef struct _EventParmsOut {
    int length;
    int version;
    int errorcode;
} EVENTPARMSOUT;

// Carries no thread handle, because the lent thread is the one that makes the IOCTL call.
typedef struct _IOCTLParmsIn_ProvideThread {
    int length;
    int version;
} IOCTLPARMSIN_PROVIDETHREAD;

// The length is what bounds the text: SendConfig does not count a terminating zero, so "abc" has
// datalength 3.
typedef struct _IOCTLParmsIn_UpdateConfig {
    int length;
    int version;
    int datalength;
    char* databuffer;
} IOCTLPARMSIN_UPDATECONFIG;

// An alias, so a change to the configuration record changes this one too.
typedef IOCTLPARMSIN_UPDATECONFIG IOCTLPARMSIN_IPC;

// Read type first: it tells which member of ts is filled.
typedef struct _IOCTLParmsIn {
    int length;
    int version;
    int type;
    union {
        IOCTLPARMSIN_PROVIDETHREAD ProvideThread;
        IOCTLPARMSIN_UPDATECONFIG UpdateConfig;
        IOCTLPARMSIN_IPC IPC;
    } ts;
} IOCTLPARMSIN;

// One header-only record serves all three members of the output union.
typedef struct _IOCTLParmsOut_Member {
    int length;
    int version;
} IOCTLPARMSOUT_PROVIDETHREAD;
typedef IOCTLPARMSOUT_PROVIDETHREAD IOCTLPARMSOUT_UPDATECONFIG;
typedef IOCTLPARMSOUT_PROVIDETHREAD IOCTLPARMSOUT_IPC;

typedef struct _IOCTLParmsOut {
    int length;
    int version;
    int type;
    int errorcode;
    // Host::Ioctl passes this on only when its caller gives a pointer for it.
    int incdataref;
    union {
        IOCTLPARMSOUT_PROVIDETHREAD ProvideThread;
        IOCTLPARMSOUT_UPDATECONFIG UpdateConfig;
        IOCTLPARMSOUT_IPC IPC;
    } ts;
} IOCTLPARMSOUT;

// The eight entry points the host calls.
int Load(LOADPARMSIN* pParmsIn, LOADPARMSOUT* pParmsOut);
// The Host closes the library right after this returns, so no plug-in thread may still be running
// its code by then.
int Unload(UNLOADPARMSIN* pParmsIn, UNLOADPARMSOUT* pParmsOut);
int Open(OPENPARMSIN* pParmsIn, OPENPARMSOUT* pParmsOut);
// Must lead the lent thread to return from IOCTL, since the Host joins that thread next and waits
// without a time limit.
int Close(CLOSEPARMSIN* pParmsIn, CLOSEPARMSOUT* pParmsOut);
// Has to be exported even if unused, because the Host refuses a library that lacks any of the
// eight names. The C linkage keeps those names unmangled for dlsym.
int Read(READPARMSIN* pParmsIn, READPARMSOUT* pParmsOut);
int Write(WRITEPARMSIN* pParmsIn, WRITEPARMSOUT* pParmsOut);
int Seek(SEEKPARMSIN* pParmsIn, SEEKPARMSOUT* pParmsOut);
// Can be entered by two threads at once: the lent thread stays inside its type 1 call while
// another sends a configuration with type 2.
int IOCTL(IOCTLPARMSIN* pParmsIn, IOCTLPARMSOUT* pParmsOut);

}  // extern "C"

// Request kinds of IOCTL.
enum { IOCTL_PROVIDE_THREAD = 1, IOCTL_UPDATE_CONFIG = 2 };

// Checks at compile time only. The # operator puts the record and field names into the message, so
// a failed check names the member that moved.
#define CAMREPLAYER_CHECK_FIELD(rec, field, off) \
    static_assert(offsetof(rec, field) == (off), #rec "." #field " offset")

// Two 4-byte ints and two 8-byte pointers. The figures in these checks need 8-byte pointers and
// 8-byte unsigned long, so a target with other sizes fails to build.
static_assert(sizeof(LOADPARMSIN) == 24, "LOADPARMSIN size");
CAMREPLAYER_CHECK_FIELD(LOADPARMSIN, pDVRCore, 8);
CAMREPLAYER_CHECK_FIELD(LOADPARMSIN, pfnEventCallBack, 16);

// The six bools fill bytes 96 to 101, two padding bytes follow, and errorcode ends at 108, which
// rounds up to 112 for 8-byte alignment.
static_assert(sizeof(LOADPARMSOUT) == 112, "LOADPARMSOUT size");
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, systemID, 8);
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, videoServices, 16);
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, audioServices, 24);
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, alarmServices, 32);
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, PTZServices, 40);
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, serialServices, 48);
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, watchdogServices, 56);
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, logServices, 64);
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, miscServices, 72);
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, parsingServices, 80);
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, unusedServices, 88);
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, needWorkerThread, 96);
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, syncReadOK, 97);
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, asyncReadOK, 98);
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, syncWriteOK, 99);
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, asyncWriteOK, 100);
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, seekOK, 101);
CAMREPLAYER_CHECK_FIELD(LOADPARMSOUT, errorcode, 104);

static_assert(sizeof(UNLOADPARMSIN) == 8, "UNLOADPARMSIN size");
static_assert(sizeof(UNLOADPARMSOUT) == 12, "UNLOADPARMSOUT size");
CAMREPLAYER_CHECK_FIELD(UNLOADPARMSOUT, errorcode, 8);

static_assert(sizeof(OPENPARMSIN) == 24, "OPENPARMSIN size");
CAMREPLAYER_CHECK_FIELD(OPENPARMSIN, name, 8);
CAMREPLAYER_CHECK_FIELD(OPENPARMSIN, mode, 16);
CAMREPLAYER_CHECK_FIELD(OPENPARMSIN, options, 20);
static_assert(sizeof(OPENPARMSOUT) == 16, "OPENPARMSOUT size");
CAMREPLAYER_CHECK_FIELD(OPENPARMSOUT, descriptor, 8);
CAMREPLAYER_CHECK_FIELD(OPENPARMSOUT, errorcode, 12);

static_assert(sizeof(CLOSEPARMSIN) == 12, "CLOSEPARMSIN size");
CAMREPLAYER_CHECK_FIELD(CLOSEPARMSIN, descriptor, 8);
static_assert(sizeof(CLOSEPARMSOUT) == 12, "CLOSEPARMSOUT size");
CAMREPLAYER_CHECK_FIELD(CLOSEPARMSOUT, errorcode, 8);

// Three padding bytes follow async and four follow datalength, which puts the pointer at 24.
static_assert(sizeof(READPARMSIN) == 40, "READPARMSIN size");
CAMREPLAYER_CHECK_FIELD(READPARMSIN, descriptor, 8);
CAMREPLAYER_CHECK_FIELD(READPARMSIN, async, 12);
CAMREPLAYER_CHECK_FIELD(READPARMSIN, datalength, 16);
CAMREPLAYER_CHECK_FIELD(READPARMSIN, databuffer, 24);
CAMREPLAYER_CHECK_FIELD(READPARMSIN, consumerID, 32);
static_assert(sizeof(READPARMSOUT) == 32, "READPARMSOUT size");
CAMREPLAYER_CHECK_FIELD(READPARMSOUT, datalength, 8);
CAMREPLAYER_CHECK_FIELD(READPARMSOUT, databuffer, 16);
CAMREPLAYER_CHECK_FIELD(READPARMSOUT, errorcode, 24);

// imageFlags ends at 28 and four padding bytes bring motionLength to 32; the array then runs from
// 40 to 168.
static_assert(sizeof(COMMONINFO) == 168, "COMMONINFO size");
CAMREPLAYER_CHECK_FIELD(COMMONINFO, severity, 8);
CAMREPLAYER_CHECK_FIELD(COMMONINFO, imageOffset, 8);
CAMREPLAYER_CHECK_FIELD(COMMONINFO, timeStamp, 16);
CAMREPLAYER_CHECK_FIELD(COMMONINFO, milliSeconds, 24);
CAMREPLAYER_CHECK_FIELD(COMMONINFO, imageType, 26);
CAMREPLAYER_CHECK_FIELD(COMMONINFO, imageFlags, 27);
CAMREPLAYER_CHECK_FIELD(COMMONINFO, motionLength, 32);
CAMREPLAYER_CHECK_FIELD(COMMONINFO, motionData, 40);

// commonInfo starts at 64, and 64 + 168 = 232.
static_assert(sizeof(WRITEPARMSIN) == 232, "WRITEPARMSIN size");
CAMREPLAYER_CHECK_FIELD(WRITEPARMSIN, descriptor, 8);
CAMREPLAYER_CHECK_FIELD(WRITEPARMSIN, async, 12);
CAMREPLAYER_CHECK_FIELD(WRITEPARMSIN, datalength, 16);
CAMREPLAYER_CHECK_FIELD(WRITEPARMSIN, databuffer, 24);
CAMREPLAYER_CHECK_FIELD(WRITEPARMSIN, providerID, 32);
CAMREPLAYER_CHECK_FIELD(WRITEPARMSIN, consumerID, 40);
CAMREPLAYER_CHECK_FIELD(WRITEPARMSIN, eventType, 48);
CAMREPLAYER_CHECK_FIELD(WRITEPARMSIN, dataType, 56);
CAMREPLAYER_CHECK_FIELD(WRITEPARMSIN, commonInfo, 64);
static_assert(sizeof(WRITEPARMSOUT) == 32, "WRITEPARMSOUT size");
CAMREPLAYER_CHECK_FIELD(WRITEPARMSOUT, datalength, 8);
CAMREPLAYER_CHECK_FIELD(WRITEPARMSOUT, databuffer, 16);
CAMREPLAYER_CHECK_FIELD(WRITEPARMSOUT, errorcode, 24);
CAMREPLAYER_CHECK_FIELD(WRITEPARMSOUT, incdataref, 28);

static_assert(sizeof(SEEKPARMSIN) == 32, "SEEKPARMSIN size");
CAMREPLAYER_CHECK_FIELD(SEEKPARMSIN, descriptor, 8);
CAMREPLAYER_CHECK_FIELD(SEEKPARMSIN, lowPos, 16);
CAMREPLAYER_CHECK_FIELD(SEEKPARMSIN, highPos, 24);
static_assert(sizeof(SEEKPARMSOUT) == 12, "SEEKPARMSOUT size");
CAMREPLAYER_CHECK_FIELD(SEEKPARMSOUT, errorcode, 8);

// commonInfo starts at 56, and 56 + 168 = 224.
static_assert(sizeof(EVENTPARMSIN) == 224, "EVENTPARMSIN size");
CAMREPLAYER_CHECK_FIELD(EVENTPARMSIN, datalength, 8);
CAMREPLAYER_CHECK_FIELD(EVENTPARMSIN, databuffer, 16);
CAMREPLAYER_CHECK_FIELD(EVENTPARMSIN, providerID, 24);
CAMREPLAYER_CHECK_FIELD(EVENTPARMSIN, consumerID, 32);
CAMREPLAYER_CHECK_FIELD(EVENTPARMSIN, eventType, 40);
CAMREPLAYER_CHECK_FIELD(EVENTPARMSIN, dataType, 48);
CAMREPLAYER_CHECK_FIELD(EVENTPARMSIN, commonInfo, 56);
static_assert(sizeof(EVENTPARMSOUT) == 12, "EVENTPARMSOUT size");
CAMREPLAYER_CHECK_FIELD(EVENTPARMSOUT, errorcode, 8);

static_assert(sizeof(IOCTLPARMSIN_PROVIDETHREAD) == 8, "IOCTLPARMSIN_PROVIDETHREAD size");
static_assert(sizeof(IOCTLPARMSIN_UPDATECONFIG) == 24, "IOCTLPARMSIN_UPDATECONFIG size");
CAMREPLAYER_CHECK_FIELD(IOCTLPARMSIN_UPDATECONFIG, datalength, 8);
CAMREPLAYER_CHECK_FIELD(IOCTLPARMSIN_UPDATECONFIG, databuffer, 16);
// The pointer inside UpdateConfig aligns the union to 8, so ts starts at 16 and not at 12, and 16
// + 24 = 40.
static_assert(sizeof(IOCTLPARMSIN) == 40, "IOCTLPARMSIN size");
CAMREPLAYER_CHECK_FIELD(IOCTLPARMSIN, type, 8);
CAMREPLAYER_CHECK_FIELD(IOCTLPARMSIN, ts, 16);
// Counted from the start of the outer record: ts at 16 plus datalength at 8 within it.
CAMREPLAYER_CHECK_FIELD(IOCTLPARMSIN, ts.UpdateConfig.datalength, 24);
CAMREPLAYER_CHECK_FIELD(IOCTLPARMSIN, ts.UpdateConfig.databuffer, 32);
// This union holds only ints, so it follows incdataref at 20 without padding, and 20 + 8 = 28.
// Adding a pointer or a long to a member would move it.
static_assert(sizeof(IOCTLPARMSOUT) == 28, "IOCTLPARMSOUT size");
CAMREPLAYER_CHECK_FIELD(IOCTLPARMSOUT, type, 8);
CAMREPLAYER_CHECK_FIELD(IOCTLPARMSOUT, errorcode, 12);
CAMREPLAYER_CHECK_FIELD(IOCTLPARMSOUT, incdataref, 16);
CAMREPLAYER_CHECK_FIELD(IOCTLPARMSOUT, ts, 20);

#endif
