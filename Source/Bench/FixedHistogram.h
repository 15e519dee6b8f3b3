#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace ko
{

/** A histogram over one of the bench's fixed, versioned edge ladders, so that
    histograms from different runs, machines and builds compare bin for bin.

    Bin i covers [edge i, edge i + 1). Every finite edge is a whole number of quarter
    microseconds, so every edge is an exact double. The ladders, their text forms and
    their hashes are process-wide and immutable once built (thread-safe one-time
    construction); a histogram itself belongs to one thread at a time. */
class FixedHistogram
{
public:
    /** The ladder's id is its name wherever it is written. */
    enum class Ladder : int
    {
        dur_us_v1 = 0,
        stall_us_v1 = 1,
        wake_us_v1 = 2
    };

    static constexpr int numLadders = 3;

    Ladder ladder = Ladder::dur_us_v1;
    std::vector<std::uint64_t> counts; // one per bin after reset(), all 0

    /** Sets the ladder and makes counts one zero per bin. */
    void reset (Ladder);

    /** Counts one value: a NaN is ignored, as is every value while counts is empty; a
        value equal to an edge lands in the bin starting there; below the first edge in
        bin 0; +inf in the last bin. Allocates nothing. */
    void add (double value) noexcept;

    /** The ladder's edges in microseconds. Values outside the enumeration give
        dur_us_v1. */
    static const std::vector<double>& edgesFor (Ladder);

    /** "dur_us_v1", "stall_us_v1" or "wake_us_v1" (dur_us_v1 for any other value). */
    static juce::String ladderId (Ladder);

    /** Number of bins (edges - 1). */
    static int binCount (Ladder);

    /** One line per bin: lo TAB hi LF, three decimals, nothing else. */
    static juce::String renderEdges (Ladder);

    /** One line per count: lo TAB hi TAB count LF, with this histogram's ladder. Counts
        beyond the ladder's bins are not rendered. */
    juce::String renderRows() const;

    /** The CRC-32 of renderEdges (ladder), computed once per ladder. */
    static std::uint32_t edgesHashFor (Ladder);

    /** Writes folder/<ladder id>.tsv through <ladder id>.tsv.tmp, which is renamed over
        the target in one step: a reader sees the old file or the new one, never none.
        False on any failure (the target is then untouched). */
    static bool writeSchemaFile (Ladder, const juce::File& folder);

    /** Checks every ladder against its declared shape; false with the first failure's
        text in why (empty on success). */
    static bool selfTest (juce::String& why);
};

} // namespace ko
