// The messages between a capture client in a program and the recording server, as both sides
// agree on them. Every record has a fixed layout that does not depend on the architecture: a
// 32-bit client talks to the 64-bit server through these same bytes, so every field is of fixed
// width, every 8-byte field lies at an 8-aligned offset (i386 would align a plain int64_t or
// double to 4 inside a struct; alignas(8) pins them), and the offsets are checked below.
//
// Transport: a SOCK_SEQPACKET Unix socket, one record per packet. The first packet each way is
// the handshake (Hello, then Welcome). A packet whose size, magic, version or type is wrong ends
// the connection. The frame pool is a sealed memfd passed with Start as SCM_RIGHTS.
//
// One connection carries one recording:
//   client: Hello            server: Welcome
//   client: Start + pool fd  server: Started (ok, the file's path; or the ERROR line)
//   client: Frame ...        server: SlotFree ... (and Ended, should the recording fail)
//   client: Stop, then closes; a hangup without Stop is a stop as well.
//
// A program's control link, open while the program lives (VORNA_SERVER set):
//   program: Register (again for each further window it draws)
//   program: Surface ... (a Wayland program: its surface's size, as it changes)
//   program: Keymap, Key ... (a Wayland program: its keyboard's events)
//   server: Press ... (start or stop as the hotkey would, recording the window named)
//   server: Sign ... (what the program's mark shows: recording, stopped, a clip saved, a failure,
//           a chapter mark put)
//
// A command from `vorna status | toggle | save | mark | stream`, one request per connection:
//   vorna: Command           server: Answer ... until one with last set
// This header is plain C++ that needs no C++ runtime: the parts in the program include it. Its
// three functions below are in vorna_common (common/wire.cpp).
#ifndef VORNA_WIRE_H
#define VORNA_WIRE_H

#include <stddef.h>
#include <stdint.h>

