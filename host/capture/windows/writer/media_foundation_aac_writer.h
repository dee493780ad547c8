#pragma once

// The AAC file writer on Windows: Media Foundation's sink writer, fragmented MPEG-4.
// Runs on the capture thread, which has entered COM (multithreaded) and Media Foundation.

#include <memory>

#include "host/capture/audio_file_writer.h"

namespace quillmark::capture::windows_audio {

std::unique_ptr<AudioFileWriter> createMediaFoundationAacWriter();

} // namespace quillmark::capture::windows_audio
