#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <vector>

namespace ko
{
/** The messages between the host and a scanner child, written and read in one place so
    both ends agree byte for byte.

    A request is a run of fields written back to back: format name, file or identifier,
    command, plugin identity (zero-terminated UTF-8 strings), sample rate and block size
    (little-endian int32). Fields are positional and a message may end after any of them;
    a missing string reads as empty and a missing or cut-short number as 0.

    A reply is the UTF-8 text of one XML document whose root tag names it: "LIST" (the
    plugins found in a file), "LAT" (one plugin's measured latency), "DONE" (end of a
    SCANPROBE) or "PROBE" (one probe's outcome).

    The host reads replies as untrusted input: a child runs plugin code, and a reply names
    module paths the host may later load in its own process. The reader therefore caps the
    size and the number of elements before parsing, parses strictly, and keeps only the
    plugins described for the very file and format that were asked about. */
struct ScannerProtocol
{
    /** The command-line switch id shared by the coordinator and the child. */
    static constexpr const char* uniqueId = "KOStagebayPluginScanner";

    static constexpr const char* commandScan = "SCAN";
    static constexpr const char* commandScanRich = "SCANRICH";
    static constexpr const char* commandScanProbe = "SCANPROBE";
    static constexpr const char* commandProbe = "PROBE";

    /** Rate and block size a probe uses when the request gives none (0 or less). */
    static constexpr int defaultSampleRate = 48000;
    static constexpr int defaultBlockSize = 256;

    /** The largest reply the host reads, and the most elements it lets a reply hold. A
        shell bundle with a thousand plugins needs well under a tenth of either. */
    static constexpr size_t maxReplyBytes = 16 * 1024 * 1024;
    static constexpr int maxReplyElements = 20000;

    enum class Command
    {
        scan,
        scanRich,
        scanProbe,
        probe
    };

    //==============================================================================
    struct Request
    {
        juce::String formatName;       ///< "VST3" or "AudioUnit"
        juce::String fileOrIdentifier; ///< the bundle path or Audio Unit identifier
        juce::String command;          ///< as written; empty (or unknown) serves as "SCAN"
        juce::String pluginIdentifier; ///< PROBE: the identity of the plugin to probe, empty = child chooses
        int sampleRate = 0;            ///< PROBE: 0 or less = 48000
        int blockSize = 0;             ///< PROBE: 0 or less = 256

        /** How many fields the message held (reading) or holds at least (writing, 2 to 6). */
        int fieldCount = 2;

        Command getCommand() const noexcept;
        int effectiveSampleRate() const noexcept { return sampleRate > 0 ? sampleRate : defaultSampleRate; }
        int effectiveBlockSize() const noexcept { return blockSize > 0 ? blockSize : defaultBlockSize; }
    };

    /** A discovery request: two fields for "SCAN" (or an empty command), three otherwise. */
    static Request scanRequest (const juce::String& formatName, const juce::String& file,
                                const juce::String& command = {});

    /** A probe request: four fields, or six when a rate or a block size is given. */
    static Request probeRequest (const juce::String& formatName, const juce::String& file,
                                 const juce::String& pluginIdentifier = {}, int sampleRate = 0, int blockSize = 0);

    /** Writes fields 1 .. max(fieldCount, last field that is not empty or 0). */
    static juce::MemoryBlock writeRequest (const Request&);

    /** Reads whatever fields the message holds; never fails. */
    static Request readRequest (const juce::MemoryBlock&);

    //==============================================================================
    // Replies, as the child builds them.

    /** "LIST" with one "PLUGIN" per description (null entries skipped). */
    static std::unique_ptr<juce::XmlElement>
    listReply (const juce::String& file, const juce::OwnedArray<juce::PluginDescription>& plugins, bool factoryEmpty);
    /** "LAT"; minLatency only when 0 or more, minVia only then and when not empty. */
    static std::unique_ptr<juce::XmlElement> latReply (const juce::String& file, const juce::String& pluginId,
                                                       int latency, int minLatency, const juce::String& minVia);
    /** "DONE"; dbKnown only when above 0. */
    static std::unique_ptr<juce::XmlElement> doneReply (const juce::String& file, int dbKnown);
    /** "PROBE"; latency and minLatency only when 0 or more, minVia only with minLatency,
        err only when not empty. */
    static std::unique_ptr<juce::XmlElement> probeReply (bool ok, const juce::String& err, int latency, int minLatency,
                                                         const juce::String& minVia);

    /** The message bytes of a reply: the document text without a terminating zero. */
    static juce::MemoryBlock toMessage (const juce::XmlElement&);

    //==============================================================================
    // Replies, as the host reads them.

    /** Parses one reply message. Null (with why in error) when the message is larger than
        maxReplyBytes, holds more than maxReplyElements elements, is not strict UTF-8 XML or
        is nested deeper than the bounded parser allows. */
    static std::unique_ptr<juce::XmlElement> parseReply (const juce::MemoryBlock&, juce::String& error);

    struct Reply
    {
        enum class Kind
        {
            malformed, ///< did not parse, unknown root, or a plugin element that does not read
            list,
            lat,
            done,
            probe
        };

        Kind kind = Kind::malformed;
        juce::String error; ///< why the reply is malformed

        juce::String file;        ///< "file" of LIST, LAT and DONE
        bool fileMatches = false; ///< "file" equals the file asked about (exactly); false replies are stale

        // LIST
        std::vector<juce::PluginDescription> plugins; ///< only those described for the file and format asked about
        int droppedPlugins = 0;                       ///< described for another file or format, dropped and logged
        bool factoryEmpty = false;

        // LAT and PROBE ("latency" also LIST); -1 when absent
        juce::String pluginId; ///< LAT "id"
        int latency = -1;
        int minLatency = -1;
        juce::String minVia;

        // DONE
        int dbKnown = 0;

        // PROBE
        bool ok = false;
        juce::String err;

        bool isMalformed() const noexcept { return kind == Kind::malformed; }
    };

    using LogFunction = std::function<void (const juce::String&)>;

    /** Reads a parsed reply (null = malformed) to a request about file in formatName.
        Every described plugin whose file or format differs from the request is dropped
        and reported through log (juce::Logger when log is empty). */
    static Reply readReply (const juce::XmlElement* reply, const juce::String& file, const juce::String& formatName,
                            const LogFunction& log = {});

    /** parseReply followed by readReply. */
    static Reply readReply (const juce::MemoryBlock& message, const juce::String& file, const juce::String& formatName,
                            const LogFunction& log = {});
};
} // namespace ko
