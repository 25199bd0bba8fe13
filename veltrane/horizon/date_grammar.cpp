// The date-time grammar of the date road: the ISO dates and date-times whose
// parse and "%Y-%m-%d" are certain to give their first ten characters, told
// from their characters alone. Pure: it reads only the characters it is handed
// and touches no Python object and no other state; whether the road may
// answer such a text is the gate's question (date_road.cpp).
#include "veltrane/horizon/date_grammar.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <utility>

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


// --- written dates ------------------------------------------------------------------
//
// What follows walks a text the way dateutil's _timelex and parser._parse
// walk it, step for step, over a smaller alphabet: ASCII letters and digits,
// the space and , . / - : +. Each branch of the parser's walk is either
// followed exactly or ends the reading (Bail), which hands the text to the
// parser; so does every place where the parser itself would fail, since the
// road only answers what ends in a date.

namespace {

struct Bail {};

[[noreturn]] void bail() { throw Bail{}; }

constexpr std::ptrdiff_t longest_written = 64;
constexpr int most_tokens = 40;
// Longer numbers are no date part the road takes; fourteen digits is the
// parser's longest run of date and time (YYYYMMDDhhmmss).
constexpr std::ptrdiff_t longest_number = 14;

constexpr TableEntry jump_table[] = {{" ", 0},  {".", 1},  {",", 2},   {";", 3},   {"-", 4},  {"/", 5},
                                     {"'", 6},  {"at", 7}, {"on", 8},  {"and", 9}, {"ad", 10}, {"m", 11},
                                     {"t", 12}, {"of", 13}, {"st", 14}, {"nd", 15}, {"rd", 16}, {"th", 17}};
constexpr TableEntry weekday_table[] = {{"mon", 0}, {"monday", 0},   {"tue", 1}, {"tuesday", 1}, {"wed", 2},
                                        {"wednesday", 2}, {"thu", 3}, {"thursday", 3}, {"fri", 4},
                                        {"friday", 4},    {"sat", 5}, {"saturday", 5}, {"sun", 6}, {"sunday", 6}};
constexpr TableEntry month_table[] = {{"jan", 0}, {"january", 0}, {"feb", 1}, {"february", 1}, {"mar", 2},
                                      {"march", 2}, {"apr", 3}, {"april", 3}, {"may", 4}, {"jun", 5},
                                      {"june", 5}, {"jul", 6}, {"july", 6}, {"aug", 7}, {"august", 7},
                                      {"sep", 8}, {"sept", 8}, {"september", 8}, {"oct", 9}, {"october", 9},
                                      {"nov", 10}, {"november", 10}, {"dec", 11}, {"december", 11}};
constexpr TableEntry hms_table[] = {{"h", 0}, {"hour", 0},   {"hours", 0},  {"m", 1},      {"minute", 1},
                                    {"minutes", 1}, {"s", 2}, {"second", 2}, {"seconds", 2}};
constexpr TableEntry ampm_table[] = {{"am", 0}, {"a", 0}, {"pm", 1}, {"p", 1}};
// "Z" and "z" both become "z"; the later one's index stays.
constexpr TableEntry utczone_table[] = {{"utc", 0}, {"gmt", 1}, {"z", 3}};
constexpr TableEntry pertain_table[] = {{"of", 0}};
constexpr const char* utc_zone_list[] = {"UTC", "GMT", "Z", "z"};

enum class Kind : unsigned char { word, number, mark, mixed };

struct Token {
    const char* text;
    int length;
    Kind kind;
    bool is(char c) const { return length == 1 && text[0] == c; }
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_mark(char c) {
    return c == ' ' || c == ',' || c == '.' || c == '/' || c == '-' || c == ':' || c == '+';
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A table of names, indexed by first character and length: `name.lower()`
// is looked up among the entries of its first character alone, compared in
// full only where the lengths agree, in the table's order: the first entry
// that matches, as a walk of the whole table finds it.
class Table {
public:
    template <std::size_t size>
    consteval explicit Table(const TableEntry (&entries)[size]) : entries_(entries) {
        static_assert(size <= 32, "one bit per entry");
        for (std::size_t i = 0; i < size; ++i) {
            const char* name = entries[i].name;
            auto first = static_cast<unsigned char>(name[0]);
            if (first == 0 || first >= 128) {
                throw "a table's names are ASCII and not empty";  // no constant: the build fails
            }
            by_first_[first] |= std::uint32_t{1} << i;
            int length = 0;
            while (name[length] != '\0') {
                ++length;
            }
            lengths_[i] = length;
        }
    }

    // The entry's index, or -1.
    int look_up(const Token& token) const {
        if (token.length == 0) {
            return -1;
        }
        auto first = static_cast<unsigned char>(lower(token.text[0]));
        std::uint32_t candidates = first < 128 ? by_first_[first] : 0;
        for (; candidates != 0; candidates &= candidates - 1) {
            int i = std::countr_zero(candidates);
            if (lengths_[i] != token.length) {
                continue;
            }
            const char* name = entries_[i].name;
            int k = 1;
            while (k < token.length && lower(token.text[k]) == name[k]) {
                ++k;
            }
            if (k == token.length) {
                return entries_[i].index;
            }
        }
        return -1;
    }

private:
    const TableEntry* entries_;
    std::array<std::uint32_t, 128> by_first_{};
    std::array<int, 32> lengths_{};
};

constexpr Table jumps{jump_table};
constexpr Table weekdays{weekday_table};
constexpr Table months{month_table};
constexpr Table hms_labels{hms_table};
constexpr Table ampm_labels{ampm_table};
constexpr Table pertains{pertain_table};

int look_up(const Table& table, const Token& token) { return table.look_up(token); }

bool is_jump(const Token& t) { return look_up(jumps, t) >= 0; }
int weekday_of(const Token& t) { return t.kind == Kind::word ? look_up(weekdays, t) : -1; }
int month_of(const Token& t) { return t.kind == Kind::word ? look_up(months, t) + 1 : 0; }
bool is_hms(const Token& t) { return t.kind == Kind::word && look_up(hms_labels, t) >= 0; }
int ampm_of(const Token& t) { return t.kind == Kind::word ? look_up(ampm_labels, t) : -1; }
bool is_pertain(const Token& t) { return t.kind == Kind::word && look_up(pertains, t) >= 0; }

long long int_of(const char* text, int length) {
    long long value = 0;
    for (int i = 0; i < length; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// int(token): only a run of digits converts.
long long int_of(const Token& t) {
    if (t.kind != Kind::number) {
        bail();
    }
    return int_of(t.text, t.length);
}

// _timelex: the tokens of the text, or Bail for a character outside the
// alphabet. A token of letters or digits joined by points or commas that the
// lexer keeps whole (a decimal such as 10.5, or 10,5 which it turns into
// 10.5) is `mixed`: the road takes none.
class Lexer {
public:
    Lexer(const char* text, std::ptrdiff_t length) : at_(text), end_(text + length) {}

    int split(Token* tokens) {
        int count = 0;
        while (true) {
            if (pending_ < pending_count_) {
                push(tokens, count, pieces_[pending_++]);
                continue;
            }
            std::optional<Token> token = next();
            if (!token) {
                return count;
            }
            push(tokens, count, *token);
        }
    }

private:
    const char* at_;
    const char* end_;
    Token pieces_[longest_written];
    int pending_ = 0;
    int pending_count_ = 0;

    static void push(Token* tokens, int& count, const Token& token) {
        if (count == most_tokens) {
            bail();
        }
        tokens[count++] = token;
    }

    std::optional<Token> next() {
        if (at_ == end_) {
            return std::nullopt;
        }
        const char* start = at_;
        char first = *at_++;
        if (!is_letter(first) && !is_digit(first)) {
            if (!is_mark(first)) {
                bail();
            }
            return Token{start, 1, Kind::mark};
        }
        // 'a', '0', 'a.' and '0.' of the lexer.
        bool letters = is_letter(first);
        bool dotted = false;
        bool seen_letters = false;
        while (at_ != end_) {
            char c = *at_;
            if (!is_letter(c) && !is_digit(c) && !is_mark(c)) {
                bail();
            }
            const char last = at_[-1];
            if (!dotted && letters) {
                seen_letters = true;
                if (is_letter(c)) {
                } else if (c == '.') {
                    dotted = true;
                } else {
                    break;
                }
            } else if (!dotted) {
                if (is_digit(c)) {
                } else if (c == '.' || (c == ',' && at_ - start >= 2)) {
                    dotted = true;
                } else {
                    break;
                }
            } else if (letters) {
                seen_letters = true;
                if (c == '.' || is_letter(c)) {
                } else if (is_digit(c) && last == '.') {
                    letters = false;
                } else {
                    break;
                }
            } else {
                if (c == '.' || is_digit(c)) {
                } else if (is_letter(c) && last == '.') {
                    letters = true;
                } else {
                    break;
                }
            }
            ++at_;
        }
        int length = static_cast<int>(at_ - start);
        if (!dotted) {
            return Token{start, length, letters ? Kind::word : Kind::number};
        }
        int points = 0;
        for (int i = 0; i < length; ++i) {
            points += start[i] == '.' ? 1 : 0;
        }
        char last = start[length - 1];
        if (seen_letters || points > 1 || last == '.' || last == ',') {
            // re.split("([.,])"): the pieces and the marks between them, empty pieces dropped.
            pending_ = pending_count_ = 0;
            int piece = 0;
            for (int i = 0; i <= length; ++i) {
                if (i == length || start[i] == '.' || start[i] == ',') {
                    if (i > piece) {
                        pieces_[pending_count_++] = piece_token(start + piece, i - piece);
                    }
                    if (i < length) {
                        pieces_[pending_count_++] = Token{start + i, 1, Kind::mark};
                    }
                    piece = i + 1;
                }
            }
            return pieces_[pending_++];
        }
        return Token{start, length, Kind::mixed};
    }

    static Token piece_token(const char* text, int length) {
        bool all_letters = true;
        bool all_digits = true;
        for (int i = 0; i < length; ++i) {
            all_letters = all_letters && is_letter(text[i]);
            all_digits = all_digits && is_digit(text[i]);
        }
        return Token{text, length, all_letters ? Kind::word : all_digits ? Kind::number : Kind::mixed};
    }
};

// _ymd: the year, month and day values in the order read, and which of them
// a month name or a year's length has labelled.
class Ymd {
public:
    enum Label { none, month_label, year_label };

    int size() const { return size_; }
    bool century_specified = false;
    int month_index = -1;
    int year_index = -1;

    // append(str): a run of more than two digits is a year.
    void append_text(const Token& t, Label label = none) {
        long long value = int_of(t);
        if (t.length > 2) {
            labelled_year(label);
            label = year_label;
        }
        add(value, label);
    }
    void append_text(const char* digits, int length) {
        Token t{digits, length, Kind::number};
        append_text(t);
    }
    // append(str(convertyear(value)), 'Y'): that text always has more than two digits.
    void append_value_as_year(long long value) {
        labelled_year(year_label);
        add(value, year_label);
    }
    // append(Decimal or int): a value over 100 is a year.
    void append_value(long long value, Label label = none) {
        if (value > 100) {
            labelled_year(label);
            label = year_label;
        }
        add(value, label);
    }

    // could_be_day, where it needs no month length.
    bool could_be_day(long long value) const {
        if (has_day_) {
            return false;
        }
        if (month_index < 0) {
            return value >= 1 && value <= 31;
        }
        bail();  // calendar.monthrange
    }

    struct Resolved {
        long long year = -1;
        long long month = -1;
        long long day = -1;
    };

    // resolve_ymd(yearfirst=False, dayfirst=False).
    Resolved resolve() const {
        Resolved r;
        const long long* v = values_;
        int labelled = (month_index >= 0 ? 1 : 0) + (year_index >= 0 ? 1 : 0);
        if ((size_ == labelled && labelled > 0) || (size_ == 3 && labelled == 2)) {
            if (year_index >= 0) {
                r.year = v[year_index];
            }
            if (month_index >= 0) {
                r.month = v[month_index];
            }
            if (size_ == 3) {
                int day_index = 3 - month_index - year_index;
                r.day = v[day_index];
            }
            return r;
        }
        if (size_ > 3) {
            bail();
        }
        if (size_ == 1 || (month_index >= 0 && size_ == 2)) {
            long long other = 0;
            if (month_index >= 0) {
                r.month = v[month_index];
                other = v[month_index == 0 ? size_ - 1 : month_index - 1];
            } else {
                other = v[0];
            }
            if (size_ > 1 || month_index < 0) {
                (other > 31 ? r.year : r.day) = other;
            }
        } else if (size_ == 2) {
            if (v[0] > 31) {
                r.year = v[0], r.month = v[1];
            } else if (v[1] > 31) {
                r.month = v[0], r.year = v[1];
            } else {
                r.month = v[0], r.day = v[1];
            }
        } else if (size_ == 3) {
            if (month_index == 0) {
                if (v[1] > 31) {
                    r.month = v[0], r.year = v[1], r.day = v[2];
                } else {
                    r.month = v[0], r.day = v[1], r.year = v[2];
                }
            } else if (month_index == 1) {
                if (v[0] > 31) {
                    r.year = v[0], r.month = v[1], r.day = v[2];
                } else {
                    r.day = v[0], r.month = v[1], r.year = v[2];
                }
            } else if (month_index == 2) {
                if (v[1] > 31) {
                    r.day = v[0], r.year = v[1], r.month = v[2];
                } else {
                    r.year = v[0], r.day = v[1], r.month = v[2];
                }
            } else if (v[0] > 31 || year_index == 0) {
                r.year = v[0], r.month = v[1], r.day = v[2];
            } else if (v[0] > 12) {
                r.day = v[0], r.month = v[1], r.year = v[2];
            } else {
                r.month = v[0], r.day = v[1], r.year = v[2];
            }
        }
        return r;
    }

private:
    // A fourth value fails the resolution: no room is kept for it.
    long long values_[3] = {};
    int size_ = 0;
    bool has_day_ = false;  // no append the road follows labels a day

    void labelled_year(Label label) {
        century_specified = true;
        if (label != none && label != year_label) {
            bail();
        }
    }

    void add(long long value, Label label) {
        if (size_ == 3) {
            bail();  // More than three YMD values
        }
        values_[size_++] = value;
        if (label == month_label) {
            if (month_index >= 0) {
                bail();  // Month is already set
            }
            month_index = size_ - 1;
        } else if (label == year_label) {
            if (year_index >= 0) {
                bail();  // Year is already set
            }
            year_index = size_ - 1;
        }
    }
};

bool all_upper(const Token& t) {
    for (int i = 0; i < t.length; ++i) {
        if (t.text[i] < 'A' || t.text[i] > 'Z') {
            return false;
        }
    }
    return true;
}

bool in_utc_zone_list(const Token& t) {
    for (const char* name : utc_zone_list) {
        if (std::char_traits<char>::length(name) == static_cast<std::size_t>(t.length) &&
            std::char_traits<char>::compare(name, t.text, t.length) == 0) {
            return true;
        }
    }
    return false;
}

// parser._parse over the tokens, then validate, for the default settings.
class Walk {
public:
    Walk(const Token* tokens, int count) : l_(tokens), n_(count) {}

    WrittenDate run() {
        int i = 0;
        while (i < n_) {
            const Token& t = l_[i];
            if (t.kind == Kind::mixed) {
                bail();
            }
            if (t.kind == Kind::number) {
                i = numeric(i);
            } else if (int weekday = weekday_of(t); weekday >= 0) {
                weekday_ = weekday;
            } else if (int month = month_of(t); month > 0) {
                month_name(i, month);
            } else if (int ampm = ampm_of(t); ampm >= 0) {
                // _ampm_valid, not fuzzy
                if (hour_ < 0 || hour_ > 12) {
                    bail();
                }
                hour_ = adjust_ampm(hour_, ampm);
                ampm_ = ampm;
            } else if (could_be_zone_name(t)) {
                bail();  // zone names stay with the parser
            } else if (hour_ >= 0 && (t.is('+') || t.is('-'))) {
                i = offset(i);
            } else if (!is_jump(t)) {
                bail();
            }
            ++i;
        }
        Ymd::Resolved r = ymd_.resolve();
        // len(res) == 0: nothing of a date or time
        if (r.year < 0 && r.month < 0 && r.day < 0 && weekday_ < 0 && hour_ < 0 && minute_ < 0 && second_ < 0 &&
            !has_offset_ && ampm_ < 0) {
            bail();
        }
        if (r.day < 0 && weekday_ >= 0) {
            bail();  // relativedelta moves the default's day to that weekday
        }
        // datetime.replace: every part in range, the date's checked by the caller.
        if (hour_ > 23 || minute_ > 59 || second_ > 59 || r.month == 0 || r.month > 12 || r.day == 0 ||
            r.day > 31) {
            bail();
        }
        WrittenDate date{};
        date.year = r.year;
        date.century_rule = r.year >= 0 && (pertain_year_ || !ymd_.century_specified);
        date.month = r.month < 0 ? 0 : static_cast<int>(r.month);
        date.day = r.day < 0 ? 0 : static_cast<int>(r.day);
        date.has_time = hour_ >= 0 || minute_ >= 0 || second_ >= 0 || has_offset_;
        date.utc = has_offset_ && offset_ == 0;
        if (r.year == 0 && !date.century_rule) {
            bail();  // year 0 is no date
        }
        return date;
    }

private:
    const Token* l_;
    int n_;
    Ymd ymd_;
    bool pertain_year_ = false;
    int weekday_ = -1;
    long long hour_ = -1;
    long long minute_ = -1;
    long long second_ = -1;
    int ampm_ = -1;
    bool has_offset_ = false;
    long long offset_ = 0;

    // l[i], or the IndexError that makes the parser fail.
    const Token& at(int i) const {
        if (i >= n_) {
            bail();
        }
        return l_[i];
    }

    static long long adjust_ampm(long long hour, int ampm) {
        if (hour < 12 && ampm == 1) {
            return hour + 12;
        }
        if (hour == 12 && ampm == 0) {
            return 0;
        }
        return hour;
    }

    // _could_be_tzname with no zone read yet.
    bool could_be_zone_name(const Token& t) const {
        return hour_ >= 0 && !has_offset_ && t.length <= 5 && (all_upper(t) || in_utc_zone_list(t));
    }

    // A month name and what the parser reads along with it.
    void month_name(int& i, int month) {
        ymd_.append_value(month, Ymd::month_label);
        if (i + 1 >= n_) {
            return;
        }
        if (l_[i + 1].is('-') || l_[i + 1].is('/')) {
            // Jan-01[-99]
            char separator = l_[i + 1].text[0];
            ymd_.append_text(at(i + 2));
            if (i + 3 < n_ && l_[i + 3].is(separator)) {
                ymd_.append_text(at(i + 4));
                i += 2;
            }
            i += 2;
        } else if (i + 4 < n_ && l_[i + 1].is(' ') && l_[i + 3].is(' ') && is_pertain(l_[i + 2])) {
            // Jan of 01: the number is the year, which the parser brings into the
            // century before it labels it; the caller does that step.
            if (l_[i + 4].kind == Kind::number) {
                ymd_.append_value_as_year(int_of(l_[i + 4]));
                pertain_year_ = true;
            }
            i += 4;
        }
    }

    // A numbered zone after a time of day: +HHMM, +HH:MM or +HH.
    int offset(int i) {
        long long sign = l_[i].is('+') ? 1 : -1;
        const Token& next = at(i + 1);
        long long hours = 0;
        long long minutes = 0;
        if (next.length == 4) {
            hours = int_of(Token{next.text, 2, next.kind});
            minutes = int_of(Token{next.text + 2, 2, next.kind});
        } else if (i + 2 < n_ && l_[i + 2].is(':')) {
            const Token& after = at(i + 3);
            if (next.length > 2 || after.length > 2) {
                bail();  // offsets the road has no use for
            }
            hours = int_of(next);
            minutes = int_of(after);
            i += 2;
        } else if (next.length <= 2) {
            hours = int_of(next);
        } else {
            bail();
        }
        offset_ = sign * (hours * 3600 + minutes * 60);
        has_offset_ = true;
        return i + 1;
    }

    // An hms label beside the number, in any of the places _find_hms_idx looks.
    bool hms_beside(int idx) const {
        return (idx + 1 < n_ && is_hms(l_[idx + 1])) ||
               (idx + 2 < n_ && l_[idx + 1].is(' ') && is_hms(l_[idx + 2])) ||
               (idx > 0 && is_hms(l_[idx - 1])) ||
               (1 < idx && idx == n_ - 1 && l_[idx - 1].is(' ') && is_hms(l_[idx - 2]));
    }

    // _parse_numeric_token for a run of digits.
    int numeric(int idx) {
        const Token& s = l_[idx];
        if (hms_beside(idx)) {
            bail();
        }
        const int len_li = s.length;
        const long long value = int_of(s);
        if (ymd_.size() == 3 && (len_li == 2 || len_li == 4) && hour_ < 0 &&
            (idx + 1 >= n_ || !l_[idx + 1].is(':'))) {
            // 19990101T23[59]
            hour_ = int_of(s.text, 2);
            if (len_li == 4) {
                minute_ = int_of(s.text + 2, 2);
            }
        } else if (len_li == 6) {
            if (ymd_.size() == 0) {
                // YYMMDD
                ymd_.append_text(s.text, 2);
                ymd_.append_text(s.text + 2, 2);
                ymd_.append_text(s.text + 4, 2);
            } else {
                // HHMMSS
                hour_ = int_of(s.text, 2);
                minute_ = int_of(s.text + 2, 2);
                second_ = int_of(s.text + 4, 2);
            }
        } else if (len_li == 8 || len_li == 12 || len_li == 14) {
            // YYYYMMDD[hhmm[ss]]
            ymd_.append_text(Token{s.text, 4, Kind::number}, Ymd::year_label);
            ymd_.append_text(s.text + 4, 2);
            ymd_.append_text(s.text + 6, 2);
            if (len_li > 8) {
                hour_ = int_of(s.text + 8, 2);
                minute_ = int_of(s.text + 10, 2);
                if (len_li > 12) {
                    second_ = int_of(s.text + 12, 2);
                }
            }
        } else if (idx + 2 < n_ && l_[idx + 1].is(':')) {
            // HH:MM[:SS]: the minutes through Decimal, whole here, so no seconds from them
            hour_ = value;
            minute_ = int_of(l_[idx + 2]);
            second_ = -1;
            if (idx + 4 < n_ && l_[idx + 3].is(':')) {
                second_ = int_of(l_[idx + 4]);
                idx += 2;
            }
            idx += 2;
        } else if (idx + 1 < n_ && (l_[idx + 1].is('-') || l_[idx + 1].is('/') || l_[idx + 1].is('.'))) {
            // 01-01[-01], 01-Jan[-01]
            char separator = l_[idx + 1].text[0];
            ymd_.append_text(s);
            if (idx + 2 < n_ && !is_jump(l_[idx + 2])) {
                const Token& second = l_[idx + 2];
                if (second.kind == Kind::number) {
                    ymd_.append_text(second);
                } else if (int month = month_of(second); month > 0) {
                    ymd_.append_value(month, Ymd::month_label);
                } else {
                    bail();
                }
                if (idx + 3 < n_ && l_[idx + 3].is(separator)) {
                    const Token& third = at(idx + 4);
                    if (int month = month_of(third); month > 0) {
                        ymd_.append_value(month, Ymd::month_label);
                    } else {
                        ymd_.append_text(third);
                    }
                    idx += 2;
                }
                idx += 1;
            }
            idx += 1;
        } else if (idx + 1 >= n_ || is_jump(l_[idx + 1])) {
            if (idx + 2 < n_ && ampm_of(l_[idx + 2]) >= 0) {
                // 12 am
                hour_ = adjust_ampm(value, ampm_of(l_[idx + 2]));
                idx += 1;
            } else {
                ymd_.append_value(value);
            }
            idx += 1;
        } else if (int ampm = ampm_of(l_[idx + 1]); ampm >= 0 && value < 24) {
            // 12am
            hour_ = adjust_ampm(value, ampm);
            idx += 1;
        } else if (ymd_.could_be_day(value)) {
            ymd_.append_value(value);
        } else {
            bail();
        }
        return idx;
    }
};

}  // namespace

long long convert_year(long long year, YearRule rule) {
    if (year < 100) {
        year += rule.century;
        if (year >= rule.year + 50) {
            year -= 100;
        } else if (year < rule.year - 50) {
            year += 100;
        }
    }
    return year;
}

std::optional<WrittenDate> written_date(const char* text, std::ptrdiff_t length) {
    if (length == 0 || length > longest_written) {
        return std::nullopt;
    }
    try {
        Token tokens[most_tokens];
        int count = Lexer(text, length).split(tokens);
        for (int i = 0; i < count; ++i) {
            if (tokens[i].kind == Kind::number && tokens[i].length > longest_number) {
                return std::nullopt;
            }
        }
        return Walk(tokens, count).run();
    } catch (const Bail&) {
        return std::nullopt;
    }
}

const DefaultTables& default_tables() {
    static const DefaultTables tables{jump_table, weekday_table, month_table, hms_table,
                                      ampm_table, utczone_table, pertain_table};
    return tables;
}

std::span<const char* const> default_utc_zone_list() { return utc_zone_list; }

}  // namespace horizon