namespace wire {

constexpr uint32_t kMagic = 0x414e5256u;  // "VRNA" in memory on a little-endian machine
constexpr uint16_t kVersion = 7;

// The server's executable, next to libmivo.so.0.
constexpr char kServerProgram[] = "vorna-recorder";

constexpr uint32_t kProgramNameSize = 64;
constexpr uint32_t kOutputSize = 1024;
constexpr uint32_t kTextSize = 4096;
constexpr uint32_t kSourceNameSize = 256;
// AUDIO's list of tracks, as text (common/audio_list.h), and how many tracks it keeps.
constexpr uint32_t kAudioListSize = 1024;
constexpr uint32_t kMaxSoundTracks = 8;
// The PulseAudio client property `vorna run` gives the program through libpulse's PULSE_PROP:
// its streams carry it where their process ids are a sandbox's own. Its value is the pid of
// `vorna run`, which became the program.
constexpr char kSoundIdProperty[] = "application.vorna.id";
// At most this many frame slots in a pool.
constexpr uint32_t kMaxSlots = 16;

enum class Type : uint16_t {
    Hello = 1,     // client -> server
    Welcome = 2,   // server -> client
    Start = 3,     // client -> server, with the pool's descriptor
    Started = 4,   // server -> client
    Frame = 5,     // client -> server: a slot holds a frame
    SlotFree = 6,  // server -> client: the slot may be written again
    Stop = 7,      // client -> server
    Ended = 8,     // server -> client: the recording failed and takes no more frames
    Register = 9,  // program -> server: the control link's first message, and on a new window
    Press = 10,    // server -> program: act as on a press of the hotkey
    Command = 11,  // vorna -> server
    Answer = 12,   // server -> vorna
    Sign = 13,     // server -> program, on the control link
    Keymap = 14,   // program -> server on a control link, with the keymap's descriptor: Wayland keys
    Key = 15,      // program -> server on a control link: one event of a Wayland keyboard
    Surface = 16,  // program -> server on a control link: the size of the Wayland surface it draws
};

// What a Sign tells the program, for the mark it draws into its own picture.
enum class SignKind : uint32_t {
    Recording = 1,  // a recording of this process has started
    Stopped = 2,    // it has ended
    Saved = 3,      // a clip of the replay buffer was written
    Failed = 4,     // a save failed, or a recording could not start or ended on an error
    Marked = 5,     // a chapter mark went into the recording or the replay buffer (MARK_HOTKEY, `vorna mark`)
};

enum class Verb : uint32_t {
    List = 1,  // `vorna status`; X11 makes Status a macro
    Toggle = 2,
    Save = 3,
    Mark = 4,       // a chapter mark in the recording and the replay buffer, titled `label`
    StreamOn = 5,   // `vorna stream on`: the recording or buffer goes live to STREAM as well
    StreamOff = 6,  // `vorna stream off`
};

enum class PixelFormat : uint32_t {
    Bgra8 = 1,    // 4 bytes a pixel, B G R A in memory
    Rgba8 = 2,    // 4 bytes a pixel, R G B A in memory
    Rgb10A2 = 3,  // a little-endian 32-bit word a pixel: R in bits 0-9, G 10-19, B 20-29, A 30-31
    Bgr10A2 = 4,  // the same with B in bits 0-9 and R in 20-29
    Rgba16f = 5,  // 8 bytes a pixel: R G B A, each an IEEE half float
};
constexpr uint32_t kMaxPixelBytes = 8;

inline uint32_t pixelBytes(PixelFormat format) {
    return format == PixelFormat::Rgba16f ? 8 : 4;
}

// What a frame's pixel values mean: the colour space the program presents in (Vulkan's
// VkColorSpaceKHR, by our own numbers). GL frames and anything unknown are Srgb.
enum class ColorSpace : uint32_t {
    Srgb = 0,                // sRGB primaries and transfer, 0-1
    ExtendedSrgbLinear = 1,  // scRGB: BT.709 primaries, linear light, 1.0 the SDR white, may exceed 0-1
    ExtendedSrgb = 2,        // BT.709 primaries, the sRGB curve extended past 0-1
    Bt709Linear = 3,         // BT.709 primaries, linear light
    Bt2020Linear = 4,        // BT.2020 primaries, linear light, 1.0 the SDR white
    Hdr10 = 5,               // BT.2020 primaries, SMPTE ST 2084 (PQ)
    Hlg = 6,                 // BT.2020 primaries, hybrid log-gamma
    DisplayP3 = 7,           // Display P3 primaries, the sRGB curve
    DisplayP3Linear = 8,     // Display P3 primaries, linear light
};
constexpr uint32_t kMaxColorSpace = uint32_t(ColorSpace::DisplayP3Linear);

// Where a replay buffer keeps its packets (REPLAY_STORAGE).
enum class ReplayStorage : uint32_t {
    Memory = 0,
    Disk = 1,  // a file under the user's cache folder; only the index in memory
};

// QUALITY by name; a number 0 to kMaxCrf is a CRF as it stands. Each backend maps a level to its
// own rate factor and speed.
enum class Quality : uint32_t {
    Low = 100,
    Medium = 101,
    High = 102,
    VeryHigh = 103,
};
constexpr uint32_t kMaxCrf = 51;

// CODEC: the video's codec, each a backend of the server's.
enum class Codec : uint32_t {
    H264 = 0,
    Hevc = 1,
    Av1 = 2,
};
// FRAME_RATE_MODE: the frames' times as they were taken, or every frame 1/fps after the last.
enum class FrameRateMode : uint32_t {
    Variable = 0,
    Constant = 1,
};
constexpr uint32_t kMaxBitrate = 1000000;      // kbit/s
constexpr uint32_t kMaxKeyframeInterval = 60;  // seconds

enum class Orientation : uint32_t {
    BottomUp = 1,  // the first row in memory is the picture's bottom row (OpenGL)
    TopDown = 2,   // the first row in memory is the picture's top row
};

struct Header {
    uint32_t magic;
    uint16_t version;
    uint16_t type;
    uint32_t size;  // of the whole record, header included
    uint32_t reserved;
};

struct Hello {
    Header header;
    uint32_t pid;                    // as the client sees itself; the server trusts SO_PEERCRED
    uint32_t pointerBits;            // 32 or 64: the client's architecture, for the log
    char program[kProgramNameSize];  // the program's short name, NUL-terminated
};

struct Welcome {
    Header header;
    uint32_t serverPid;
    uint32_t reserved;
};

struct Start {
    Header header;
    uint32_t width, height;            // the captured area, as frames arrive
    uint32_t outWidth, outHeight;      // the picture in the file (SCALE applied)
    alignas(8) double fps;             // checked by the client: above 0, at most 1000
    alignas(8) int64_t startTimeNs;    // CLOCK_MONOTONIC: time zero of the recording
    alignas(8) uint64_t slotBytes;     // each slot's size in the pool; slot i at i * slotBytes
    uint32_t slotCount;                // 1 to kMaxSlots
    uint32_t verbosity;                // the highest log level the server prints for this recording
    char output[kOutputSize];          // the OUTPUT URL, NUL-terminated
    uint32_t notify;                   // NOTIFY: 1, desktop notices for this recording or buffer; 0, none
    char microphone[kSourceNameSize];  // MICROPHONE's source; empty: none. NUL-terminated
    uint32_t replaySeconds;            // REPLAY: this is the program's replay buffer, not a file; 0: a file
    uint32_t ridesOnBuffer;            // 1: the file takes the program's replay buffer's frames; no pool
    uint32_t replayStorage;            // ReplayStorage, for a replay buffer
    uint32_t replayClearOnSave;        // REPLAY_CLEAR_ON_SAVE: 1, a save empties the replay buffer; 0, not
    uint32_t quality;                  // QUALITY: 0 to 51, a CRF; or a Quality level
    uint32_t bitrate;                  // BITRATE: kbit/s, up to kMaxBitrate; 0: quality-driven
    uint32_t keyframeInterval;         // KEYFRAME_INTERVAL: seconds, 1 to kMaxKeyframeInterval
    uint32_t codec;                    // CODEC: a Codec
    uint32_t hdr;                      // HDR: 1, keep HDR frames in 10 bits where the codec can; 0, SDR
    uint32_t colorSpace;               // ColorSpace of the program's picture as the recording starts
    uint32_t frameRateMode;            // FRAME_RATE_MODE: a FrameRateMode
    char audio[kAudioListSize];        // AUDIO's tracks, normal (audio::normalList); "none" or empty: none
};

struct Started {
    Header header;
    uint32_t ok;  // 1: recording, text is the file's path; 0: text is the ERROR line
    uint32_t reserved;
    char text[kTextSize];  // NUL-terminated
};

struct Frame {
    Header header;
    uint32_t slot;
    uint32_t format;                   // PixelFormat
    uint32_t orientation;              // Orientation
    uint32_t stride;                   // bytes from one row in memory to the next
    alignas(8) int64_t captureTimeNs;  // CLOCK_MONOTONIC, when the frame was taken
    alignas(8) uint64_t droppedSoFar;  // frames the client could not take in this recording
    uint32_t colorSpace;               // ColorSpace
    uint32_t reserved;
};

struct SlotFree {
    Header header;
    uint32_t slot;
    uint32_t reserved;
};

struct Stop {
    Header header;
    alignas(8) int64_t stopTimeNs;  // CLOCK_MONOTONIC: the video lasts until here
    alignas(8) uint64_t droppedSoFar;
};

struct Ended {
    Header header;
    char text[kTextSize];  // why, as the server logged it
};

constexpr uint32_t kDisplayNameSize = 256;
// How many windows of one program the server keeps from its Registers, the oldest let go first;
// the program registers a window again once it may have been let go.
constexpr uint32_t kWindowsKept = 8;
// How many REPLAY_HOTKEY keys a program registers.
constexpr uint32_t kReplayKeys = 8;

// One of REPLAY_HOTKEY's keys.
struct ReplayKey {
    uint32_t modifiers;          // that must be held, no more: Ctrl 1, Shift 2, Alt 4, Super 8
    uint32_t seconds;            // the clip's length; 0: all the buffer holds
    char key[kProgramNameSize];  // the key symbol's name; NUL-terminated
};

struct Register {
    Header header;
    uint32_t pid;                    // as the program sees itself; the server trusts SO_PEERCRED
    uint32_t window;                 // an X window the program draws, the server keeps the last few; 0: a
                                     // Wayland surface (no X window), whose size comes in Surface
    alignas(8) uint64_t hotkey;      // HOTKEY's KeySym
    char program[kProgramNameSize];  // NUL-terminated
    char display[kDisplayNameSize];  // the X display's name as the program opened it
    uint32_t replayKeyCount;         // REPLAY_HOTKEY: how many of replayKeys are used
    uint32_t reserved;
    ReplayKey replayKeys[kReplayKeys];
    ReplayKey markKey;  // MARK_HOTKEY (seconds unused); an empty key: none
};

struct Press {
    Header header;
    uint32_t xTime;   // the X server's time of the press; 0: none (a toggle from outside)
    uint32_t window;  // the registered window the key went to; 0: the next one drawn
};

// A Wayland keyboard's keymap, as the compositor sent it (the descriptor comes along); every
// keymap after the first replaces the one before.
struct Keymap {
    Header header;
    uint32_t format;  // wl_keyboard's keymap format; 1: XKB v1 text
    uint32_t size;    // bytes to map from the descriptor
};

// The Wayland surface `vorna status` shows for the program (the recorded one, else the replay
// buffer's, else the first drawn): sent after its Register and whenever its size changes.
struct Surface {
    Header header;
    uint32_t width, height;
};

enum class KeyKind : uint32_t {
    Key = 1,        // key (an evdev code) went down (state 1) or up (state 0)
    Modifiers = 2,  // the keyboard's modifier masks and layout group
    Leave = 3,      // the program's surface lost the keyboard focus: no key is held any more
};

struct Key {
    Header header;
    uint32_t kind;  // KeyKind
    uint32_t key;
    uint32_t state;
    uint32_t depressed, latched, locked, group;
    uint32_t reserved;
    char hotkey[kProgramNameSize];  // HOTKEY's key name as the program reads its settings now
};

// The longest title of a chapter mark, its NUL included.
constexpr uint32_t kLabelSize = 256;

struct Command {
    Header header;
    uint32_t verb;                  // Verb
    uint32_t pid;                   // 0: every program served
    alignas(8) double lastSeconds;  // Save: the last this many seconds; 0: all the buffer holds
    char label[kLabelSize];         // Mark: the chapter's title, NUL-terminated; empty: "Mark N"
};

struct Answer {
    Header header;
    uint32_t ok;        // 1: text is a line for standard output; 0: for standard error
    uint32_t last;      // 1: the last answer to this command
    uint32_t programs;  // on the last answer: how many programs the command was for
    uint32_t reserved;
    char text[kTextSize];  // one line, NUL-terminated, no line end
};

// How long the mark shows a clip saved, and a failure.
constexpr uint32_t kSavedSignMs = 1000;
constexpr uint32_t kFailedSignMs = 1500;
constexpr uint32_t kMarkedSignMs = 800;

struct Sign {
    Header header;
    uint32_t kind;         // SignKind
    uint32_t remainingMs;  // Saved, Failed: how much of its time is left (a link listed late); 0: all
};

static_assert(sizeof(Header) == 16, "wire layout");
static_assert(offsetof(Hello, pid) == 16 && offsetof(Hello, program) == 24 && sizeof(Hello) == 88, "wire layout");
static_assert(sizeof(Welcome) == 24, "wire layout");
static_assert(offsetof(Start, fps) == 32 && offsetof(Start, startTimeNs) == 40 && offsetof(Start, slotBytes) == 48 &&
                  offsetof(Start, slotCount) == 56 && offsetof(Start, verbosity) == 60 &&
                  offsetof(Start, output) == 64 && offsetof(Start, notify) == 1088 &&
                  offsetof(Start, microphone) == 1092 && offsetof(Start, replaySeconds) == 1348 &&
                  offsetof(Start, replayStorage) == 1356 && offsetof(Start, replayClearOnSave) == 1360 &&
                  offsetof(Start, quality) == 1364 && offsetof(Start, bitrate) == 1368 &&
                  offsetof(Start, keyframeInterval) == 1372 && offsetof(Start, codec) == 1376 &&
                  offsetof(Start, hdr) == 1380 && offsetof(Start, colorSpace) == 1384 &&
                  offsetof(Start, frameRateMode) == 1388 &&
                  offsetof(Start, audio) == 1392 && sizeof(Start) == 2416,
              "wire layout");
static_assert(offsetof(Started, text) == 24 && sizeof(Started) == 4120, "wire layout");
static_assert(offsetof(Frame, stride) == 28 && offsetof(Frame, captureTimeNs) == 32 &&
                  offsetof(Frame, droppedSoFar) == 40 && offsetof(Frame, colorSpace) == 48 && sizeof(Frame) == 56,
              "wire layout");
static_assert(sizeof(SlotFree) == 24, "wire layout");
static_assert(offsetof(Stop, stopTimeNs) == 16 && sizeof(Stop) == 32, "wire layout");
static_assert(offsetof(Ended, text) == 16 && sizeof(Ended) == 4112, "wire layout");
static_assert(offsetof(Register, hotkey) == 24 && offsetof(Register, program) == 32 &&
                  offsetof(Register, display) == 96 && offsetof(Register, replayKeyCount) == 352 &&
                  offsetof(Register, replayKeys) == 360 && sizeof(ReplayKey) == 72 &&
                  offsetof(Register, markKey) == 936 && sizeof(Register) == 1008,
              "wire layout");
static_assert(sizeof(Press) == 24, "wire layout");
static_assert(offsetof(Sign, kind) == 16 && offsetof(Sign, remainingMs) == 20 && sizeof(Sign) == 24, "wire layout");
static_assert(sizeof(Keymap) == 24, "wire layout");
static_assert(offsetof(Surface, width) == 16 && sizeof(Surface) == 24, "wire layout");
static_assert(offsetof(Key, kind) == 16 && offsetof(Key, group) == 40 && offsetof(Key, hotkey) == 48 &&
                  sizeof(Key) == 112,
              "wire layout");
static_assert(offsetof(Command, lastSeconds) == 24 && offsetof(Command, label) == 32 && sizeof(Command) == 288,
              "wire layout");
static_assert(offsetof(Answer, text) == 32 && sizeof(Answer) == 4128, "wire layout");

// The largest record either side sends; a receive buffer of this size takes any valid packet.
constexpr size_t kMaxRecord = sizeof(Answer);

template <typename Record>
constexpr Type typeOf();
template <>
constexpr Type typeOf<Hello>() {
    return Type::Hello;
}
template <>
constexpr Type typeOf<Welcome>() {
    return Type::Welcome;
}
template <>
constexpr Type typeOf<Start>() {
    return Type::Start;
}
template <>
constexpr Type typeOf<Started>() {
    return Type::Started;
}
template <>
constexpr Type typeOf<Frame>() {
    return Type::Frame;
}
template <>
constexpr Type typeOf<SlotFree>() {
    return Type::SlotFree;
}
template <>
constexpr Type typeOf<Stop>() {
    return Type::Stop;
}
template <>
constexpr Type typeOf<Ended>() {
    return Type::Ended;
}
template <>
constexpr Type typeOf<Register>() {
    return Type::Register;
}
template <>
constexpr Type typeOf<Press>() {
    return Type::Press;
}
template <>
constexpr Type typeOf<Command>() {
    return Type::Command;
}
template <>
constexpr Type typeOf<Answer>() {
    return Type::Answer;
}
template <>
constexpr Type typeOf<Sign>() {
    return Type::Sign;
}
template <>
constexpr Type typeOf<Keymap>() {
    return Type::Keymap;
}
template <>
constexpr Type typeOf<Key>() {
    return Type::Key;
}
template <>
constexpr Type typeOf<Surface>() {
    return Type::Surface;
}

// A record zero-filled with its header set.
template <typename Record>
Record make() {
    Record record{};
    record.header.magic = kMagic;
    record.header.version = kVersion;
    record.header.type = static_cast<uint16_t>(typeOf<Record>());
    record.header.size = sizeof(Record);
    return record;
}

// What a received packet of `bytes` bytes at `data` is: its type when the header is whole, of
// our magic and version, and its size is exactly that of its type; Type{0} otherwise.
Type classify(const void *data, size_t bytes);

// The program's short name as the core gives it to files and to the per-program settings file:
// the first argument as /proc/self/cmdline has it now, after its last '/', cut at its last '.'.
// Read anew, not through program_invocation_short_name, which points into the first argument as
// it was at the start: Wine moves the arguments down over it, so it ends up in the middle of
// another name. "program" when there is none.
void programName(char *out, size_t size);

// Copies NUL-terminated `text` into `out` of `size` bytes, cut to fit and always terminated.
void copyText(char *out, size_t size, const char *text);

// Whether a text field of `size` bytes holds a NUL: every text that arrives is checked with it
// before it is read.
bool terminated(const char *text, size_t size);

}  // namespace wire

#endif
