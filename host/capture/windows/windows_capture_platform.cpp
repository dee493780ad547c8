/*
 * Each platform query is forwarded to a free helper of the Windows code, and the two factories
 * build the WASAPI stream source and the file writer. The file writer is the Media Foundation AAC
 * writer wrapped in a QueuedFileWriter, whose enter and leave callbacks put the writer's own
 * thread into a MediaFoundationScope and take it out again. Only the queued writer touches the AAC
 * writer, so Media Foundation is entered on the thread that does the writing.
 */
#include "host/capture/windows/windows_capture_platform.h"

#include <memory>

#include "host/capture/windows/app_window_list.h"
#include "host/capture/windows/media_foundation_scope.h"
#include "host/capture/windows/queued_file_writer.h"
#include "host/capture/windows/system_checks.h"
#include "host/capture/windows/wasapi_capture_source.h"
#include "host/capture/windows/writer/media_foundation_aac_writer.h"

namespace quillmark::capture::windows_audio {

std::vector<AppSourceEntry> WindowsCapturePlatform::enumerateSources() {
    return enumerateWindowSources();
}

std::optional<std::string> WindowsCapturePlatform::systemCheck() {
    return systemCheckReason(queryOsVersion());
}

bool WindowsCapturePlatform::processAlive(std::uint32_t processId) {
    // The qualified name calls the namespace's free function; without it the call would resolve to
    // this member and recurse.
    return windows_audio::processAlive(processId);
}

EncoderAvailability WindowsCapturePlatform::aacEncoder() {
    return aacEncoderAvailability();
}

std::unique_ptr<AudioStreamSource> WindowsCapturePlatform::createStreamSource() {
    return std::make_unique<WasapiCaptureSource>();
}

std::unique_ptr<AudioFileWriter> createCaptureFileWriter() {
    // The scope is shared by both lambdas, so the leave callback uses the same scope the enter
    // callback entered, and the scope stays alive as long as either callback exists.
    auto scope = std::make_shared<MediaFoundationScope>();
    QueuedFileWriter::Options options;
    options.enterThread = [scope] { return scope->enter(); };
    options.leaveThread = [scope] { scope->leave(); };
    return std::make_unique<QueuedFileWriter>(createMediaFoundationAacWriter(), std::move(options));
}

std::unique_ptr<AudioFileWriter> WindowsCapturePlatform::createFileWriter() {
    return createCaptureFileWriter();
}

} // namespace quillmark::capture::windows_audio
