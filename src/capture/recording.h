// One recording as the hotkey drives it, for the core's X windows and the preload layer's Wayland
// surfaces alike, with the same log lines: a press starts one at the next frame, or stops the one
// that runs; a press while a start waits for its frame leaves it waiting. The first frame after
// the press makes the capture client, of the surface's size less INSETS (inset_area.h); every
// frame after it is captured.
#ifndef VORNA_CAPTURE_RECORDING_H
#define VORNA_CAPTURE_RECORDING_H

#include <stdint.h>

#include "vorna.h"
#include "capture/inset_area.h"
#include "mivo.h"

// Where the recording's log lines and capture client come from: the core's own, or those the
// preload layer found for a Wayland program.
struct RecordingCalls {
    void (*log)(uint64_t level, const char *format, ...);
    MivoClient *(*create)(const CaptureParams *params);
    int (*capture)(MivoClient *client, uint32_t x, uint32_t y);
    void (*destroy)(MivoClient *client);
};

// Idle: no client, no request. Pending: a request waits for the next frame. Capturing: a client.
struct Recording {
    MivoClient *client;
    int requested;
};

inline bool recordingWaits(const Recording &recording) {
    return recording.client == nullptr && recording.requested;
}

inline void pressRecording(Recording *recording, const RecordingCalls &calls) {
    recording->requested = recording->client == nullptr;
    if (recording->client != nullptr) {
        calls.destroy(recording->client);
        calls.log(VORNA_LOG_INFO, "Vorna stopped capturing\n");
        recording->client = nullptr;
    } else {
        calls.log(VORNA_LOG_INFO, "Vorna is starting to capture\n");
    }
}

// The first frame after a press, of a surface of `width` x `height` (`measured` false when it could
// not be measured); `params` brings SCALE, FPS and OUTPUT. True when a capture client was made.
inline bool startRecording(Recording *recording, const RecordingCalls &calls, bool measured, unsigned int width,
                           unsigned int height, const uint32_t insets[4], CaptureParams params) {
    recording->requested = 0;
    if (!measured || !insetArea(width, height, insets, &params.width, &params.height)) {
        calls.log(VORNA_LOG_WARN, "%s(): insets too big, fix it!\n", "vornaCoreCapture");
        return false;
    }
    recording->client = calls.create(&params);
    if (recording->client == nullptr)
        calls.log(VORNA_LOG_ERROR, "%s(): couldn't create mivo client\n", "vornaCoreCapture");
    return recording->client != nullptr;
}

// Every frame of the recorded surface, the first one included; the area starts INSETS' left and
// bottom in (GL's rows go up).
inline void captureRecording(const Recording &recording, const RecordingCalls &calls, const uint32_t insets[4]) {
    if (recording.client != nullptr) calls.capture(recording.client, insets[3], insets[2]);
}

#endif
