// The gate every reader of a left-behind file goes through: size, text and nesting are
// checked before JUCE's recursive parsers see the bytes, and damaged files are set aside
// under names that never replace an earlier copy.
#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include "Foundation/BoundedInput.h"
#include "Support/HomeTest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <random>
#include <string>

using ko::BoundedInput;

namespace
{
constexpr int deep = 200000;

// The bytes as they stand, broken UTF-8 included (juce::String keeps them).
juce::String raw (const std::string& bytes)
{
    return juce::String (juce::CharPointer_UTF8 (bytes.data()), juce::CharPointer_UTF8 (bytes.data() + bytes.size()));
}

std::string repeated (const std::string& unit, int times)
{
    std::string s;
    s.reserve (unit.size() * (size_t) times);
    for (int i = 0; i < times; ++i)
        s += unit;
    return s;
}

// Reads the file without decoding it, so two files compare equal only when their bytes do.
std::string bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

// Counts the elements on the longest path, the given one included: "<a><b/></a>" gives 2. JUCE
// keeps text as a child node, so "<a>t</a>" gives 2 as well.
int treeDepth (const juce::XmlElement& e)
{
    int below = 0;
    for (auto* child : e.getChildIterator())
        below = std::max (below, treeDepth (*child));
    return 1 + below;
}

// An array or object is one level above its deepest item and a plain value is 0: "[]" gives 1,
// "[[], 1]" gives 2.
int treeDepth (const juce::var& v)
{
    int below = 0;
    if (auto* array = v.getArray())
        for (const auto& item : *array)
            below = std::max (below, treeDepth (item));
    else if (auto* object = v.getDynamicObject())
        for (const auto& property : object->getProperties())
            below = std::max (below, treeDepth (property.value));
    else
        return 0;
    return 1 + below;
}
} // namespace

//==============================================================================
TEST (BoundedInputDepth, CountsNestingAsTheParsersNestIt)
{
    // A self-closing element adds no level, so in the third text only a and c count. A '>' inside
    // a quoted value does not end the tag, and markup inside comments, CDATA and instructions is
    // not counted: the fourth text has just a and b.
    const std::pair<const char*, int> xml[] = {
        { "<a/>", 0 },
        { "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- a < b -->\r\n<a></a>", 1 },
        { "<a><b/><c><d x=\"&gt;/&amp;\" y='>'/></c></a>", 2 },
        { "<?pi <b>?><a><![CDATA[<b><c>]]><!-- <b> --><b>&lt;&#60;&#x3C;&nbsp;</b ></a>", 2 },
        { "<a>\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xb9</a>", 1 },
        { "<a><b>", 2 },                       // ends early: the parser stops there too
        { "<a></a><b><c><d></d></c></b>", 1 }, // the parser reads one element
    };
    for (const auto& [text, depth] : xml)
        EXPECT_EQ (BoundedInput::xmlDepth (juce::String::fromUTF8 (text)), depth) << text;

    // Brackets inside strings do not count, whether the quotes are double, single or escaped: the
    // third text is one array of plain values. In the second the levels are the object, the array
    // under "a", the array inside it, the object with "b" and its empty array, which makes 5.
    const std::pair<const char*, int> json[] = {
        { "[]", 1 },
        { "{\"a\": [{}, [1, {\"b\": []}]]}", 5 },
        { "[\"[[[\", '[[{', \"\\\"[\", -1, 2e-5]", 1 },
        { "[[[", 3 },
    };
    for (const auto& [text, depth] : json)
        EXPECT_EQ (BoundedInput::jsonDepth (text), depth) << text;
}

