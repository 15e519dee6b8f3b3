#include "Foundation/BoundedInput.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ko
{
namespace
{
    juce::String errnoText (int error) { return juce::String (std::strerror (error)); }

    // Position just past the first occurrence of terminator at or after p, or end.
    const char* skipPast (const char* p, const char* end, const char* terminator)
    {
        const auto length = std::strlen (terminator);
        for (; p + length <= end; ++p)
            if (std::memcmp (p, terminator, length) == 0)
                return p + length;
        return end;
    }

    bool startsWith (const char* p, const char* end, const char* prefix)
    {
        const auto length = std::strlen (prefix);
        return p + (std::ptrdiff_t) length <= end && std::memcmp (p, prefix, length) == 0;
    }

    // The white space of JUCE's 8-bit character test. Beyond ASCII its parsers ask the C
    // library, which depends on the locale: the scanners below never rely on that.
    bool isSpace (char c) { return c == ' ' || (c >= 9 && c <= 13); }

    // The characters JUCE's XML parser takes into a tag or attribute name (its ASCII table).
    bool isNameChar (char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
            || c == ':' || c == '.';
    }

    bool isDigit (char c) { return c >= '0' && c <= '9'; }
    bool isHexDigit (char c) { return isDigit (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    /* True when every byte sequence is well-formed UTF-8. JUCE's decoder reads an overlong
       sequence as the ASCII character it encodes (C0 BC is '<' to the parser) and steps over
       a broken one without looking at the bytes it skips, so a text that is not strict UTF-8
       would show the parser other markup than a byte-wise count sees. Encoded surrogates are
       let through: they decode to no ASCII character, and JUCE's own JSON parser produces
       them from "\u" escapes, so a file this program wrote back may hold them. */
    bool isStrictUtf8 (const char* p, const char* end)
    {
        while (p < end)
        {
            const auto lead = (juce::uint8) *p;
            if (lead < 0x80)
            {
                ++p;
                continue;
            }

            int length = 0;
            juce::uint8 low = 0x80, high = 0xbf;
            if (lead >= 0xc2 && lead <= 0xdf)
                length = 2;
            else if (lead == 0xe0)
            {
                length = 3;
                low = 0xa0;
            }
            else if (lead >= 0xe1 && lead <= 0xef)
                length = 3;
            else if (lead == 0xf0)
            {
                length = 4;
                low = 0x90;
            }
            else if (lead >= 0xf1 && lead <= 0xf3)
                length = 4;
            else if (lead == 0xf4)
            {
                length = 4;
                high = 0x8f;
            }
            else
                return false;

            if (end - p < length)
                return false;
            if ((juce::uint8) p[1] < low || (juce::uint8) p[1] > high)
                return false;
            for (int i = 2; i < length; ++i)
                if (((juce::uint8) p[i] & 0xc0) != 0x80)
                    return false;
            p += length;
        }
        return true;
    }

    struct Scan
    {
        int deepest = 0;
        const char* problem = nullptr; ///< set when the text cannot be vouched for
    };

    /* Two costs of JUCE's parsers grow with the square of what a text holds, so that a
       file well inside any size bound can hold the host for hours at every start: every
       distinct attribute or property name joins a global sorted array (one insertion each),
       and an XML attribute value is rebuilt at its full length for every character
       reference in it. A JSON object also looks up each new member among those before it.
       Files this program writes hold a few dozen names and a handful of references per
       value. */
    constexpr size_t maxDistinctNames = 10000;                          // some 0.1 s of insertions
    constexpr juce::uint64 maxReferenceCopyBytes = (juce::uint64) 1 << 39; // some 1 s of copying
    constexpr juce::uint64 maxMemberLookups = (juce::uint64) 1 << 28;      // some 0.2 s of lookups

    // Distinct names, counted as written (two spellings of one name count twice).
    struct NameCount
    {
        bool add (const char* start, const char* finish)
        {
            names.insert (std::string_view (start, (size_t) (finish - start)));
            return names.size() <= maxDistinctNames;
        }

        std::unordered_set<std::string_view> names;
    };

    /* Follows JUCE 7's XmlDocument through a text in the form this program (and JUCE's
       writer) produces: an optional prolog of white space, comments and processing
       instructions; elements whose names and attributes are plain ASCII with quoted values;
       character references of the forms "&name;", "&#123;" and "&#x1F;"; comments and CDATA
       inside elements. In that form the parser nests exactly as deep as the elements do.
       Anything else (a document type declaration, whose entities the parser expands and
       re-parses as markup; a stray '<' or '&'; white space or other characters inside a tag)
       could make the parser nest where a count does not, and a processing instruction inside
       an element followed by text sends it into an endless loop: those are reported as a
       problem instead of counted, as are attribute names and references beyond the costs
       above. A text that simply ends early stops the count, and so does text before the
       first element: the parser stops there too. Like the parser, the scan ends after the
       first element. */
    Scan scanXml (const char* p, const char* const end, int limit)
    {
        Scan s;
        auto fail = [&s] (const char* why)
        {
            s.problem = why;
            return s;
        };

        if (! isStrictUtf8 (p, end))
            return fail ("it is not valid UTF-8");

        // A character reference at p ('&'), stepped over; false when it is not one of the
        // three forms (the parser reads past the end of a text that stops inside "&#x").
        auto reference = [&p, end]
        {
            const char* q = p + 1;
            if (q < end && *q == '#')
            {
                ++q;
                const bool hex = q < end && (*q == 'x' || *q == 'X');
                if (hex)
                    ++q;
                const char* const digits = q;
                while (q < end && (hex ? isHexDigit (*q) : isDigit (*q)))
                    ++q;
                if (q == digits || q - digits > (hex ? 8 : 12))
                    return false;
            }
            else
            {
                const char* const name = q;
                while (q < end && isNameChar (*q))
                    ++q;
                if (q == name)
                    return false;
            }

            if (q == end || *q != ';')
                return false;
            p = q + 1;
            return true;
        };

        auto skipSpace = [&p, end]
        {
            while (p < end && isSpace (*p))
                ++p;
        };

        NameCount names;
        juce::uint64 work = 0;

        // The prolog.
        for (;;)
        {
            skipSpace();
            if (p == end)
                return s;
            if (startsWith (p, end, "<?"))
                p = skipPast (p + 2, end, "?>");
            else if (startsWith (p, end, "<!--"))
                p = skipPast (p + 4, end, "-->");
            else if (startsWith (p, end, "<!"))
                return fail ("it holds a document type declaration");
            else if (*p == '<')
                break;
            else if ((juce::uint8) *p < 0x80)
                return s; // the parser finds no element and stops
            else
                return fail ("it starts with characters the parser may take for white space");
        }

        int depth = 0;
        for (;;)
        {
            // p is at the '<' of a start tag.
            ++p;
            if (p == end)
                return s;
            if (! isNameChar (*p))
                return fail ("it holds a '<' that starts no tag");
            while (p < end && isNameChar (*p))
                ++p;

            bool opened = false;
            for (;;)
            {
                skipSpace();
                if (p == end)
                    return s;
                if (*p == '>')
                {
                    ++p;
                    opened = true;
                    break;
                }
                if (*p == '/')
                {
                    if (p + 1 == end)
                        return s;
                    if (p[1] != '>')
                        return fail ("it holds a malformed tag");
                    p += 2;
                    break;
                }
                if (! isNameChar (*p))
                    return fail ("it holds a malformed tag");

                const char* const name = p;
                while (p < end && isNameChar (*p))
                    ++p;
                if (! names.add (name, p))
                    return fail ("it holds more different attribute names than the parser reads in reasonable time");
                skipSpace();
                if (p == end)
                    return s;
                if (*p != '=')
                    return fail ("it holds an attribute without a value");
                ++p;
                skipSpace();
                if (p == end)
                    return s;
                if (*p != '"' && *p != '\'')
                    return fail ("it holds an attribute value without quotes");

                const char quote = *p++;
                const char* const value = p;
                juce::uint64 references = 0;
                for (;;)
                {
                    if (p == end)
                        return s;
                    if (*p == quote)
                    {
                        work += references * (juce::uint64) (p - value);
                        if (work > maxReferenceCopyBytes)
                            return fail ("it holds attribute values with more character references than the parser "
                                         "reads in reasonable time");
                        ++p;
                        break;
                    }
                    if (*p == '&')
                    {
                        if (! reference())
                            return fail ("it holds a malformed character reference");
                        ++references;
                        continue;
                    }
                    ++p;
                }
            }

            if (opened && ++depth > s.deepest)
            {
                s.deepest = depth;
                if (depth > limit)
                    return s;
            }
            if (depth == 0)
                return s; // the parser reads one element

            // Content, up to the next start tag.
            for (;;)
            {
                if (p == end)
                    return s;
                if (*p == '&')
                {
                    if (! reference())
                        return fail ("it holds a malformed character reference");
                    continue;
                }
                if (*p != '<')
                {
                    ++p;
                    continue;
                }

                if (startsWith (p, end, "</"))
                {
                    p += 2;
                    if (p == end)
                        return s;
                    if (! isNameChar (*p))
                        return fail ("it holds a malformed end tag");
                    while (p < end && isNameChar (*p))
                        ++p;
                    skipSpace();
                    if (p == end)
                        return s;
                    if (*p != '>')
                        return fail ("it holds a malformed end tag");
                    ++p;
                    if (--depth == 0)
                        return s;
                }
                else if (startsWith (p, end, "<!--"))
                    p = skipPast (p + 4, end, "-->");
                else if (startsWith (p, end, "<![CDATA["))
                    p = skipPast (p + 9, end, "]]>");
                else if (startsWith (p, end, "<?"))
                {
                    // The parser skips it, finds text, steps back to it and skips it again,
                    // for ever.
                    return fail ("it holds a processing instruction inside an element");
                }
                else if (startsWith (p, end, "<!"))
                    return fail ("it holds a declaration inside an element");
                else
                    break;
            }
        }
    }

    /* Arrays and objects of a JSON text, counted the way JUCE 7's JSON parser reads it:
       strings may be quoted with ' as well as ", and after a minus sign (and white space) the
       parser takes the next character as a digit whatever it is, so that character starts
       no string and no array. White space beyond ASCII is skipped there as well, since the
       parser's test for it depends on the locale. Object member names are counted against
       the costs above. */
    Scan scanJson (const char* p, const char* const end, int limit)
    {
        Scan s;
        if (! isStrictUtf8 (p, end))
        {
            s.problem = "it is not valid UTF-8";
            return s;
        }

        int depth = 0;
        char quote = 0;
        const char* stringStart = nullptr;

        NameCount names;
        juce::uint64 work = 0;
        std::vector<int> members; // per open array (-1) or object (its members so far)

        while (p < end)
        {
            const char c = *p++;

            if (quote != 0)
            {
                if (c == '\\' && p < end)
                    ++p;
                else if (c == quote)
                {
                    quote = 0;

                    // A name when a ':' follows: it joins the parser's name pool, and its
                    // object looks it up among the members before it.
                    const char* q = p;
                    while (q < end && (isSpace (*q) || (juce::uint8) *q >= 0x80))
                        ++q;
                    if (q < end && *q == ':' && ! members.empty() && members.back() >= 0)
                    {
                        work += (juce::uint64) members.back()++;
                        if (! names.add (stringStart, p - 1) || work > maxMemberLookups)
                        {
                            s.problem = "it holds more names than the parser reads in reasonable time";
                            return s;
                        }
                    }
                }
            }
            else if (c == '"' || c == '\'')
            {
                quote = c;
                stringStart = p;
            }
            else if (c == '[' || c == '{')
            {
                members.push_back (c == '{' ? 0 : -1);
                if (++depth > s.deepest)
                {
                    s.deepest = depth;
                    if (depth > limit)
                        return s;
                }
            }
            else if ((c == ']' || c == '}') && depth > 0)
            {
                members.pop_back();
                --depth;
            }
            else if (c == '-')
            {
                while (p < end && (isSpace (*p) || (juce::uint8) *p >= 0x80))
                    ++p;
                if (p == end)
                {
                    // The parser would read the terminating zero as a digit and go on past it.
                    s.problem = "it ends after a minus sign";
                    return s;
                }
                ++p;
            }
        }

        return s;
    }

    // What the public depth functions answer for a scan: a text that cannot be vouched for
    // counts as deeper than the limit.
    int depthOf (const Scan& s, int limit)
    {
        if (s.problem == nullptr)
            return s.deepest;
        return limit < std::numeric_limits<int>::max() ? std::max (limit, 0) + 1 : limit;
    }

    const char* begin (const juce::String& text) { return text.toRawUTF8(); }
    const char* finish (const juce::String& text) { return text.toRawUTF8() + text.getNumBytesAsUTF8(); }
} // namespace

BoundedInput::Text BoundedInput::readTextFile (const juce::File& file, juce::int64 maxBytes)
{
    Text result;
    const auto path = file.getFullPathName();

    // The text is measured in int further on (and by juce::String).
    maxBytes = juce::jlimit ((juce::int64) 0, (juce::int64) std::numeric_limits<int>::max() - 65536, maxBytes);

    // Non-blocking, so that a named pipe cannot hold the reader; the type is checked on the
    // open descriptor, so the file cannot be swapped between the check and the read.
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        const int error = errno;
        result.error = error == ENOENT ? juce::String ("does not exist") : "cannot be read: " + errnoText (error);
        result.failure = error == ENOENT ? Failure::missing : Failure::unreadable;
        return result;
    }

    struct stat info {};
    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        ::close (fd);
        result.error = "is not a regular file";
        result.failure = Failure::unreadable;
        return result;
    }

    if ((juce::int64) info.st_size > maxBytes)
    {
        ::close (fd);
        result.error = "is larger than " + juce::String (maxBytes) + " bytes (" + juce::String ((juce::int64) info.st_size) + ")";
        result.failure = Failure::tooLarge;
        return result;
    }

    juce::MemoryBlock bytes;
    bytes.ensureSize ((size_t) info.st_size + 1);
    size_t used = 0;

    for (;;)
    {
        // One byte more than the bound is asked for, so that a file that grew is noticed.
        if ((juce::int64) used > maxBytes)
        {
            ::close (fd);
            result.error = "is larger than " + juce::String (maxBytes) + " bytes";
            result.failure = Failure::tooLarge;
            return result;
        }

        if (bytes.getSize() < used + 65536)
            bytes.setSize (used + 65536, false);

        const auto got = ::read (fd, static_cast<char*> (bytes.getData()) + used, bytes.getSize() - used);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close (fd);
            result.error = "cannot be read: " + errnoText (error);
            result.failure = Failure::unreadable;
            return result;
        }
        if (got == 0)
            break;
        used += (size_t) got;
    }
    ::close (fd);

    auto* data = static_cast<const char*> (bytes.getData());
    if (used >= 3 && (juce::uint8) data[0] == 0xef && (juce::uint8) data[1] == 0xbb && (juce::uint8) data[2] == 0xbf)
    {
        data += 3;
        used -= 3;
    }

    if (std::memchr (data, 0, used) != nullptr || ! isStrictUtf8 (data, data + used))
    {
        result.error = "is not valid UTF-8 text";
        result.failure = Failure::notText;
        return result;
    }

    result.text = juce::String::fromUTF8 (data, (int) used);
    result.ok = true;
    return result;
}

