// The date-time grammar of the date road: which texts the road may answer,
// read from their characters alone.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace horizon {

// The characters of the answer: the date that opens every text of the grammar.
constexpr std::ptrdiff_t iso_date_length = 10;

// What the gate is asked about a text of the grammar.
struct IsoText {
    bool has_time;  // a time of day follows the date
    bool utc;       // its zone is Z or a zero offset, which dateutil names "UTC"
};

// The kind of `text` (`length` ASCII characters) when it is a date of the
// grammar, optionally followed by a time of day and a zone; nullopt otherwise.
std::optional<IsoText> iso_text(const char* text, std::ptrdiff_t length);

// The default parserinfo's `_year` and `_century`, which its convertyear
// reads for a year written without its century.
struct YearRule {
    long long year;
    long long century;
};

// convertyear for a year the century rule applies to.
long long convert_year(long long year, YearRule rule);

// A written date as the default parser reads it. A year, month or day the
// text does not give is -1, 0 or 0: the parser takes it from today, the day
// capped at the month's length.
struct WrittenDate {
    long long year;     // as written
    bool century_rule;  // convertyear brings it into the century
    int month;
    int day;
    bool has_time;  // a time of day was read, its minutes through Decimal
    bool utc;       // a zero offset, which dateutil names "UTC"
};

// `text` read the way dateutil's default parser reads it (its lexer, then
// the walk over the tokens and the year-month-day resolution), where every
// step it takes is one the grammar knows to end in a date; nullopt for any
// text where the parser would fail or take a step the grammar leaves to it:
// a word outside the default tables, a zone name, a fraction, an hms label,
// a weekday without a day.
std::optional<WrittenDate> written_date(const char* text, std::ptrdiff_t length);

// The default parserinfo's tables, as `_convert` makes them: each name in
// lower case and its index in the class's list.
struct TableEntry {
    const char* name;
    int index;
};
struct DefaultTables {
    std::span<const TableEntry> jump, weekdays, months, hms, ampm, utczone, pertain;
};
const DefaultTables& default_tables();

// parserinfo.UTCZONE as the class lists it, which the parser reads for
// tokens that follow a time of day.
std::span<const char* const> default_utc_zone_list();

}  // namespace horizon