// Each text nests 200,000 levels for JUCE's parser, which recurses once per level: if the
// check let one through, this test would die of a stack overflow.
TEST (BoundedInputDepth, DeepTextsNeverReachTheParserHoweverTheyAreWritten)
{
    // Each text hides its nesting from a scan that reads it differently from the parser. In
    // "<a<!--/>-->>" a plain search for "/>" would take every element as closed at once and count
    // nothing. The bytes C0 BC decode to 0 * 64 + 60 = 60, which is '<'. They stand in a literal
    // apart from "a>" because the compiler would otherwise take the 'a' as one more hex digit of
    // \xbc.
    const std::pair<const char*, std::string> xml[] = {
        { "plain elements", repeated ("<a>", deep) },
        { "a comment inside the tag hides a '/>'", "<r>" + repeated ("<a<!--/>-->>", deep) },
        { "a processing instruction inside the tag", "<r>" + repeated ("<a<?/>?>>", deep) },
        { "a document type whose '[' never closes", "<!DOCTYPE d [>" + repeated ("<a>", deep) },
        { "a quote outside any attribute value", "<root><r '>" + repeated ("<a>", deep) },
        { "a broken hex reference eats the comment's '<'", "<r>&#x<!-- " + repeated ("<a>", deep) + " -->" },
        { "an unknown entity the parser reads as markup", "<r>&<a x=';" + repeated ("<a>", deep) },
        { "overlong UTF-8 for '<'",
          "<r>"
              + repeated ("\xc0\xbc"
                          "a>",
                          deep) },
        { "a broken UTF-8 sequence swallows a quote", "<root><r \xc3'>" + repeated ("<a>", deep) },
    };
    for (const auto& [what, bytes] : xml)
    {
        const auto text = raw (bytes);
        // Only passing the bound matters here, not the exact count, since some of these texts
        // never close what they open.
        EXPECT_GT (BoundedInput::xmlDepth (text), BoundedInput::maxNestingDepth) << what;
        juce::String error;
        EXPECT_EQ (BoundedInput::parseXml (text, error), nullptr) << what;
        EXPECT_TRUE (error.isNotEmpty()) << what;
    }

    // A scan that knew only double quotes would start a string at the '"' inside '\"' and miss
    // every bracket after it; the quote after the minus sign sets the same trap. C1 9B decodes to
    // 1 * 64 + 27 = 91, which is '['.
    const std::pair<const char*, std::string> json[] = {
        { "plain arrays", repeated ("[", deep) },
        { "objects", repeated ("{\"a\":", deep) },
        { "a single-quoted string holding '\"'", "['\"'," + repeated ("[", deep) },
        { "a minus sign takes the quote as its digit", "[-\"," + repeated ("[", deep) },
        { "overlong UTF-8 for '['", "[" + repeated ("\xc1\x9b", deep) },
    };
    for (const auto& [what, bytes] : json)
    {
        const auto text = raw (bytes);
        EXPECT_GT (BoundedInput::jsonDepth (text), BoundedInput::maxNestingDepth) << what;
        juce::String error;
        // A refused text gives a void value, and the error says why.
        EXPECT_TRUE (BoundedInput::parseJson (text, error).isVoid()) << what;
        EXPECT_TRUE (error.isNotEmpty()) << what;
    }
}

// JUCE's parser skips a processing instruction inside an element, finds text, steps back
// to the instruction and skips it again, for ever: a text like that never reaches it.
TEST (BoundedInputDepth, AnInstructionBeforeTextInsideAnElementNeverReachesTheParser)
{
    for (const char* text : { "<a><?x?>t</a>", "<a> <?x?> t</a>" })
    {
        juce::String error;
        EXPECT_EQ (BoundedInput::parseXml (text, error), nullptr) << text;
        // These texts are one level deep, so the depth bound cannot be what refuses them; the
        // message shows that the rule on instructions did.
        EXPECT_TRUE (error.contains ("processing instruction")) << error;
    }
}

