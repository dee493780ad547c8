// Arbitrary bytes as the session file (as Linux stores it: plain JSON). The reader either refuses
// them with one of our errors (the store then sets the file aside), finds no session in them, or
// gives a session that survives a write and a second read unchanged.

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "engine/errors.h"
#include "services/session_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    std::optional<quillmark::AuthSession> session;
    try {
        session = quillmark::sessionFromFileText(text);
    } catch (const quillmark::Error &) {
        return 0;
    }
    if (!session) return 0;
    const auto again = quillmark::sessionFromFileText(
        QByteArray::fromStdString(quillmark::sessionFileText(*session)));
    if (again != session) std::abort();
    return 0;
}
