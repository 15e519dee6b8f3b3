/*
 * Encodes and decodes the messages between the scanning host and a scanner child. A request is a
 * run of binary fields known only by their position, with unneeded ones left off the end, so its
 * writer and reader must change together. A reply is a small XML document whose root tag gives its
 * kind. An incoming reply passes checks of size, encoding and element count before it is parsed,
 * and is then read into a Reply, which carries an error text when it cannot be used.
 */
#include "Scanning/ScannerProtocol.h"

#include "Foundation/BoundedInput.h"

namespace ko
{
namespace
{
// Tells a missing field from an empty one: an empty string still takes its terminating zero byte
// in the stream and answers true, while an exhausted stream answers false and leaves target alone.
bool readStringField (juce::MemoryInputStream& in, juce::String& target)
{
    if (in.isExhausted())
        return false;
    target = in.readString();
    return true;
}

bool readIntField (juce::MemoryInputStream& in, int& target)
{
    if (in.isExhausted())
        return false;
    // A number cut short reads as 0 (the stream's own rule for a short read).
    target = in.readInt();
    return true;
}

// Counts element starts on the raw bytes, so a reply with a huge number of tiny
// elements is refused before the parser builds them. Anything that merely looks like
// a start inside a comment or CDATA is counted too: the count errs high, never low.
int countElementStarts (const char* data, size_t size, int limit)
{
    int count = 0;
    // Written as i + 1 < size so that data[i + 1] stays in range and a size of 0 ends at once;
    // size - 1 would wrap around.
    for (size_t i = 0; i + 1 < size; ++i)
    {
        if (data[i] != '<')
            continue;
        // Closing tags, comments, CDATA and declarations are not starts: "<a><b/></a>" counts 2.
        const char next = data[i + 1];
        if (next == '/' || next == '!' || next == '?')
            continue;
        // Stops one past the limit: with a limit of 3 and ten elements the answer is 4, which is
        // all the caller's comparison needs.
        if (++count > limit)
            break;
    }
    return count;
}

juce::String describeOrigin (const juce::PluginDescription& d)
{
    return "'" + d.name + "' (" + d.pluginFormatName + ", " + d.fileOrIdentifier + ")";
}
} // namespace

ScannerProtocol::Command ScannerProtocol::Request::getCommand() const noexcept
{
    if (command == commandScanRich)
        return Command::scanRich;
    if (command == commandScanProbe)
        return Command::scanProbe;
    if (command == commandProbe)
        return Command::probe;
    // An empty command ends here, which is how scanRequest sends a plain scan, and so does a text
    // that matches none of the above.
    return Command::scan;
}

ScannerProtocol::Request ScannerProtocol::scanRequest (const juce::String& formatName, const juce::String& file,
                                                       const juce::String& command)
{
    Request r;
    r.formatName = formatName;
    r.fileOrIdentifier = file;
    r.command = command;
    r.fieldCount = (command.isEmpty() || command == commandScan) ? 2 : 3;
    // The command must be cleared, because writeRequest widens the message to three fields for a
    // non-empty one. An explicit plain scan and an empty command thus give the same bytes.
    if (r.fieldCount == 2)
        r.command = {};
    return r;
}

ScannerProtocol::Request ScannerProtocol::probeRequest (const juce::String& formatName, const juce::String& file,
                                                        const juce::String& pluginIdentifier, int sampleRate,
                                                        int blockSize)
{
    Request r;
    r.formatName = formatName;
    r.fileOrIdentifier = file;
    r.command = commandProbe;
    r.pluginIdentifier = pluginIdentifier;
    r.sampleRate = sampleRate;
    r.blockSize = blockSize;
    // Rate and block size travel as a pair: if one is set the other is sent as 0, and if both are
    // 0 the message ends after the plugin identifier.
    r.fieldCount = (sampleRate != 0 || blockSize != 0) ? 6 : 4;
    return r;
}

juce::MemoryBlock ScannerProtocol::writeRequest (const Request& r)
{
    // fieldCount is a minimum, held within 2 to 6 and then raised to reach the last field that has
    // a value. A count of 2 with a sample rate of 44100 becomes 5, and an empty command and
    // identifier are still written to hold their places.
    int fields = juce::jlimit (2, 6, r.fieldCount);
    if (r.command.isNotEmpty())
        fields = juce::jmax (fields, 3);
    if (r.pluginIdentifier.isNotEmpty())
        fields = juce::jmax (fields, 4);
    if (r.sampleRate != 0)
        fields = juce::jmax (fields, 5);
    if (r.blockSize != 0)
        fields = 6;

    juce::MemoryOutputStream out;
    out.writeString (r.formatName);
    out.writeString (r.fileOrIdentifier);
    if (fields >= 3)
        out.writeString (r.command);
    if (fields >= 4)
        out.writeString (r.pluginIdentifier);
    if (fields >= 5)
        out.writeInt (r.sampleRate);
    if (fields >= 6)
        out.writeInt (r.blockSize);
    return out.getMemoryBlock();
}

ScannerProtocol::Request ScannerProtocol::readRequest (const juce::MemoryBlock& message)
{
    Request r;
    // Raised after each field that was read, so the count tells the caller where the message ended
    // and which members still have their defaults. A message of two strings gives 2 and an empty
    // command, which getCommand takes as a scan.
    r.fieldCount = 0;
    // false means the stream reads the block in place without copying, so message must outlive it.
    juce::MemoryInputStream in (message, false);

    if (! readStringField (in, r.formatName))
        return r;
    r.fieldCount = 1;
    if (! readStringField (in, r.fileOrIdentifier))
        return r;
    r.fieldCount = 2;
    if (! readStringField (in, r.command))
        return r;
    r.fieldCount = 3;
    if (! readStringField (in, r.pluginIdentifier))
        return r;
    r.fieldCount = 4;
    if (! readIntField (in, r.sampleRate))
        return r;
    r.fieldCount = 5;
    if (! readIntField (in, r.blockSize))
        return r;
    r.fieldCount = 6;
    return r;
}

//==============================================================================
std::unique_ptr<juce::XmlElement> ScannerProtocol::listReply (const juce::String& file,
                                                              const juce::OwnedArray<juce::PluginDescription>& plugins,
                                                              bool factoryEmpty)
{
    auto xml = std::make_unique<juce::XmlElement> ("LIST");
    xml->setAttribute ("file", file);
    if (factoryEmpty)
        xml->setAttribute ("factoryEmpty", "1");
    // addChildElement takes ownership of the raw pointer, hence the release; null slots are
    // skipped.
    for (auto* d : plugins)
        if (d != nullptr)
            xml->addChildElement (d->createXml().release());
    return xml;
}

std::unique_ptr<juce::XmlElement> ScannerProtocol::latReply (const juce::String& file, const juce::String& pluginId,
                                                             int latency, int minLatency, const juce::String& minVia)
{
    auto xml = std::make_unique<juce::XmlElement> ("LAT");
    xml->setAttribute ("file", file);
    xml->setAttribute ("id", pluginId);
    // Written even when negative, so a failed measurement arrives with its own number. The minimum
    // below is left out when negative, and minVia goes only with a minimum.
    xml->setAttribute ("latency", latency);
    if (minLatency >= 0)
    {
        xml->setAttribute ("minLatency", minLatency);
        if (minVia.isNotEmpty())
            xml->setAttribute ("minVia", minVia);
    }
    return xml;
}

std::unique_ptr<juce::XmlElement> ScannerProtocol::doneReply (const juce::String& file, int dbKnown)
{
    auto xml = std::make_unique<juce::XmlElement> ("DONE");
    xml->setAttribute ("file", file);
    if (dbKnown > 0)
        xml->setAttribute ("dbKnown", dbKnown);
    return xml;
}

std::unique_ptr<juce::XmlElement> ScannerProtocol::probeReply (bool ok, const juce::String& err, int latency,
                                                               int minLatency, const juce::String& minVia)
{
    auto xml = std::make_unique<juce::XmlElement> ("PROBE");
    xml->setAttribute ("ok", ok ? "1" : "0");
    // Unlike in latReply, a negative latency is left out and the reader falls back to -1: a -2
    // passed here arrives as -1.
    if (latency >= 0)
        xml->setAttribute ("latency", latency);
    if (minLatency >= 0)
    {
        xml->setAttribute ("minLatency", minLatency);
        if (minVia.isNotEmpty())
            xml->setAttribute ("minVia", minVia);
    }
    if (err.isNotEmpty())
        xml->setAttribute ("err", err);
    return xml;
}

juce::MemoryBlock ScannerProtocol::toMessage (const juce::XmlElement& reply)
{
    // The local string must stay alive while its raw UTF-8 pointer is copied into the block. The
    // byte count leaves out the terminating zero, so the reader has to go by the block's size.
    const auto text = reply.toString();
    return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

//==============================================================================
std::unique_ptr<juce::XmlElement> ScannerProtocol::parseReply (const juce::MemoryBlock& message, juce::String& error)
{
    // First because it bounds the work of the checks after it; the casts of the size to int
    // further down also count on maxReplyBytes fitting an int.
    if (message.getSize() > maxReplyBytes)
    {
        error = "reply of " + juce::String ((juce::int64) message.getSize()) + " bytes is larger than "
            + juce::String ((juce::int64) maxReplyBytes);
        return {};
    }
    if (message.isEmpty())
    {
        error = "empty reply";
        return {};
    }

    const auto* data = static_cast<const char*> (message.getData());
    if (! juce::CharPointer_UTF8::isValidString (data, (int) message.getSize()))
    {
        error = "reply is not UTF-8";
        return {};
    }
    if (countElementStarts (data, message.getSize(), maxReplyElements) > maxReplyElements)
    {
        error = "reply holds more than " + juce::String (maxReplyElements) + " elements";
        return {};
    }

    const auto text = juce::String::fromUTF8 (data, (int) message.getSize());
    juce::String why;
    auto xml = BoundedInput::parseXml (text, why);
    // error is written only on failure, so callers should go by the null result, not by the text.
    if (xml == nullptr)
        error = "reply " + why;
    return xml;
}

ScannerProtocol::Reply ScannerProtocol::readReply (const juce::XmlElement* xml, const juce::String& file,
                                                   const juce::String& formatName, const LogFunction& log)
{
    Reply reply;
    if (xml == nullptr)
    {
        reply.error = "reply did not parse";
        return reply;
    }

    const auto& tag = xml->getTagName();
    const auto readLatencies = [&]
    {
        reply.latency = xml->getIntAttribute ("latency", -1);
        reply.minLatency = xml->getIntAttribute ("minLatency", -1);
        reply.minVia = xml->getStringAttribute ("minVia");
    };
    // A reply about another file is still read in full; fileMatches only reports the difference,
    // and acting on it is left to the caller.
    const auto readFile = [&]
    {
        reply.file = xml->getStringAttribute ("file");
        reply.fileMatches = reply.file == file;
    };

    if (tag.equalsIgnoreCase ("LIST"))
    {
        readFile();
        // listReply writes no latency, so this is -1 unless the sender added the attribute itself.
        reply.latency = xml->getIntAttribute ("latency", -1);
        reply.factoryEmpty = xml->getBoolAttribute ("factoryEmpty");

        for (auto* child : xml->getChildIterator())
        {
            juce::PluginDescription d;
            if (! child->getTagName().equalsIgnoreCase ("PLUGIN") || ! d.loadFromXml (*child))
            {
                // One malformed child voids the whole list, so that a partial one is not taken for
                // complete. The return also comes before kind is set to list.
                reply.plugins.clear();
                reply.error = "LIST holds an element that is not a plugin description: <" + child->getTagName() + ">";
                return reply;
            }

            // The host later loads what a description names: a child (or the plugin code
            // in it) must not steer it to another module than the one asked about.
            if (d.fileOrIdentifier != file || d.pluginFormatName != formatName)
            {
                // If every plugin is dropped the reply is still a list without an error, and this
                // count is what tells it from a list that came empty.
                ++reply.droppedPlugins;
                const auto line = "  [scan] dropped plugin " + describeOrigin (d) + " from the reply about '" + file
                    + "' (" + formatName + "): it names another file or format";
                if (log)
                    log (line);
                else
                    juce::Logger::writeToLog (line);
                continue;
            }
            reply.plugins.push_back (std::move (d));
        }
        reply.kind = Reply::Kind::list;
    }
    else if (tag.equalsIgnoreCase ("LAT"))
    {
        readFile();
        reply.pluginId = xml->getStringAttribute ("id");
        readLatencies();
        reply.kind = Reply::Kind::lat;
    }
    else if (tag.equalsIgnoreCase ("DONE"))
    {
        readFile();
        reply.dbKnown = xml->getIntAttribute ("dbKnown", 0);
        reply.kind = Reply::Kind::done;
    }
    else if (tag.equalsIgnoreCase ("PROBE"))
    {
        // A missing attribute reads as false, so a PROBE without "ok" counts as failed.
        reply.ok = xml->getBoolAttribute ("ok");
        reply.err = xml->getStringAttribute ("err");
        readLatencies();
        reply.kind = Reply::Kind::probe;
    }
    else
    {
        reply.error = "unknown reply <" + tag + ">";
    }
    return reply;
}

ScannerProtocol::Reply ScannerProtocol::readReply (const juce::MemoryBlock& message, const juce::String& file,
                                                   const juce::String& formatName, const LogFunction& log)
{
    juce::String error;
    const auto xml = parseReply (message, error);
    if (xml == nullptr)
    {
        Reply reply;
        // Keeps the precise reason from parseReply; passing the null on to the other overload
        // would replace it with its general message.
        reply.error = error;
        return reply;
    }
    return readReply (xml.get(), file, formatName, log);
}
} // namespace ko