TEST (BoundedInputDepth, TheBoundItselfIsAllowed)
{
    // Every level is closed again, so depth is the only thing that can decide: a text of exactly
    // the limit is read, and one level more is refused.
    const auto limit = BoundedInput::maxNestingDepth;
    juce::String error;

    EXPECT_NE (BoundedInput::parseXml (repeated ("<a>", limit) + repeated ("</a>", limit), error), nullptr) << error;
    EXPECT_EQ (BoundedInput::parseXml (repeated ("<a>", limit + 1) + repeated ("</a>", limit + 1), error), nullptr);
    EXPECT_TRUE (error.contains ("nested deeper than")) << error;

    // The XML half leaves its own "nested deeper than" behind. Without the clear, the JSON half
    // could pass on that old message.
    error.clear();
    EXPECT_TRUE (BoundedInput::parseJson (repeated ("[", limit) + repeated ("]", limit), error).isArray()) << error;
    EXPECT_TRUE (BoundedInput::parseJson (repeated ("[", limit + 1) + repeated ("]", limit + 1), error).isVoid());
    EXPECT_TRUE (error.contains ("nested deeper than")) << error;
}

// What JUCE's writers produce (every file this program writes) passes the check unchanged.
TEST (BoundedInputDepth, WhatJuceWritesReadsBackUnchanged)
{
    // Holds both kinds of quote, markup characters, line ends, a control character, characters
    // outside ASCII and the ends of a CDATA section and a comment: what a writer has to escape, or
    // a scan could mistake for structure.
    const juce::String awkward
        = juce::String::fromUTF8 ("q\"uo'te <tag> & amp;\r\nline\ttab \x01 \xc3\xa9 \xf0\x9f\x8e\xb9 ]]> -->");

    juce::XmlElement root ("KNOWNPLUGINS");
    auto* e = &root;
    // Starts at 1 because the root is the first level, so the chain reaches the bound exactly. e
    // ends up as the innermost element.
    for (int level = 1; level < BoundedInput::maxNestingDepth; ++level)
    {
        e = e->createNewChildElement ("PLUGIN");
        e->setAttribute ("name", awkward);
        e->setAttribute ("uid", level);
    }
    // The text also keeps the innermost element from being written as a self-closing tag, which
    // would count one level less.
    e->addTextElement (awkward.removeCharacters ("\r")); // the parser reads a CR LF in text as LF

    for (const auto& format :
         { juce::XmlElement::TextFormat(), juce::XmlElement::TextFormat().singleLine().withoutHeader() })
    {
        juce::String error;
        const auto read = BoundedInput::parseXml (root.toString (format), error);
        ASSERT_NE (read, nullptr) << error;
        // With false the attributes must also come back in the order they were written.
        EXPECT_TRUE (read->isEquivalentTo (&root, false));
    }

    juce::var value (juce::Array<juce::var> {});
    // The object is reference counted and belongs to the var made from it below, so it is not
    // deleted here.
    auto* object = new juce::DynamicObject();
    object->setProperty ("text", awkward);
    object->setProperty ("number", -12.5e-3);
    value.append (juce::var (object));
    value.append (-7);
    juce::String error;
    const auto read = BoundedInput::parseJson (juce::JSON::toString (value), error);
    EXPECT_TRUE (error.isEmpty()) << error;
    // Compared as text because two vars that hold objects are equal only when they point to the
    // same object, and the parsed one is a new object.
    EXPECT_EQ (juce::JSON::toString (read), juce::JSON::toString (value));
}

