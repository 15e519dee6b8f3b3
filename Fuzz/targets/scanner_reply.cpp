// One reply message of a scanner child, as the coordinator hands it over: parsed bounded,
// then read against the request it answers, the way the scan pool, the custom scanner,
// the preflight check and the latency prober read it.

#include "FuzzSupport.h"

#include "Scanning/ScannerProtocol.h"

namespace
{
const juce::String askedFile = "/usr/lib/vst3/ZamComp.vst3";
const juce::String askedFormat = "VST3";

void readAgainst (const juce::XmlElement* xml, const juce::String& file)
{
    int logged = 0;
    const auto reply = ko::ScannerProtocol::readReply (xml, file, askedFormat, [&logged] (const juce::String&) { ++logged; });

    if (reply.isMalformed())
    {
        KO_FUZZ_CHECK (reply.error.isNotEmpty(), "a malformed reply says why");
        KO_FUZZ_CHECK (reply.plugins.empty(), "a malformed reply keeps no plugin");
        return;
    }

    KO_FUZZ_CHECK (logged == reply.droppedPlugins, "every dropped plugin is logged once");
    if (reply.kind != ko::ScannerProtocol::Reply::Kind::list)
    {
        KO_FUZZ_CHECK (reply.plugins.empty(), "only a LIST carries plugins");
        return;
    }

    KO_FUZZ_CHECK ((int) reply.plugins.size() + reply.droppedPlugins == xml->getNumChildElements(),
                   "every plugin element is either kept or dropped");

    for (const auto& d : reply.plugins)
    {
        // The host later loads exactly what a kept description names.
        KO_FUZZ_CHECK (d.fileOrIdentifier == file && d.pluginFormatName == askedFormat,
                       "a kept plugin names the file and format asked about: " + d.fileOrIdentifier);

        // The catalogue stores what it keeps as XML and reads it back at the next start.
        const auto stored = d.createXml();
        juce::PluginDescription back;
        KO_FUZZ_CHECK (back.loadFromXml (*stored), "a kept description reads back");
        KO_FUZZ_CHECK (back.createXml()->isEquivalentTo (stored.get(), false),
                       "a kept description reads back the same: " + stored->toString());
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const juce::MemoryBlock message (data, size);

    juce::String error;
    const auto xml = ko::ScannerProtocol::parseReply (message, error);
    if (xml == nullptr)
        KO_FUZZ_CHECK (error.isNotEmpty(), "a refused reply says why");

    readAgainst (xml.get(), askedFile);

    // Read once more as the answer about the file it names, so that the kept path runs too.
    if (xml != nullptr && xml->hasAttribute ("file"))
        readAgainst (xml.get(), xml->getStringAttribute ("file"));
    return 0;
}