int BoundedInput::xmlDepth (const juce::String& text, int limit)
{
    return depthOf (scanXml (begin (text), finish (text), limit), limit);
}

int BoundedInput::jsonDepth (const juce::String& text, int limit)
{
    return depthOf (scanJson (begin (text), finish (text), limit), limit);
}

std::unique_ptr<juce::XmlElement> BoundedInput::parseXml (const juce::String& text, juce::String& error)
{
    const auto scan = scanXml (begin (text), finish (text), maxNestingDepth);
    if (scan.problem != nullptr)
    {
        error = "is not valid XML: " + juce::String (scan.problem);
        return {};
    }
    if (scan.deepest > maxNestingDepth)
    {
        error = "is nested deeper than " + juce::String (maxNestingDepth) + " levels";
        return {};
    }

    juce::XmlDocument document (text);
    auto element = document.getDocumentElement();
    if (element == nullptr)
        error = "is not valid XML: " + (document.getLastParseError().isNotEmpty() ? document.getLastParseError() : juce::String ("no element"));
    return element;
}

juce::var BoundedInput::parseJson (const juce::String& text, juce::String& error)
{
    const auto scan = scanJson (begin (text), finish (text), maxNestingDepth);
    if (scan.problem != nullptr)
    {
        error = "is not valid JSON: " + juce::String (scan.problem);
        return {};
    }
    if (scan.deepest > maxNestingDepth)
    {
        error = "is nested deeper than " + juce::String (maxNestingDepth) + " levels";
        return {};
    }

    juce::var parsed;
    const auto result = juce::JSON::parse (text, parsed);
    if (result.failed())
    {
        error = "is not valid JSON: " + result.getErrorMessage();
        return {};
    }
    return parsed;
}