// Texts that nest nothing yet would hold JUCE's parsers for minutes: costs that grow with
// the square of the number of distinct names, or of character references in one value.
TEST (BoundedInputDepth, TextsThatWouldHoldTheParserForMinutesNeverReachIt)
{
    const int many = 1000000;

    // Both XML texts are a single self-closing element with no depth at all, so a check on nesting
    // alone would let them through. The second holds 4,000,000 references of four bytes, 16 MB in
    // one attribute value.
    std::string distinctAttributes = "<a";
    for (int i = 0; i < many; ++i)
        distinctAttributes += " n" + std::to_string (i) + "=''";
    distinctAttributes += "/>";

    const std::pair<const char*, std::string> xml[] = {
        { "a million distinct attribute names", distinctAttributes },
        { "a value of four million references", "<a v='" + repeated ("&lt;", 4 * many) + "'/>" },
    };
    for (const auto& [what, bytes] : xml)
    {
        juce::String error;
        EXPECT_EQ (BoundedInput::parseXml (raw (bytes), error), nullptr) << what;
        EXPECT_TRUE (error.contains ("reasonable time")) << what << ": " << error;
    }

    // Both objects have a million members and one level. The first uses a new key each time, the
    // second repeats "k", and both have to be refused: a repeated key is no way around the bound.
    std::string distinctKeys = "{", oneKey = "{";
    for (int i = 0; i < many; ++i)
    {
        distinctKeys += (i > 0 ? ",\"k" : "\"k") + std::to_string (i) + "\":0";
        oneKey += (i > 0 ? ",\"k\":0" : "\"k\":0");
    }
    for (const auto& bytes : { distinctKeys + "}", oneKey + "}" })
    {
        juce::String error;
        EXPECT_TRUE (BoundedInput::parseJson (raw (bytes), error).isVoid());
        EXPECT_TRUE (error.contains ("reasonable time")) << error;
    }
}

// The shape of a large real file: many elements or records, few names, a few references each.
TEST (BoundedInputDepth, LargeFilesOfTheUsualShapeStillRead)
{
    juce::XmlElement catalogue ("KNOWNPLUGINS");
    for (int i = 0; i < 20000; ++i)
    {
        juce::PluginDescription d;
        // The quotes and angle brackets are written as references, so the whole catalogue holds
        // tens of thousands of them but each value only a few. A bound set on the whole file
        // instead of on one value would refuse it.
        d.name = juce::String::fromUTF8 ("D\xc3\xa9lai \"") + juce::String (i) + "\" <m\xc3\xa4x>";
        d.pluginFormatName = "VST3";
        d.fileOrIdentifier = "/usr/lib/vst3/P" + juce::String (i) + ".vst3";
        d.uniqueId = i + 1;
        // The parent element takes ownership of the child, hence the release.
        catalogue.addChildElement (d.createXml().release());
    }
    juce::String error;
    const auto xml = BoundedInput::parseXml (catalogue.toString(), error);
    ASSERT_NE (xml, nullptr) << error;
    EXPECT_EQ (xml->getNumChildElements(), 20000);

    std::string json ("{\"schema\": 1, \"entries\": [");
    for (int i = 0; i < 20000; ++i)
        json += (i > 0 ? ",{\"fmt\":\"VST3\",\"name\":\"P" : "{\"fmt\":\"VST3\",\"name\":\"P") + std::to_string (i)
            + "\",\"uid\":\"" + std::to_string (i) + "\",\"lat\":{\"44100\":64,\"48000\":64,\"96000\":128}}";
    json += "]}";
    // Each entry has seven members, four of its own and three under "lat", which makes 140,000 in
    // the file though no object holds more than four. A refused text would give a void value here,
    // whose size is 0.
    EXPECT_EQ (BoundedInput::parseJson (raw (json), error)["entries"].size(), 20000) << error;
}

