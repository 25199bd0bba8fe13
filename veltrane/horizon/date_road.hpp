// The date road as the tool's loop uses it: the dates of one list converted
// by native code alone, as far as the road takes them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "veltrane/horizon/horizon.hpp"

namespace horizon {

// A local date as datetime.datetime.now() gives it.
struct Today {
    int year;
    int month;
    int day;
    bool operator==(const Today&) const = default;
};

// The tool's conversion of its dates, `[conv_date(date) for date in dates]`,
// for an exact list. Each `convert` starts at a place in the list and answers
// the dates that follow, one after another, while the namespace's conv_date is
// the module's own and the road answers them; it runs no Python code, so
// nothing the gate reads changes between two of its dates (CPython 3.12 runs
// the garbage collector and signal handlers only from the interpreter loop).
// It stops at the list's end or at the first date it leaves to a call of
// conv_date, which the tool then makes; the next `convert` asks the gate
// afresh. What one keeps for the next is only the answers of written dates,
// each given again only where the gate opens for it and today is the same day.
class ToolDates {
public:
    struct Converted {
        py::list texts;      // conv_date's result for each date answered, in order
        Py_ssize_t stopped;  // the place of the first date not answered: the list's length, or one for conv_date
    };
    // Nothing where not one date was answered.
    std::optional<Converted> convert(const Namespace& g, py::handle dates, Py_ssize_t from);

    // The written dates' answers kept from one `convert` to the next.
    class Memo {
    public:
        struct Answer {
            py::object text;
            std::optional<Today> today;  // the day it was read for, where it took a part from today
            bool has_time;
            bool utc;
            bool month_length;  // no day in the text: calendar's month lengths capped today's
        };
        const Answer* kept(py::handle dt);
        void keep(py::handle dt, Answer answer);

    private:
        // Texts (exact str) to their place in `answers`; a run keeps at most
        // kept_most of them, so that its memory stays bounded.
        static constexpr std::size_t kept_most = 1024;
        py::object index_;
        std::vector<Answer> answers_;
    };

private:
    Memo memo_;
};

}  // namespace horizon