juce::File BoundedInput::setAside (const juce::File& file, bool move)
{
    for (int n = 1; n < 1000; ++n)
    {
        const auto copy = sibling (file, file.getFileName() + ".bad" + (n > 1 ? juce::String (n) : juce::String()));
        if (copy.exists())
            continue;

        if (move)
        {
            // rename(2) would replace a copy made meanwhile; link(2) never replaces.
            if (::link (file.getFullPathName().toRawUTF8(), copy.getFullPathName().toRawUTF8()) == 0)
            {
                file.deleteFile();
                return copy;
            }
            if (errno == EEXIST)
                continue;
            if (file.moveFileTo (copy))
                return copy;
            return {};
        }

        // Only a regular file is copied: reading a pipe or a device such as /dev/zero would
        // block or never end.
        struct stat info {};
        if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
            return {};

        // Copied through a temporary name so that a copy under the final name is always complete.
        const auto temp = sibling (file, copy.getFileName() + ".tmp");
        temp.deleteFile();
        if (! file.copyFileTo (temp))
        {
            temp.deleteFile();
            return {};
        }
        const bool linked = ::link (temp.getFullPathName().toRawUTF8(), copy.getFullPathName().toRawUTF8()) == 0;
        const bool taken = ! linked && errno == EEXIST;
        temp.deleteFile();
        if (linked)
            return copy;
        if (! taken)
            return {};
    }
    return {};
}

juce::File BoundedInput::sibling (const juce::File& file, const juce::String& name)
{
    return juce::File (file.getParentDirectory().getFullPathName() + juce::File::getSeparatorString() + name);
}
} // namespace ko
