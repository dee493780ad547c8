#pragma once

// Linux errors as capture status codes (see capture_status.h for the layout).

#include "host/capture/capture_status.h"

namespace quillmark::capture::linux_audio {

StatusCode statusFromErrno(int error);
// A PulseAudio error number (pa_context_errno).
StatusCode statusFromPulse(int error);
// An FFmpeg error (negative): errno values keep the errno facility; FFmpeg's own errors get
// small numbers of the encoder facility (1 encoder missing, 2 muxer missing, 3 invalid data,
// 4 internal bug, 5 end of file, 6 protocol missing, 7 option missing, 0xFFFF anything else).
StatusCode statusFromFfmpeg(int error);

} // namespace quillmark::capture::linux_audio
