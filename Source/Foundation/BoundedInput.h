#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace ko
{
/** Everything that reads a file the user or an earlier run left behind goes through here
    before a parser sees the bytes.

    JUCE's XML and JSON parsers recurse once per nesting level on the calling thread: a
    damaged or hostile file nested a few tens of thousands deep overflows the message
    thread's stack and kills the host at every start. The size and the depth are therefore
    checked on the raw text first, and a file that fails is set aside under a new name
    (never over an earlier copy) so that nothing of the user's is lost. */
struct BoundedInput
{
    /** Deeper than any file this program writes (sessions nest about six levels). */
    static constexpr int maxNestingDepth = 256;

    /** Why a bounded read gave no text, for a caller that acts on the kind; the error
        text says it for the log. */
    enum class Failure
    {
        none,
        missing,    ///< "does not exist"
        unreadable, ///< "is not a regular file", "cannot be read: ..."
        tooLarge,   ///< "is larger than ..."
        notText     ///< "is not valid UTF-8 text"
    };

    /** The outcome of a bounded read: the text, or why there is none. */
    struct Text
    {
        bool ok = false;
        juce::String text;
        juce::String error; ///< "does not exist", "is not a regular file", "is larger than ...", "cannot be read: ..."
        Failure failure = Failure::none;
    };

    /** Reads a regular file of at most maxBytes as UTF-8 text (a byte order mark is
        skipped). Devices, pipes and folders are refused without reading them. */
    static Text readTextFile (const juce::File& file, juce::int64 maxBytes);

    /** The deepest element nesting of an XML text, counted without building anything the
        way JUCE's parser would nest it. Comments, CDATA, processing instructions and quoted
        attribute values are skipped. A text the count cannot vouch for (not strict UTF-8, a
        document type declaration, or markup outside plain tags and character references)
        counts as deeper than limit, since the parser might nest it without bound. Counting
        stops once limit is exceeded. */
    static int xmlDepth (const juce::String& text, int limit = maxNestingDepth);

    /** The deepest nesting of arrays and objects of a JSON text (strings in either quote
        skipped). A text that is not strict UTF-8 counts as deeper than limit. Counting stops
        once limit is exceeded. */
    static int jsonDepth (const juce::String& text, int limit = maxNestingDepth);

    /** Parses XML only when it is nested no deeper than maxNestingDepth; otherwise, or
        when it does not parse, returns null and says why in error. */
    static std::unique_ptr<juce::XmlElement> parseXml (const juce::String& text, juce::String& error);

    /** Parses JSON only when it is nested no deeper than maxNestingDepth; otherwise, or
        when it does not parse, returns a void var and says why in error. */
    static juce::var parseJson (const juce::String& text, juce::String& error);

    /** Copies (or, with move, renames) a damaged file to "<name>.bad", or "<name>.bad2",
        "<name>.bad3" ... when earlier copies exist: an older damaged copy is never written
        over. Returns the copy, or a default File when nothing could be set aside. */
    static juce::File setAside (const juce::File& file, bool move);

    /** The file called name in the same folder as file. Joined as text: juce::File would
        take a name starting with "~" as a path from the home folder. */
    static juce::File sibling (const juce::File& file, const juce::String& name);
};
} // namespace ko
