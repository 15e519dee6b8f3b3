#pragma once

#include <juce_core/juce_core.h>

namespace ko
{
/** The current session and its files. */
class SessionManager
{
public:
    /** The session file named by "last-open-session.txt" in the log folder, when that
        file still exists; otherwise the empty file. */
    static juce::File readLastOpenSessionMarker();
};
} // namespace ko
