// The date road as the tool's loop uses it: a run of dates converted one
// after another by native code alone.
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

// One run of the tool's dates. Between two dates of a run only the tool's own
// native code runs (the look-up of conv_date, the recursion guard, the road),
// never Python code (CPython 3.12 runs the garbage collector and signal
// handlers only from the interpreter loop, and none of it lets the GIL go):
// nothing the gate reads can change there, so once the gate has opened for a
// kind of text, its answer holds for the next text of that kind. The run
// forgets it whenever Python code may have run in between.
class DateRoadRun {
public:
    // As iso_date_text, the gate's answer kept for the run.
    std::optional<py::object> iso_date_text(const Namespace& g, py::handle dt);

    // conv_date's result while the gate has stayed open for this kind of text
    // since the run's last date, or nullopt, with nothing asked of the gate.
    // The tool asks this first: no Python code has run since its last look-up
    // of conv_date and its last recursion guard, so both would give what they gave.
    std::optional<py::object> while_open(const Namespace& g, py::handle dt);

    // Python code may have run since the last date (a call, an iterator's
    // next): the gate is asked afresh for the next one.
    void python_may_have_run() { opened_kinds = 0; }

    // A written date's answer kept for the run: given again for the same
    // text while the gate stays open for its kind, and for a text whose
    // answer took a part from today, while today is the same day.
    struct KeptAnswer {
        py::object text;
        std::optional<Today> today;
        bool has_time;
        bool utc;
        bool month_length;  // no day in the text: calendar's month lengths capped today's
    };
    const KeptAnswer* kept(py::handle dt);
    void keep(py::handle dt, KeptAnswer answer);

    // Kept by the gate: the kinds of text it opened for in this run, its count
    // of watched changes before it last checked, and the namespace it checked.
    unsigned opened_kinds = 0;
    std::uint64_t changes = 0;
    const void* checked_namespace = nullptr;

private:
    // Texts (exact str) to their place in `answers`; a run keeps at most
    // kept_most of them, so that its memory stays bounded.
    static constexpr std::size_t kept_most = 1024;
    py::object kept_index_;
    std::vector<KeptAnswer> answers_;
};

}  // namespace horizon
