/*
 * Removes control and text-reordering characters from outside text and turns whitespace controls
 * into single spaces, working code point by code point.
 */
#include "core/display_text.h"

#include <QList>
#include <QString>

namespace quillmark {

namespace {

bool reordersText(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

} // namespace

std::string plainDisplayText(const std::string &text) {
    const QString source = QString::fromStdString(text);
    QString out;
    out.reserve(source.size());
    // fromStdString decodes UTF-8 and turns malformed bytes into U+FFFD, which then passes through
    // as an ordinary character.
    for (const char32_t c : source.toUcs4()) {
        if (c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f') {
            out += u' ';
        } else if (c < 0x20 || (c >= 0x7F && c < 0xA0) || reordersText(c)) {
            continue;
        } else {
            out += QString::fromUcs4(&c, 1);
        }
    }
    return out.toStdString();
}

} // namespace quillmark
