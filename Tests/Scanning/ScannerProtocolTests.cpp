/*
 * Pins down both directions of the scanner protocol without starting a child process. Request
 * tests compare written bytes with literal wire data, then read hand-made messages back to check
 * field counts and defaults. Reply tests build XML through the protocol's own writers or from raw
 * text and pass it to readReply with the file and format that were asked for. That pair decides
 * whether a reply is marked as matching and which plugins it may keep. The helpers build the
 * messages, and the tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "Scanning/ScannerProtocol.h"

namespace
{
using ko::ScannerProtocol;
using Kind = ScannerProtocol::Reply::Kind;

// The bytes of a literal, embedded zeros included, without the terminating zero.
template <size_t N> juce::MemoryBlock bytes (const char (&literal)[N])
{
    // N counts the zero the compiler appends, so "VST3\0/a\0" has N = 9 and gives 8 bytes. A
    // field's own closing zero must therefore be written out in the literal.
    return juce::MemoryBlock (literal, N - 1);
}

juce::MemoryBlock textMessage (const juce::String& text)
{
    // The byte count leaves out the terminating zero, so the block holds the XML text and nothing
    // after it.
    return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

// Format, name, file and uniqueId all go into createIdentifierString, so fixed values here let two
// separately built descriptions compare equal by identity. Changing one of them changes the
// identity the reply tests expect.
juce::PluginDescription describedPlugin (const juce::String& file, const juce::String& format = "VST3",
                                         const juce::String& name = "Plug")
{
    juce::PluginDescription d;
    d.name = name;
    d.descriptiveName = name;
    d.pluginFormatName = format;
    d.manufacturerName = "Maker";
    d.fileOrIdentifier = file;
    d.uniqueId = 0x1234;
    d.deprecatedUid = 0x4321;
    d.version = "1.0";
    return d;
}

juce::MemoryBlock listMessage (const juce::String& file, std::initializer_list<juce::PluginDescription> plugins,
                               bool factoryEmpty = false)
{
    juce::OwnedArray<juce::PluginDescription> list;
    // The elements of an initializer_list are const, while OwnedArray deletes what it holds, so
    // each description is copied to the heap first.
    for (const auto& d : plugins)
        list.add (new juce::PluginDescription (d));
    // The XML is turned into bytes before the temporary reply and the list are destroyed, so the
    // returned block depends on neither.
    return ScannerProtocol::toMessage (*ScannerProtocol::listReply (file, list, factoryEmpty));
}
} // namespace

// The request encoding on the wire: fields back to back, strings zero-terminated, ints
// little-endian, and a sender writes only as many fields as it needs.
TEST (ScannerProtocolRequest, WritesOnlyTheFieldsASenderNeeds)
{
    const auto scan = ScannerProtocol::writeRequest (ScannerProtocol::scanRequest ("VST3", "/p/A.vst3"));
    EXPECT_EQ (scan, bytes ("VST3\0/p/A.vst3\0"));

    const auto rich = ScannerProtocol::writeRequest (ScannerProtocol::scanRequest ("VST3", "/a", "SCANRICH"));
    EXPECT_EQ (rich, bytes ("VST3\0/a\0SCANRICH\0"));

    const auto probe = ScannerProtocol::writeRequest (ScannerProtocol::probeRequest ("VST3", "/a", "VST3-X"));
    EXPECT_EQ (probe, bytes ("VST3\0/a\0PROBE\0VST3-X\0"));

    // Fields are known only by position, so sending a rate means also sending an empty identity,
    // seen as the second zero after PROBE. 44100 is 0xAC44 and goes out as 44 AC 00 00; 128 is
    // 0x80 and goes out as 80 00 00 00.
    const auto sized = ScannerProtocol::writeRequest (ScannerProtocol::probeRequest ("VST3", "/a", {}, 44100, 128));
    EXPECT_EQ (sized, bytes ("VST3\0/a\0PROBE\0\0\x44\xac\0\0\x80\0\0\0"));
}

TEST (ScannerProtocolRequest, ReadsWhatIsPresentAndDefaultsTheRest)
{
    struct Case
    {
        const char* what;
        juce::MemoryBlock message;
        int fields;
        ScannerProtocol::Command command;
        int rate, block;
    };
    // The field count tells what arrived, not what was usable. In the cut-short case the block
    // size has only the bytes 80 00, so it reads as 0 and still counts as field six, and the
    // effective block falls back to 256. The rate before it is complete and stays 44100.
    const Case cases[] = {
        { "two fields only is a SCAN", bytes ("VST3\0/a\0"), 2, ScannerProtocol::Command::scan, 48000, 256 },
        { "empty command is a SCAN", bytes ("VST3\0/a\0\0"), 3, ScannerProtocol::Command::scan, 48000, 256 },
        { "unknown command is a SCAN", bytes ("VST3\0/a\0scanrich\0"), 3, ScannerProtocol::Command::scan, 48000, 256 },
        { "SCANPROBE", bytes ("VST3\0/a\0SCANPROBE\0"), 3, ScannerProtocol::Command::scanProbe, 48000, 256 },
        { "PROBE without numbers", bytes ("VST3\0/a\0PROBE\0id\0"), 4, ScannerProtocol::Command::probe, 48000, 256 },
        { "rate and block 0", bytes ("VST3\0/a\0PROBE\0\0\0\0\0\0\0\0\0\0"), 6, ScannerProtocol::Command::probe, 48000,
          256 },
        { "negative rate", bytes ("VST3\0/a\0PROBE\0\0\xff\xff\xff\xff"), 5, ScannerProtocol::Command::probe, 48000,
          256 },
        { "int cut short reads 0", bytes ("VST3\0/a\0PROBE\0\0\x44\xac\0\0\x80\0"), 6, ScannerProtocol::Command::probe,
          44100, 256 },
        { "string without its zero", bytes ("VST3\0/a"), 2, ScannerProtocol::Command::scan, 48000, 256 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto r = ScannerProtocol::readRequest (c.message);
        EXPECT_EQ (r.formatName, "VST3");
        EXPECT_EQ (r.fileOrIdentifier, "/a");
        EXPECT_EQ (r.fieldCount, c.fields);
        // Command names match by exact case: lower-case "scanrich" falls back to a plain scan
        // instead of being rejected.
        EXPECT_EQ (r.getCommand(), c.command);
        EXPECT_EQ (r.effectiveSampleRate(), c.rate);
        EXPECT_EQ (r.effectiveBlockSize(), c.block);
    }

    EXPECT_EQ (ScannerProtocol::readRequest ({}).fieldCount, 0);
}

TEST (ScannerProtocolRequest, RoundTripsEveryFieldIncludingNonAsciiPaths)
{
    // 96000 and 64 differ from the defaults of 48000 and 256, so a number lost on the way cannot
    // pass unnoticed.
    auto request = ScannerProtocol::probeRequest (
        "VST3", juce::String::fromUTF8 ("/home/a/\xc3\xa9t\xc3\xa9 \"x\".vst3"), "VST3-\xc3\xa9-1-2", 96000, 64);
    const auto back = ScannerProtocol::readRequest (ScannerProtocol::writeRequest (request));
    EXPECT_EQ (back.formatName, request.formatName);
    EXPECT_EQ (back.fileOrIdentifier, request.fileOrIdentifier);
    EXPECT_EQ (back.command, "PROBE");
    EXPECT_EQ (back.pluginIdentifier, request.pluginIdentifier);
    EXPECT_EQ (back.sampleRate, 96000);
    EXPECT_EQ (back.blockSize, 64);
}

// Replies as the child writes them and the host reads them.
TEST (ScannerProtocolReply, EveryReplyReadsBackWithItsOptionalAttributes)
{
    const juce::String file = "/p/A.vst3";

    const auto list = ScannerProtocol::readReply (listMessage (file, { describedPlugin (file) }, true), file, "VST3");
    ASSERT_EQ (list.kind, Kind::list);
    EXPECT_TRUE (list.fileMatches);
    EXPECT_TRUE (list.factoryEmpty);
    EXPECT_EQ (list.latency, -1);
    // This assertion ends the test on failure, which keeps the index below from reading past an
    // empty list.
    ASSERT_EQ (list.plugins.size(), 1u);
    EXPECT_EQ (list.plugins[0].createIdentifierString(), describedPlugin (file).createIdentifierString());

    const auto plainList = ScannerProtocol::toMessage (*ScannerProtocol::listReply (file, {}, false));
    // Looks at the raw text because a flag written as false and one left out could read back the
    // same.
    EXPECT_FALSE (plainList.toString().contains ("factoryEmpty"));

    const auto latId = describedPlugin (file).createIdentifierString();
    const auto lat = ScannerProtocol::readReply (
        ScannerProtocol::toMessage (*ScannerProtocol::latReply (file, latId, 480, 0, "Look-Ahead = 0.0")), file,
        "VST3");
    ASSERT_EQ (lat.kind, Kind::lat);
    EXPECT_TRUE (lat.fileMatches);
    EXPECT_EQ (lat.pluginId, latId);
    EXPECT_EQ (lat.latency, 480);
    EXPECT_EQ (lat.minLatency, 0);
    EXPECT_EQ (lat.minVia, "Look-Ahead = 0.0");

    // A failed measurement: no minimum, so no setting either.
    const auto failedLat = ScannerProtocol::latReply (file, "id", -1, -1, "ignored");
    // getIntAttribute gives 0 for a missing attribute, so -1 proves that the failed latency is
    // really written.
    EXPECT_EQ (failedLat->getIntAttribute ("latency"), -1);
    EXPECT_FALSE (failedLat->hasAttribute ("minLatency"));
    EXPECT_FALSE (failedLat->hasAttribute ("minVia"));

    // A count of zero is left out of the message; only a real count, such as the 3 below, is sent.
    EXPECT_FALSE (ScannerProtocol::doneReply (file, 0)->hasAttribute ("dbKnown"));
    const auto done
        = ScannerProtocol::readReply (ScannerProtocol::toMessage (*ScannerProtocol::doneReply (file, 3)), file, "VST3");
    ASSERT_EQ (done.kind, Kind::done);
    EXPECT_EQ (done.dbKnown, 3);

    // A probe reply is built without a file name, so unlike the other replies here it has no file
    // match to check.
    const auto failed = ScannerProtocol::readReply (
        ScannerProtocol::toMessage (*ScannerProtocol::probeReply (false, "no descriptions", -1, -1, {})), file, "VST3");
    ASSERT_EQ (failed.kind, Kind::probe);
    EXPECT_FALSE (failed.ok);
    EXPECT_EQ (failed.err, "no descriptions");
    EXPECT_EQ (failed.latency, -1);
    EXPECT_EQ (failed.minLatency, -1);

    const auto ok = ScannerProtocol::readReply (
        ScannerProtocol::toMessage (*ScannerProtocol::probeReply (true, {}, 512, 0, "Look-Ahead = 0.0")), file, "VST3");
    EXPECT_TRUE (ok.ok);
    EXPECT_EQ (ok.latency, 512);
    EXPECT_EQ (ok.minVia, "Look-Ahead = 0.0");
    EXPECT_TRUE (ok.err.isEmpty());
}

TEST (ScannerProtocolReply, ReadsLikeTheFrameworkRootsInAnyCaseNumbersByLeadingDigits)
{
    const auto reply = ScannerProtocol::readReply (
        textMessage ("<lat file=\"/a\" id=\"x\" latency=\"12abc\" minLatency=\"\"/>"), "/a", "VST3", [] (auto&) {});
    ASSERT_EQ (reply.kind, Kind::lat);
    EXPECT_EQ (reply.latency, 12);
    EXPECT_EQ (reply.minLatency, 0); // present but empty: leading-digit reading gives 0

    // The root matches in spite of its mixed case, and the boolean goes by the first character
    // after white space, so " yes" is true.
    const auto probe = ScannerProtocol::readReply (textMessage ("<Probe ok=\" yes\"/>"), "/a", "VST3");
    ASSERT_EQ (probe.kind, Kind::probe);
    EXPECT_TRUE (probe.ok);

    // A reply about another file belongs to an earlier request: readable, but marked.
    const auto stale = ScannerProtocol::readReply (textMessage ("<DONE file=\"/b\"/>"), "/a", "VST3");
    EXPECT_EQ (stale.kind, Kind::done);
    // The kind alone does not show that a reply answers the current request; a caller has to look
    // at fileMatches as well.
    EXPECT_FALSE (stale.fileMatches);
}

// A child's reply decides which module paths the host later loads: plugins described for
// another file or format never get through, and each one dropped is logged.
TEST (ScannerProtocolReply, DropsAndLogsPluginsOfAnotherFileOrFormat)
{
    const juce::String file = "/usr/lib/vst3/Good.vst3";
    juce::StringArray logged;
    // Each of the last three plugins breaks one rule: another file, another format, another
    // spelling of the path. The "/../Good.vst3" form leads back to the same name, yet it is
    // dropped because it is not spelled as requested.
    const auto reply = ScannerProtocol::readReply (
        listMessage (file,
                     { describedPlugin (file, "VST3", "Kept"), describedPlugin ("/tmp/evil.vst3", "VST3", "Elsewhere"),
                       describedPlugin (file, "AudioUnit", "OtherFormat"),
                       describedPlugin (file + "/../Good.vst3", "VST3", "Spelled") }),
        file, "VST3", [&] (const juce::String& line) { logged.add (line); });

    // Dropping plugins does not make the reply malformed: it stays a LIST and keeps the one that
    // fits.
    ASSERT_EQ (reply.kind, Kind::list);
    ASSERT_EQ (reply.plugins.size(), 1u);
    EXPECT_EQ (reply.plugins[0].name, "Kept");
    EXPECT_EQ (reply.droppedPlugins, 3);
    // Lines arrive in the order of the plugins, one per drop, so index 0 is the foreign file and
    // index 1 the foreign format.
    ASSERT_EQ (logged.size(), 3);
    EXPECT_TRUE (logged[0].contains ("/tmp/evil.vst3"));
    EXPECT_TRUE (logged[0].contains (file));
    EXPECT_TRUE (logged[1].contains ("OtherFormat"));
}

// Whatever bytes a child sends, the host gets a failed file, never a crash.
TEST (ScannerProtocolReply, MalformedOrOversizedRepliesAreFailures)
{
    const juce::String file = "/a";

    juce::String tooManyElements ("<LIST file=\"/a\">");
    // With the root this makes two elements more than the maximum.
    for (int i = 0; i < ScannerProtocol::maxReplyElements + 1; ++i)
        tooManyElements << "<x/>";
    tooManyElements << "</LIST>";

    // Every tag is closed, so the text is well-formed and its depth is real, not the effect of a
    // syntax error.
    juce::String deep;
    for (int i = 0; i < 300; ++i)
        deep << "<a>";
    for (int i = 0; i < 300; ++i)
        deep << "</a>";

    // One byte over the cap and zero-filled. The 17 bytes copied in are a complete LIST element
    // for the right file, so the content gives no reason to refuse it.
    juce::MemoryBlock huge (ScannerProtocol::maxReplyBytes + 1, true);
    huge.copyFrom ("<LIST file=\"/a\"/>", 0, 17);

    struct Case
    {
        const char* what;
        juce::MemoryBlock message;
    };
    const Case cases[] = {
        { "empty", {} },
        { "not XML", textMessage ("LIST /a") },
        { "cut short", textMessage ("<LIST file=\"/a\"><PLUGIN name=") },
        { "not UTF-8", bytes ("<LIST file=\"\xff\xfe\"/>") },
        { "unknown root", textMessage ("<SCAN file=\"/a\"/>") },
        { "foreign child in a LIST", textMessage ("<LIST file=\"/a\"><EVIL/></LIST>") },
        { "too many elements", textMessage (tooManyElements) },
        { "nested too deep", textMessage (deep) },
        { "larger than the cap", huge },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto reply = ScannerProtocol::readReply (c.message, file, "VST3");
        EXPECT_TRUE (reply.isMalformed());
        // A refused reply must not hand over plugins read before the problem was found.
        EXPECT_TRUE (reply.plugins.empty());
        EXPECT_TRUE (reply.error.isNotEmpty());
    }

    juce::String error;
    // The <x/> children are foreign to a LIST and would fail the loop above for that reason too.
    // Parsing alone and checking the error text shows that the element limit is what stops this
    // message.
    EXPECT_EQ (ScannerProtocol::parseReply (textMessage (tooManyElements), error), nullptr);
    EXPECT_TRUE (error.contains ("elements"));
    // The cast picks the overload for XML that is already parsed, where a null pointer counts as a
    // malformed reply.
    EXPECT_EQ (ScannerProtocol::readReply (static_cast<const juce::XmlElement*> (nullptr), file, "VST3").kind,
               Kind::malformed);
}
