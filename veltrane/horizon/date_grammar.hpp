// The date-time grammar of the date road: which texts the road may answer,
// read from their characters alone.
#pragma once

#include <cstddef>
#include <optional>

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

}  // namespace horizon
