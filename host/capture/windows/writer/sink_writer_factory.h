#pragma once

// The writer's one seam to Media Foundation: where its IMFSinkWriter comes from. Tests hand in
// a factory that returns a fake sink writer; everything else (media types, samples, buffers,
// the sink writer's attributes) is real Media Foundation.

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/capture/audio_file_writer.h"

namespace quillmark::capture::windows_audio {

// Creates the sink writer for the file at `path` with `attributes` (the container among them);
// on success `*writer` holds a reference that the caller releases.
using SinkWriterFactory = std::function<HRESULT(const std::wstring &path, IMFAttributes *attributes,
                                                IMFSinkWriter **writer)>;

// MFCreateSinkWriterFromURL without a byte stream.
HRESULT createSinkWriterFromUrl(const std::wstring &path, IMFAttributes *attributes,
                                IMFSinkWriter **writer);

// What the writer asks of the sink writer: fragmented MPEG-4 (an empty index up front, then
// one fragment after another), so a take cut off by a crash, power loss or the end of the
// session still plays up to its last complete fragment, as the Linux writer's files do.
HRESULT createSinkWriterAttributes(IMFAttributes **attributes);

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
