/*
 * Converts Timestamp instants to and from ISO-8601 text and to and from Unix epoch milliseconds.
 * formatIso8601 splits the instant into a civil date and a time of day with std::chrono and writes
 * them into a fixed buffer. parseIso8601 walks the text with the small cursor class Reader, which
 * throws FormatError at the first mismatch. It then either applies the zone offset it finds or,
 * when the text has no zone, reads the fields as local time through QDateTime.
 */
#include "core/timestamp.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QTimeZone>

#include <cstdio>

#include "engine/errors.h"

namespace quillmark {

using namespace std::chrono;

std::string formatIso8601(Timestamp t) {
    // floor, not a truncating cast, keeps instants before 1970 on the day that contains them: -1
    // µs falls on 1969-12-31 at 23:59:59.999999, not on 1970-01-01 with a negative time.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> hms{t - day};
    const auto micros = hms.subseconds().count();
    const int y = static_cast<int>(ymd.year());

    char buffer[64];
    int n;
    // Years 0..9999 get four digits; any other year, e.g. -44, is written with a sign and six
    // digits ("-000044"), which is the form parseIso8601 reads back.
    if (y >= 0 && y <= 9999) {
        n = std::snprintf(buffer, sizeof buffer, "%04d", y);
    } else {
        n = std::snprintf(buffer, sizeof buffer, "%c%06d", y < 0 ? '-' : '+', y < 0 ? -y : y);
    }
    // The first three fraction digits are always written, so 250117 µs writes ".250" here and the
    // next step appends "117".
    n += std::snprintf(buffer + n, sizeof buffer - n, "-%02u-%02uT%02d:%02d:%02d.%03lld",
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                       static_cast<int>(hms.seconds().count()), static_cast<long long>(micros / 1000));
    // Only a nonzero sub-millisecond remainder adds digits, so 250000 µs stays ".250".
    if (micros % 1000 != 0) {
        n += std::snprintf(buffer + n, sizeof buffer - n, "%03lld", static_cast<long long>(micros % 1000));
    }
    // The output stays near 30 characters even with a signed year, so the 64-byte buffer has room
    // for the closing 'Z'.
    buffer[n++] = 'Z';
    return std::string(buffer, n);
}

namespace {

// Cursor that only moves forward; peek returns '\0' at the end, so any digit or separator test
// fails there instead of reading past the view.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }
    bool accept(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    void expect(char c, const char *what) {
        if (!accept(c)) fail(what);
    }
    // Exactly `count` decimal digits.
    int digits(int count, const char *what) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            const char c = peek();
            if (c < '0' || c > '9') fail(what);
            value = value * 10 + (c - '0');
            ++pos_;
        }
        return value;
    }
    // Each parse error names the part that failed and repeats the whole input on a second line.
    [[noreturn]] void fail(const char *what) const {
        throw FormatError("Invalid date format (" + std::string(what) + ")\n" + std::string(text_));
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

} // namespace

Timestamp parseIso8601(std::string_view text) {
    Reader r(text);
    int yearValue;
    // A leading sign selects the expanded year with exactly six digits: "+002026-..." gives year
    // 2026.
    if (r.peek() == '+' || r.peek() == '-') {
        const bool negative = r.peek() == '-';
        r.accept(r.peek());
        yearValue = r.digits(6, "year");
        if (negative) yearValue = -yearValue;
    } else {
        yearValue = r.digits(4, "year");
    }
    r.expect('-', "date separator");
    const int monthValue = r.digits(2, "month");
    r.expect('-', "date separator");
    const int dayValue = r.digits(2, "day");
    const year_month_day ymd{year{yearValue}, month{static_cast<unsigned>(monthValue)},
                             day{static_cast<unsigned>(dayValue)}};
    // ok() rejects impossible dates such as 2025-02-29 or month 13 before any arithmetic uses
    // them.
    if (!ymd.ok()) r.fail("no such day");

    if (!r.accept('T') && !r.accept(' ')) r.fail("time separator");
    const int hour = r.digits(2, "hour");
    r.expect(':', "time separator");
    const int minute = r.digits(2, "minute");
    r.expect(':', "time separator");
    const int second = r.digits(2, "second");
    // Second 60 is rejected, so a leap second such as "23:59:60" throws.
    if (hour > 23 || minute > 59 || second > 59) r.fail("time out of range");

    std::int64_t micros = 0;
    // The fraction digits are read as an integer, then scaled to microseconds: ".25" reads 25 with
    // count 2 and is multiplied by 10 four times to 250000 µs. A seventh digit throws instead of
    // rounding.
    if (r.accept('.') || r.accept(',')) {
        int count = 0;
        while (r.peek() >= '0' && r.peek() <= '9') {
            if (++count > 6) r.fail("more than six fraction digits");
            micros = micros * 10 + r.digits(1, "fraction");
        }
        // A separator with no digits after it, as in "12:00:00.Z", is an error.
        if (count == 0) r.fail("fraction");
        for (; count < 6; ++count) micros *= 10;
    }

    const auto wallClock = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros};

    if (r.accept('Z') || r.accept('z')) {
        if (!r.atEnd()) r.fail("text after the zone");
        return wallClock;
    }
    if (r.peek() == '+' || r.peek() == '-') {
        const int sign = r.peek() == '-' ? -1 : 1;
        r.accept(r.peek());
        const int offsetHours = r.digits(2, "zone hour");
        int offsetMinutes = 0;
        // This accepts "+05:30", "+0530" (two more digits with no colon) and "+05" when the text
        // ends right after the hours.
        if (r.accept(':')) {
            offsetMinutes = r.digits(2, "zone minute");
        } else if (!r.atEnd()) {
            offsetMinutes = r.digits(2, "zone minute");
        }
        if (offsetHours > 23 || offsetMinutes > 59) r.fail("zone out of range");
        if (!r.atEnd()) r.fail("text after the zone");
        // Subtracting the signed offset turns the wall clock into UTC: "10:00+02:00" gives 08:00Z
        // and "10:00-05:00" gives 15:00Z.
        return wallClock - sign * (hours{offsetHours} + minutes{offsetMinutes});
    }
    if (!r.atEnd()) r.fail("unexpected text");

    // No zone: the wall-clock time is local time.
    if (yearValue < 1 || yearValue > 9999) r.fail("local time outside years 1..9999");
    // QDate and QTime only take years 1..9999, hence the check above. Qt gets whole seconds only,
    // and the microseconds are added back afterwards because QDateTime stops at milliseconds.
    const QDateTime local(QDate(yearValue, monthValue, dayValue), QTime(hour, minute, second), Qt::LocalTime);
    return Timestamp{milliseconds{local.toMSecsSinceEpoch()}} + microseconds{micros};
}

std::int64_t toEpochMilliseconds(Timestamp t) {
    // floor maps -1 µs to -1 ms, not 0.
    return floor<milliseconds>(t).time_since_epoch().count();
}

Timestamp fromEpochMilliseconds(std::int64_t ms) { return Timestamp{milliseconds{ms}}; }

} // namespace quillmark
