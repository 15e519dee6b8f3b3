#pragma once

#include <juce_core/juce_core.h>

namespace ko
{
/** Turns a typed session name into the session's folder under the sessions parent.

    A session name becomes a folder name, and JUCE's legal-name filter leaves through
    names that are not a folder of their own: "." and ".." name the parent itself or
    the folder above it; a leading "." hides the folder from the file manager; a leading
    "-" reads as an option to every command-line tool the folder is handed to; control
    characters break the one-path-per-line recents list and every log line; and the
    log folder's name would mix a session into the diagnostics. Such names are refused
    with a message the user can act on. */
class SessionNames
{
public:
    /** The name of the log folder ("KO Stagebay Logs"), which may live in the sessions parent. */
    static constexpr const char* logFolderName = "KO Stagebay Logs";

    /** The typed name passed through juce::File::createLegalFileName and trimmed. */
    static juce::String legalName (const juce::String& typedName);

    /** Why the legal form of the typed name cannot name a session folder (translated);
        empty when it can. */
    static juce::String refusalFor (const juce::String& typedName);

    struct Target
    {
        juce::File folder;    ///< parent / legal name; the empty file when refused
        juce::String refusal; ///< translated reason; empty when the folder may be used
        bool ok() const noexcept { return refusal.isEmpty(); }
    };

    /** The session folder for the typed name inside the sessions parent. Besides the
        refusals above, a joined path whose parent is not `sessionsParent` is refused. */
    static Target folderFor (const juce::File& sessionsParent, const juce::String& typedName);
};
} // namespace ko
