// The date road as the tool's loop uses it: a run of dates converted one
// after another by native code alone.
#pragma once

#include <cstdint>
#include <optional>

#include "veltrane/horizon/horizon.hpp"

namespace horizon {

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

    // Kept by the gate: the kinds of text it opened for in this run, its count
    // of watched changes before it last checked, and the namespace it checked.
    unsigned opened_kinds = 0;
    std::uint64_t changes = 0;
    const void* checked_namespace = nullptr;
};

}  // namespace horizon
