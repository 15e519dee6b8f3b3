/*
 * Turns typed text into a folder directly under the sessions parent, or into a translated reason
 * for refusing it. folderFor has refusalFor judge the filtered and trimmed name, then joins that
 * same legal name to the parent and checks where the result landed. Nothing here creates the
 * folder or looks whether it already exists.
 */
#include "Session/SessionNames.h"

namespace ko
{
juce::String SessionNames::legalName (const juce::String& typedName)
{
    return juce::File::createLegalFileName (typedName).trim();
}

juce::String SessionNames::refusalFor (const juce::String& typedName)
{
    const auto name = legalName (typedName);

    if (name.isEmpty())
        return juce::translate ("Type a name for the session. Names made only of characters that cannot appear in a "
                                "folder name are not accepted.");

    if (name == "." || name == "..")
        return juce::translate ("\".\" and \"..\" cannot be used as a session name.");

    // "." and ".." were caught above with their own message, so this meets names like ".demo".
    if (name.startsWithChar ('.'))
        return juce::translate ("A session name cannot start with \".\" (the folder would be hidden).");

    if (name.startsWithChar ('-'))
        return juce::translate ("A session name cannot start with \"-\".");

    for (const auto c : name)
        if (c < 0x20 || c == 0x7f)
            return juce::translate ("A session name cannot contain control characters such as line breaks or tabs.");

    // Case is ignored because some file systems treat both spellings as one folder.
    if (name.equalsIgnoreCase (logFolderName))
        return juce::translate ("This name belongs to the log folder. Choose another name for the session.");

    return {};
}

SessionNames::Target SessionNames::folderFor (const juce::File& sessionsParent, const juce::String& typedName)
{
    if (auto refusal = refusalFor (typedName); refusal.isNotEmpty())
        return { {}, refusal };

    const auto folder = sessionsParent.getChildFile (legalName (typedName));

    // getChildFile resolves "..", "~" and separators: whatever got past the checks above,
    // the folder must sit directly in the sessions parent.
    if (folder.getParentDirectory() != sessionsParent)
        return { {},
                 juce::translate ("The session folder must be directly inside the sessions folder. Choose "
                                  "another name.") };

    return { folder, {} };
}
} // namespace ko
