#include "host/capture/capture_log.h"

Q_LOGGING_CATEGORY(lcCapture, "quillmark.capture")