// Random short texts from the tokens that matter to the parsers: whenever the count vouches
// for a text and JUCE parses it, the tree is never deeper than the count.
TEST (BoundedInputDepth, ParsedTreesAreNeverDeeperThanTheCount)
{
    const char* xmlTokens[]
        = { "<a>", "</a>",      "<b/>", "<a x='1'>", "<!--", "-->", "<?",       "?>",       "<![CDATA[", "]]>",
            "'",   "\"",        " y=",  "&",         "&#x",  "&#",  ";",        "&lt;",     "<",         ">",
            "/",   "<!DOCTYPE", "[",    "]",         " ",    "t",   "\xc3\xa9", "\xc0\xbc", "\xc3" };
    const char* jsonTokens[]
        = { "[", "]", "{", "}", "\"", "'", "\\", ",", ":", "-", " ", "1", "e", "\"k\":", "\xc3", "\xc1\x9b" };

    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 random (11);
    // The tokens come in as a reference to the array: std::size needs its length, which a pointer
    // would have lost.
    auto make = [&random] (const auto& tokens)
    {
        std::string s;
        // Between 1 and 24 tokens.
        const int count = 1 + (int) (random() % 24);
        for (int i = 0; i < count; ++i)
            s += tokens[random() % std::size (tokens)];
        return s;
    };

    // Most random texts may be refused or fail to parse, and those check nothing. The counters
    // show at the end that enough trees were really compared.
    int xmlParsed = 0, jsonParsed = 0;
    for (int i = 0; i < 20000; ++i)
    {
        const auto xml = raw (make (xmlTokens));
        // No token opens more than one level, so 24 tokens cannot nest 1000 deep: a higher count
        // can only mean that the check does not vouch for the text.
        const int count = BoundedInput::xmlDepth (xml, 1000);
        // The count has to come before the parser, not after it: these tokens can put an
        // instruction before text inside an element, and the parser never returns from that.
        if (count <= 1000)
            if (const auto tree = juce::parseXML (xml))
            {
                ++xmlParsed;
                // One less, because the tree also counts a self-closing element or a text node at
                // the bottom, which the count leaves out: "<a><b/></a>" has a tree of 2 and a
                // count of 1.
                EXPECT_LE (treeDepth (*tree) - 1, count) << xml;
            }

        const auto json = raw (make (jsonTokens));
        const int jsonCount = BoundedInput::jsonDepth (json, 1000);
        juce::var parsed;
        if (jsonCount <= 1000 && juce::JSON::parse (json, parsed).wasOk())
        {
            ++jsonParsed;
            // Nothing is subtracted here, because plain values are 0 deep in the tree as well.
            EXPECT_LE (treeDepth (parsed), jsonCount) << json;
        }
    }
    EXPECT_GT (xmlParsed, 20);
    EXPECT_GT (jsonParsed, 20);
}

//==============================================================================
class BoundedInputFiles : public ko::test::HomeTest
{
protected:
    juce::File folder() const { return home.root().getChildFile ("files"); }

    // Joined as text: getChildFile would take "~name" as a path from the home folder.
    juce::File in (const juce::String& name) const { return juce::File (folder().getFullPathName() + "/" + name); }

    // Makes the folder on first use and replaces what an earlier call wrote under the same name.
    juce::File write (const juce::String& name, const std::string& bytes)
    {
        folder().createDirectory();
        const auto f = in (name);
        if (bytes.empty())
            f.create(); // replaceWithData would delete the file
        else
            f.replaceWithData (bytes.data(), bytes.size());
        return f;
    }
};

