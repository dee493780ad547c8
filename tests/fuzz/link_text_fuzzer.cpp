// The launch's arguments as a link reader sees them: the input split at zero bytes. The strict
// UTF-8 check must agree with Qt's decoder, and a link found must be the first argument that
// has the scheme and is text.

#include <QStringDecoder>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/link_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);

    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(QByteArrayView(input.data(), qsizetype(input.size())));
    const bool qtValid = !decoder.hasError();
    if (quillmark::host::isUtf8(input) != qtValid) std::abort();

    std::vector<std::string> arguments;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = input.find('\0', start);
        arguments.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    const std::optional<std::string> link = quillmark::host::findLink(arguments);
    const std::string expectedPrefix = quillmark::host::kLinkPrefix;
    for (const std::string &argument : arguments) {
        const bool isOne = argument.starts_with(expectedPrefix) && quillmark::host::isUtf8(argument);
        if (isOne) {
            if (!link || *link != argument || !quillmark::host::isLink(argument)) std::abort();
            return 0;
        }
    }
    if (link) std::abort();
    return 0;
}
