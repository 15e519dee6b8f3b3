#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace ko::test
{
/** Records, while it exists, every fsync and every rename this process makes, in order,
    with the paths involved: what a durable write does on its way to the disk.

    How: the test program defines fsync and rename itself (in SyncTrap.cpp, pulled into
    the programs that use this class) and makes the system calls directly, so the calls
    of our code and JUCE's reach it. One trap at a time. */
class SyncTrap
{
public:
    struct Event
    {
        bool isSync = false;
        juce::String path; ///< the synced file or folder, or the rename's source
        juce::String to;   ///< the rename's target
    };

    SyncTrap();
    ~SyncTrap();

    SyncTrap (const SyncTrap&) = delete;
    SyncTrap& operator= (const SyncTrap&) = delete;

    std::vector<Event> events() const;

    /** Index of the first sync of that file or folder at or after `from`; -1 when none. */
    int syncOf (const juce::File& fileOrFolder, int from = 0) const;

    /** Index of the first rename of `from` onto `to`; -1 when none. */
    int renameOf (const juce::File& from, const juce::File& to) const;

    /** One line per event, for a failure message. */
    juce::String describe() const;
};
} // namespace ko::test
