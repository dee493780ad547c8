#pragma once

// Names of one test's instance, so that tests running at the same time do not meet.

#include <string>

#include "host/windows/single_instance.h"

inline quillmark::host::windows::InstanceNames probeNames(const std::wstring &id) {
    return {L"QuillmarkProbeMutex-" + id, L"QuillmarkProbeWindow-" + id, L"Quillmark Probe " + id};
}
