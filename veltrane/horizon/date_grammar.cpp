// The date-time grammar of the date road: the ISO dates and date-times whose
// parse and "%Y-%m-%d" are certain to give their first ten characters, told
// from their characters alone. Pure: it reads only the characters it is handed
// and touches no Python object and no other state; whether the road may
// answer such a text is the gate's question (date_road.cpp).
#include "veltrane/horizon/date_grammar.hpp"

#include <array>

namespace horizon {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool are_digits(const char* text, std::ptrdiff_t width) {
    for (std::ptrdiff_t i = 0; i < width; ++i) {
        if (!is_digit(text[i])) {
            return false;
        }
    }
    return true;
}

int number(const char* text, int width) {
    int value = 0;
    for (int i = 0; i < width; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : days[month - 1];
}

// YYYY-MM-DD in ASCII digits naming a real date of the years 1000 to 9999:
// the dates whose parse and "%Y-%m-%d" give the same ten characters. Month 13
// or day 0 may be read in another field order by the parser, and strftime
// does not pad years below 1000, so those stay with the parser.
bool is_plain_date(const char* text) {
    for (int i = 0; i < iso_date_length; ++i) {
        bool hyphen_place = i == 4 || i == 7;
        if (hyphen_place ? text[i] != '-' : !is_digit(text[i])) {
            return false;
        }
    }
    int year = number(text, 4);
    int month = number(text + 5, 2);
    int day = number(text + 8, 2);
    return year >= 1000 && month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

// Two digits at `text` no greater than `highest`.
bool is_field(const char* text, int highest) { return are_digits(text, 2) && number(text, 2) <= highest; }

enum class Zone { none, utc_letter, zero_offset, offset };

// What follows the date: `T` or one space, HH:MM, optionally :SS, after the
// seconds optionally `.` and 1 to 6 digits, then optionally `Z` or +HH:MM /
// -HH:MM. The parser takes any two digits in an offset (it builds a fixed
// offset without a range check, and "%Y-%m-%d" never reads it), but refuses
// hour 24, minute 60 and second 60. Nullopt where the text is not of that form.
std::optional<Zone> time_of_day(const char* text, std::ptrdiff_t length) {
    const char* end = text + length;
    if (length < 6 || (text[0] != 'T' && text[0] != ' ') || !is_field(text + 1, 23) || text[3] != ':' ||
        !is_field(text + 4, 59)) {
        return std::nullopt;
    }
    const char* at = text + 6;
    if (end - at >= 3 && at[0] == ':') {
        if (!is_field(at + 1, 59)) {
            return std::nullopt;
        }
        at += 3;
        if (end - at >= 2 && at[0] == '.') {
            std::ptrdiff_t digits = 0;
            while (at + 1 + digits < end && is_digit(at[1 + digits])) {
                ++digits;
            }
            if (digits < 1 || digits > 6) {
                return std::nullopt;
            }
            at += 1 + digits;
        }
    }
    if (at == end) {
        return Zone::none;
    }
    if (end - at == 1 && at[0] == 'Z') {
        return Zone::utc_letter;
    }
    if (end - at == 6 && (at[0] == '+' || at[0] == '-') && are_digits(at + 1, 2) && at[3] == ':' &&
        are_digits(at + 4, 2)) {
        bool zero = at[1] == '0' && at[2] == '0' && at[4] == '0' && at[5] == '0';
        return zero ? Zone::zero_offset : Zone::offset;
    }
    return std::nullopt;
}

}  // namespace

std::optional<IsoText> iso_text(const char* text, std::ptrdiff_t length) {
    if (length < iso_date_length || !is_plain_date(text)) {
        return std::nullopt;
    }
    if (length == iso_date_length) {
        return IsoText{false, false};
    }
    std::optional<Zone> zone = time_of_day(text + iso_date_length, length - iso_date_length);
    if (!zone) {
        return std::nullopt;
    }
    return IsoText{true, *zone == Zone::utc_letter || *zone == Zone::zero_offset};
}

}  // namespace horizon
