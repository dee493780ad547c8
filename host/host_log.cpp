/*
 * Defines the host's logging category lcHost, under the name quillmark.host.
 */
#include "host/host_log.h"

Q_LOGGING_CATEGORY(lcHost, "quillmark.host")
