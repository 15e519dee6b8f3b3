#include "Catalogue/DeadmanRecovery.h"

#include "Catalogue/PluginScanManager.h"
#include "Foundation/BoundedInput.h"
#include "Foundation/DiagnosticsPaths.h"
#include "Foundation/ProcessMode.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ko
{
namespace
{
    /** What a numbered dead-man file says: who, and (written by a slot load) its name. */
    struct Mark
    {
        juce::String identifier;
        juce::String loadingName; // empty unless the host was creating the plugin for a slot
    };

    constexpr const char* loadingPrefix = "loading ";
    constexpr juce::int64 maxMarkBytes = 64 * 1024;

    Mark readMark (const juce::File& file)
    {
        if (! file.existsAsFile())
            return {};

        // A mark is an identifier and a name: anything larger, or a pipe or a device left
        // under a mark's name, is not one, and must not hold up the start.
        const auto read = BoundedInput::readTextFile (file, maxMarkBytes);
        if (! read.ok)
        {
            juce::Logger::writeToLog ("[Deadman] " + file.getFileName() + " is not a mark and is ignored: " + read.error);
            return {};
        }

        const auto lines = juce::StringArray::fromLines (read.text.trim());
        Mark mark { lines[0].trim(), {} };

        if (const auto second = lines[1].trim(); second.startsWith (loadingPrefix))
            mark.loadingName = second.substring ((int) std::strlen (loadingPrefix)).trim();

        return mark;
    }

    enum class Claim
    {
        written,
        taken,
        failed
    };

    void syncFolder (const juce::File& folder)
    {
        const auto fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

        if (fd >= 0)
        {
            ::fsync (fd);
            ::close (fd);
        }
    }

    /** Creates the file only when it does not exist yet (another load or a crash of an
        earlier run holds it), writes the text and syncs it, its folder entry included: a
        mark must still be there after whatever takes the host down. */
    Claim claimAndWrite (const juce::File& file, const juce::String& text)
    {
        const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);

        if (fd < 0)
            return errno == EEXIST ? Claim::taken : Claim::failed;

        const char* data = text.toRawUTF8();
        auto left = std::strlen (data);
        bool ok = true;

        while (ok && left > 0)
        {
            const auto written = ::write (fd, data, left);

            if (written < 0 && errno == EINTR)
                continue;

            ok = written > 0;

            if (ok)
            {
                data += written;
                left -= (size_t) written;
            }
        }

        ok = ok && ::fsync (fd) == 0;
        ::close (fd);

        if (! ok)
        {
            file.deleteFile();
            return Claim::failed;
        }

        syncFolder (file.getParentDirectory());
        return Claim::written;
    }
} // namespace

juce::String DeadmanRecovery::readIdentifier (const juce::File& file)
{
    return readMark (file).identifier;
}

void DeadmanRecovery::recover (PluginScanManager& m)
{
    const bool measureChild = gSettingsWritesSuppressed.load();

    // The probe dead-man file of this process (its pool id names it in a measure child).
    if (const auto probe = DiagnosticsPaths::getProbeDeadMansFile(); probe.existsAsFile())
    {
        const auto text = readIdentifier (probe);
        if (text.isNotEmpty())
        {
            m.appendLog ("RECOVERY: previous run crashed while probing '" + text
                         + "' - marking it an in-host crasher: it will not be measured or loaded in the host "
                           "again. Reset all to retry it.");
            const std::lock_guard<std::mutex> lock (m.listMutex);
            m.inHostProbeCrashers.insert (CatalogueListCodec::toKey (text.toLowerCase()));
        }
        probe.deleteFile();
        m.saveToProperties();
    }

    if (measureChild)
        return;

    bool found = false;
    {
        // appendLog takes logMutex inside listMutex: the documented lock order.
        const std::lock_guard<std::mutex> lock (m.listMutex);
        for (int n = 0; n < DiagnosticsPaths::numNumberedProbeDeadManFiles; ++n)
        {
            const auto numbered = DiagnosticsPaths::getNumberedProbeDeadManFile (n);
            if (! numbered.existsAsFile())
                continue;

            if (const auto mark = readMark (numbered); mark.identifier.isNotEmpty())
            {
                const auto key = CatalogueListCodec::toKey (mark.identifier.toLowerCase());
                m.inHostProbeCrashers.insert (key);

                if (mark.loadingName.isNotEmpty())
                {
                    m.inHostLoadCrashers.insert (key);
                    m.appendLog ("RECOVERY: the host crashed while creating '" + mark.loadingName + "' ("
                                 + mark.identifier
                                 + ") for a slot last run - it will not be loaded or measured in the host again. "
                                   "Reset all to retry it.");
                }
                else
                {
                    m.appendLog ("RECOVERY: the host crashed measuring '" + mark.identifier
                                 + "' IN-HOST last run - it will not be measured or loaded in the host again. "
                                   "Reset all to retry it.");
                }
                found = true;
            }
            numbered.deleteFile();
        }
    }

    if (const auto scan = DiagnosticsPaths::getScanDeadMansFile(); scan.existsAsFile())
        scan.deleteFile();

    if (found)
        m.saveToProperties();
}

//==============================================================================
DeadmanRecovery::LoadMark::LoadMark (const juce::String& identifier, const juce::String& pluginName)
{
    // One line each: a name holding a line break must not split the record.
    const auto oneLine = [] (const juce::String& text) { return text.replaceCharacters ("\r\n", "  ").trim(); };
    const auto content = oneLine (identifier) + "\n" + juce::String (loadingPrefix) + oneLine (pluginName) + "\n";

    for (int n = 0; n < DiagnosticsPaths::numNumberedProbeDeadManFiles; ++n)
    {
        const auto candidate = DiagnosticsPaths::getNumberedProbeDeadManFile (n);
        const auto claim = claimAndWrite (candidate, content);

        if (claim == Claim::written)
        {
            file = candidate;
            return;
        }

        if (claim == Claim::failed)
            break;
    }

    juce::Logger::writeToLog ("[Deadman] no dead-man file could be written for '" + pluginName
                              + "' - a crash while it is created would not be remembered.");
}

DeadmanRecovery::LoadMark::~LoadMark()
{
    if (file != juce::File())
        file.deleteFile();
}
} // namespace ko
