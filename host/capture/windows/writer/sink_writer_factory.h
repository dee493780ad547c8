#pragma once

// The writer's one seam to Media Foundation: where its IMFSinkWriter comes from. Tests hand in
// a factory that returns a fake sink writer; everything else (media types, samples, buffers)
// is real Media Foundation.

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/capture/audio_file_writer.h"

namespace quillmark::capture::windows_audio {

// Creates the sink writer for the file at `path`; on success `*writer` holds a reference that
// the caller releases.
using SinkWriterFactory = std::function<HRESULT(const std::wstring &path, IMFSinkWriter **writer)>;

// MFCreateSinkWriterFromURL without a byte stream or attributes: the file name's extension
// chooses the container (".m4a": MPEG-4).
HRESULT createSinkWriterFromUrl(const std::wstring &path, IMFSinkWriter **writer);

std::unique_ptr<AudioFileWriter> createMediaFoundationAacWriter(SinkWriterFactory factory);

// The encoder takes only these rates (bytes per second of AAC): 96, 128, 160 and 192 kbit/s.
inline constexpr std::uint32_t kAacBytesPerSecond[] = {12000, 16000, 20000, 24000};
// AAC Profile, level 2 (AAC-LC up to 48 kHz stereo): the encoder's own default.
inline constexpr std::uint32_t kAacProfileLevel = 0x29;
// Raw AAC blocks, as MPEG-4 files carry them (not ADTS).
inline constexpr std::uint32_t kAacRawPayload = 0;

// The supported rate nearest to `bitRate` bits per second (the higher one on a tie).
std::uint32_t aacBytesPerSecond(std::uint32_t bitRate);

} // namespace quillmark::capture::windows_audio
