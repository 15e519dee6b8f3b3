#pragma once

// For the targets that read the host's own files (settings, catalogue, scan journal, latency
// database, defaults, dead-man files): each input runs in a fresh home folder of its own, so
// the readers find their files where the host keeps them, and nothing of the user's real
// settings is ever in reach.

#include "FuzzSupport.h"

#include "Catalogue/PluginScanManager.h"
#include "Foundation/DiagnosticsPaths.h"
#include "Foundation/SettingsOptions.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

namespace ko::fuzz
{
/** Swallows the log: the readers log every fallback, and a campaign would spend most of
    its time writing them to standard error. */
struct QuietLogger final : juce::Logger
{
    void logMessage (const juce::String&) override {}
};

/** The home folder the readers see. */
inline juce::File home()
{
    return workFolder().getChildFile ("home");
}

/** Once per process, before anything names the work folder: points HOME and the XDG folders into the work folder, makes this
    thread the message thread and silences the log. */
inline void setUpHost()
{
    static const bool done = []
    {
        // Every input writes and renames several files, and the writers sync them: on a
        // memory file system a campaign runs about ten times as many inputs.
        if (std::getenv ("TMPDIR") == nullptr && ::access ("/dev/shm", W_OK) == 0)
            ::setenv ("TMPDIR", "/dev/shm", 1);

        pointHomeAt (home());
        ::unsetenv ("XDG_DESKTOP_DIR");
        juce::MessageManager::getInstance();
        static QuietLogger quiet;
        juce::Logger::setCurrentLogger (&quiet);
        return true;
    }();
    (void) done;
}

/** Empties the home folder for the next input and names the log folder inside it. */
inline void freshHome()
{
    setUpHost();
    home().deleteRecursively();
    home().createDirectory();
    const auto logBase = home().getChildFile ("sessions");
    logBase.createDirectory();
    DiagnosticsPaths::setLogBaseDirectory (logBase);
}

/** The settings file the host opens, with the host's own options. */
inline juce::File settingsFile()
{
    return settingsOptions().getDefaultFile();
}

/** Settings opened the way the host opens them. */
inline std::unique_ptr<juce::ApplicationProperties> openProperties()
{
    auto properties = std::make_unique<juce::ApplicationProperties>();
    properties->setStorageParameters (settingsOptions());
    return properties;
}

inline juce::String sortedLines (std::vector<juce::String> lines)
{
    std::sort (lines.begin(), lines.end());
    juce::String text;
    for (const auto& line : lines)
        text << line << "\n";
    return text;
}

inline juce::String text (const std::string& key)
{
    return CatalogueListCodec::fromKey (key);
}

template <typename Set> juce::String describeSet (const Set& set)
{
    std::vector<juce::String> lines;
    for (const auto& key : set)
        lines.push_back (text (key));
    return sortedLines (lines);
}

template <typename Map, typename Show> juce::String describeMap (const Map& map, Show show)
{
    std::vector<juce::String> lines;
    for (const auto& [key, value] : map)
        lines.push_back (text (key) + " = " + show (value));
    return sortedLines (lines);
}

/** Everything the catalogue keeps across runs, as a text: two managers that describe the
    same are the same catalogue. */
inline juce::String describe (PluginScanManager& m)
{
    juce::String out;
    const auto known = m.knownList.createXml();
    out << "catalogue:\n" << (known != nullptr ? known->toString() : juce::String()) << "\n";

    const auto fingerprint
        = [] (const FileFingerprint& f) { return juce::String (f.size) + "/" + juce::String (f.modificationTime); };
    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        out << "timeBypass:\n" << describeMap (m.pluginTimeBypass, [] (double s) { return juce::String (s, 17); });
        out << "excluded:\n" << describeSet (m.excludedPlugins);
        out << "myList (" << (m.myListMigrated ? "migrated" : "not migrated") << "):\n"
            << describeSet (m.myListPlugins);
        out << "inHostProbeCrashers:\n" << describeSet (m.inHostProbeCrashers);
        out << "scanFailed:\n" << describeSet (m.scanFailedFiles);
        out << "dawLocked:\n" << describeSet (m.dawLockedFiles);
        out << "fingerprints:\n" << describeMap (m.scannedFileFingerprints, fingerprint);
        out << "auVersions:\n" << describeMap (m.auComponentVersions, [] (juce::int64 v) { return juce::String (v); });
        out << "blacklist:\n" << describeMap (m.userBlacklistedPlugins, [] (const std::string& r) { return text (r); });
    }
    out << "showAll: " << (int) m.showAllPlugins.load() << "\n";
    out << "latency:\n" << LatencyDatabase::documentFor (m.latencyDb.getUserRecords(), "fuzz");
    return out;
}

/** The files in the settings folder whose names start with prefix. */
inline juce::Array<juce::File> settingsSiblings (const juce::String& prefix)
{
    juce::Array<juce::File> found;
    for (const auto& entry :
         juce::RangedDirectoryIterator (settingsFile().getParentDirectory(), false, "*", juce::File::findFiles))
        if (entry.getFile().getFileName().startsWith (prefix))
            found.add (entry.getFile());
    return found;
}

/** True when the file holds exactly the given bytes (none included). */
inline bool holds (const juce::File& file, const void* data, size_t size)
{
    juce::MemoryBlock content;
    return file.existsAsFile() && file.loadFileAsData (content) && content.getSize() == size
        && (size == 0 || std::memcmp (content.getData(), data, size) == 0);
}

/** True when some file in the settings folder whose name starts with prefix holds the bytes. */
inline bool keptInFile (const juce::String& prefix, const void* data, size_t size)
{
    for (const auto& file : settingsSiblings (prefix))
        if (holds (file, data, size))
            return true;
    return false;
}
/** A zam plugin's description as the catalogue holds it, for the targets that key a
    stored record by plugin. */
inline juce::PluginDescription zamPlugin (const juce::String& name, int uniqueId)
{
    juce::PluginDescription d;
    d.name = d.descriptiveName = name;
    d.pluginFormatName = "VST3";
    d.manufacturerName = "Damien Zammit";
    d.version = "4.3.0";
    d.fileOrIdentifier = "/usr/lib/vst3/" + name + ".vst3";
    d.uniqueId = d.deprecatedUid = uniqueId;
    return d;
}
} // namespace ko::fuzz