TEST_F (BoundedInputFiles, ReadsOnlyBoundedRegularUtf8Text)
{
    ASSERT_TRUE (folder().getChildFile ("a folder").createDirectory().wasOk());
    const auto pipe = folder().getChildFile ("pipe");
    // Opening a pipe that has no writer blocks the reader, so a reader that opened it the plain
    // way would hang the test instead of failing it.
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    const auto sparse = write ("sparse", "");
    // Stretches the empty file to 2,000,000 bytes without writing them, twice the limit passed
    // below.
    ASSERT_EQ (::truncate (sparse.getFullPathName().toRawUTF8(), 2000000), 0);

    using F = BoundedInput::Failure;
    struct Case
    {
        juce::File file;
        const char* error; // nullptr: read
        F failure;
        const char* text = "";
    };
    // /dev/zero never ends and reports no size, so a check of the size alone would not stop it. E2
    // opens a sequence of three bytes, of which only two are there. The text with the zero byte
    // needs its length of 8 spelled out, or the string would end at the zero. The byte order mark
    // is dropped from the text, and an empty file reads as empty text, unlike a missing one.
    const Case cases[] = {
        { folder().getChildFile ("missing"), "does not exist", F::missing },
        { folder().getChildFile ("a folder"), "is not a regular file", F::unreadable },
        { pipe, "is not a regular file", F::unreadable }, // and no wait for a writer
        { juce::File ("/dev/zero"), "is not a regular file", F::unreadable },
        { sparse, "is larger than 1000000 bytes", F::tooLarge },
        { write ("overlong", "<a>\xc0\xbc</a>"), "is not valid UTF-8 text", F::notText },
        { write ("truncated sequence", "<a>\xe2\x82</a>"), "is not valid UTF-8 text", F::notText },
        { write ("zero byte", std::string ("<a>\0</a>", 8)), "is not valid UTF-8 text", F::notText },
        { write ("bom", "\xef\xbb\xbf<a>\xc3\xa9</a>"), nullptr, F::none, "<a>\xc3\xa9</a>" },
        { write ("empty", ""), nullptr, F::none, "" },
    };

    for (const auto& c : cases)
    {
        const auto read = BoundedInput::readTextFile (c.file, 1000000);
        EXPECT_EQ (read.ok, c.error == nullptr) << c.file.getFileName();
        EXPECT_EQ (read.failure, c.failure) << c.file.getFileName();
        // Only the start is compared, so the message may go on with details.
        if (c.error != nullptr)
            EXPECT_TRUE (read.error.startsWith (c.error)) << c.file.getFileName() << ": " << read.error;
        else
            EXPECT_EQ (read.text, juce::String::fromUTF8 (c.text)) << c.file.getFileName();
    }
}

TEST_F (BoundedInputFiles, SetAsideNeverWritesOverAnEarlierCopy)
{
    const auto file = write ("~latency.json", "first");
    const auto earlier = write ("~latency.json.bad", "an earlier damaged copy");

    // Joined to the folder as text: a leading '~' does not lead to the home folder.
    EXPECT_EQ (BoundedInput::sibling (file, "~x"), in ("~x"));

    // true moves the file. The name ending in ".bad" is taken by the earlier copy, so the next
    // free one ends in ".bad2".
    const auto moved = BoundedInput::setAside (file, true);
    EXPECT_EQ (moved, in ("~latency.json.bad2"));
    EXPECT_FALSE (file.exists());
    EXPECT_EQ (bytesOf (moved), "first");

    write ("~latency.json", "second");
    // false copies and leaves the original where it is. Two names are taken by now, so the copy
    // gets ".bad3".
    const auto copied = BoundedInput::setAside (file, false);
    EXPECT_EQ (copied, in ("~latency.json.bad3"));
    EXPECT_EQ (bytesOf (copied), "second");
    EXPECT_EQ (bytesOf (file), "second");

    EXPECT_EQ (bytesOf (earlier), "an earlier damaged copy");
    EXPECT_EQ (bytesOf (moved), "first");
    // No half-written copy may stay behind under a temporary name.
    EXPECT_FALSE (in ("~latency.json.bad3.tmp").exists());

    // With nothing to set aside, both ways return an empty File, which is how a caller sees that
    // no copy was made.
    EXPECT_EQ (BoundedInput::setAside (folder().getChildFile ("missing"), true), juce::File());
    EXPECT_EQ (BoundedInput::setAside (folder().getChildFile ("missing"), false), juce::File());
}

TEST_F (BoundedInputFiles, SetAsideCopiesNothingButRegularFiles)
{
    folder().createDirectory();
    const auto pipe = folder().getChildFile ("pipe");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);

    // Copying would wait for a writer for ever; moving only renames it.
    EXPECT_EQ (BoundedInput::setAside (pipe, false), juce::File());
    // A refused copy must not leave an empty file behind either. It would also take the name that
    // the move on the next line expects to find free.
    EXPECT_FALSE (folder().getChildFile ("pipe.bad").exists());
    EXPECT_EQ (BoundedInput::setAside (pipe, true), folder().getChildFile ("pipe.bad"));
}
