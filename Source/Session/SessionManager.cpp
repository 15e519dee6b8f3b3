#include "Session/SessionManager.h"

#include "Catalogue/PluginScanManager.h"
#include "Foundation/BoundedInput.h"
#include "Foundation/DiagnosticsPaths.h"
#include "Live/PerformanceMode.h"
#include "Rack/RackChannel.h"
#include "Rack/RackEngine.h"
#include "Session/SessionFiles.h"
#include "Session/SnapshotManager.h"

#include <set>
#include <sys/stat.h>

namespace ko
{
namespace
{
    int validInterval (int seconds) { return (seconds == 30 || seconds == 60 || seconds == 120) ? seconds : 60; }

    juce::File markerFile() { return DiagnosticsPaths::getLogDirectory().getChildFile ("last-open-session.txt"); }

    void log (const juce::String& line) { juce::Logger::writeToLog (line); }

    /** A path as one log line: a line break in a folder name must not split the log. */
    juce::String printable (const juce::String& path) { return path.replace ("\r", "\\r").replace ("\n", "\\n"); }

    bool holdsLineBreak (const juce::String& path) { return path.containsAnyOf ("\r\n"); }

    /** Not a device, a pipe or a folder: what a session file (or a marker naming one) must be. */
    bool isRegularFile (const juce::File& file)
    {
        struct stat info {};
        return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
    }

    /** The marker holds one path: anything longer is not a marker this program wrote. */
    constexpr juce::int64 maxMarkerBytes = 64 * 1024;
} // namespace

SessionManager::SessionManager (EngineParts engineToUse, juce::ApplicationProperties& settingsToUse)
    : engine (engineToUse), settings (settingsToUse)
{
    if (auto* file = settings.getUserSettings())
    {
        autoSaveEnabled = file->getBoolValue ("autoSaveEnabled", false);
        autoSaveIntervalSec = validInterval (file->getIntValue ("autoSaveIntervalSec", 60));
    }

    restartAutoSaveTimer();
}

SessionManager::~SessionManager()
{
    stopTimer();
    onSessionDeviceInfo = nullptr;
    onChannelsNotPlayed = nullptr;
    lastDeviceInfo.reset();
}

void SessionManager::markDirty()
{
    dirtySinceAutosave = true;

    if (! dirty)
    {
        dirty = true;
        sendChangeMessage();
    }
}

//==============================================================================
bool SessionManager::openSession (const juce::File& fileOrFolder)
{
    if (fileOrFolder == juce::File())
        return false;

    const auto file = fileOrFolder.isDirectory() ? fileOrFolder.getChildFile ("session.kosn") : fileOrFolder;
    lastLoadFailure = {};

    if (! file.existsAsFile())
    {
        juce::Logger::writeToLog ("SessionManager: cannot open '" + file.getFullPathName() + "' - not found");
        lastLoadFailure.reason = LoadFailure::Reason::notFound;
        return false;
    }

    // The marker names a session only once it has opened: should this read fail, hang or
    // end the process, the next start must not offer this file again. Until then it names
    // the session still open, when that is another one.
    writeMarker (currentFile == file ? juce::File() : currentFile);

    if (! loadRackFromFile (file))
    {
        // The file that failed stays as it is, and no save may land on it: neither a
        // half-replaced rack nor the rack still showing when the failed file is the open one.
        if (loadTouchedRack || currentFile == file)
        {
            currentFile = juce::File();
            dirty = true;
            dirtySinceAutosave = true;
            sendChangeMessage();
        }

        writeLastOpenSessionMarker();
        return false;
    }

    currentFile = file;
    addToRecents (currentFile);
    writeLastOpenSessionMarker();
    dirty = false;
    dirtySinceAutosave = false;
    sendChangeMessage();

    juce::Logger::writeToLog ("Session opened: " + file.getFullPathName());

    if (auto* userSettings = settings.getUserSettings())
        if (userSettings->getBoolValue ("warmSessionOnOpen", true))
            warmSessionPlugins();

    if (lastDeviceInfo != nullptr && onSessionDeviceInfo)
        onSessionDeviceInfo (*lastDeviceInfo);

    return true;
}

void SessionManager::warmSessionPlugins()
{
    // Only files the catalogue knows are read, and by the catalogue's own path: a session
    // file cannot make the host read arbitrary files.
    std::set<juce::String> catalogued;
    for (const auto& type : engine.scanManager.knownList.getTypes())
        if (type.fileOrIdentifier.isNotEmpty())
            catalogued.insert (type.fileOrIdentifier);

    juce::StringArray files;
    for (auto* channel : engine.rackEngine.channels)
    {
        for (const auto& slot : channel->slots)
        {
            const auto& path = slot.description.fileOrIdentifier;
            if (path.isNotEmpty() && catalogued.count (path) > 0)
                files.addIfNotAlreadyThere (path);
        }
    }

    if (! files.isEmpty())
        engine.scanManager.warmFiles (files);
}

bool SessionManager::saveSession()
{
    if (currentFile == juce::File())
        return false;

    if (! writeRackToFile (currentFile, true))
        return false;

    dirty = false;
    dirtySinceAutosave = false;
    sendChangeMessage();
    juce::Logger::writeToLog ("Session saved: " + currentFile.getFullPathName());
    return true;
}

juce::String SessionManager::getSessionName() const
{
    if (currentFile == juce::File())
        return "Untitled";

    return currentFile.getParentDirectory().getFileName();
}

juce::File SessionManager::getAutosaveFile() const
{
    if (currentFile == juce::File())
        return {};

    return BoundedInput::sibling (currentFile, getSessionName() + " AutoSave.kosn");
}

bool SessionManager::hasAutosave() const
{
    const auto file = getAutosaveFile();
    return file != juce::File() && file.existsAsFile();
}

//==============================================================================
void SessionManager::timerCallback()
{
    if (! autoSaveEnabled)
    {
        stopTimer();
        return;
    }

    // No disk writes during a show; the flag stays set for the first tick after it.
    if (engine.performanceMode.getMode() == PerformanceMode::Live)
        return;

    if (currentFile == juce::File())
        return;

    if (! dirtySinceAutosave || engine.rackEngine.pluginsLoading.load() > 0)
        return;

    const auto file = getAutosaveFile();

    if (writeRackToFile (file, false))
    {
        dirtySinceAutosave = false;
        juce::Logger::writeToLog ("[AutoSave] Session auto-saved to " + file.getFullPathName());
    }
    else
    {
        juce::Logger::writeToLog ("[AutoSave] Failed to write " + file.getFullPathName() + " - will retry next tick.");
    }
}

void SessionManager::restartAutoSaveTimer()
{
    if (autoSaveEnabled)
        startTimer (juce::jmax (1, autoSaveIntervalSec * 1000));
    else
        stopTimer();
}

void SessionManager::setAutoSaveEnabled (bool shouldBeEnabled)
{
    if (autoSaveEnabled == shouldBeEnabled)
        return;

    autoSaveEnabled = shouldBeEnabled;
    saveAutoSaveSettings();
    restartAutoSaveTimer();
}

void SessionManager::setAutoSaveIntervalSec (int seconds)
{
    if (seconds != validInterval (seconds) || seconds == autoSaveIntervalSec)
        return;

    autoSaveIntervalSec = seconds;
    saveAutoSaveSettings();
    restartAutoSaveTimer();
}

void SessionManager::saveAutoSaveSettings()
{
    if (auto* file = settings.getUserSettings())
    {
        file->setValue ("autoSaveEnabled", autoSaveEnabled);
        file->setValue ("autoSaveIntervalSec", autoSaveIntervalSec);
        file->saveIfNeeded();
    }
}

//==============================================================================
juce::File SessionManager::getSessionsParent() const
{
    if (auto* file = settings.getUserSettings())
    {
        const auto stored = file->getValue ("sessionsFolder");

        if (stored.isNotEmpty() && juce::File::isAbsolutePath (stored))
        {
            const juce::File folder (stored);
            if (! folder.exists())
                folder.createDirectory();

            if (folder.isDirectory())
                return folder;
        }
    }

    const auto fallback = juce::File::getSpecialLocation (juce::File::userDesktopDirectory)
                              .getChildFile ("KO Stagebay Sessions");
    if (! fallback.exists())
        fallback.createDirectory();

    return fallback;
}

void SessionManager::setSessionsParent (const juce::File& folder)
{
    auto* file = settings.getUserSettings();
    if (file == nullptr)
        return;

    if (folder == juce::File())
    {
        file->removeValue ("sessionsFolder");
    }
    else
    {
        if (! folder.exists())
            folder.createDirectory();

        file->setValue ("sessionsFolder", folder.getFullPathName());
    }

    file->saveIfNeeded();
}

//==============================================================================
juce::StringArray SessionManager::readRecentLines() const
{
    juce::StringArray lines;

    if (auto* file = settings.getUserSettings())
        lines.addLines (file->getValue ("recentSessions"));

    for (int i = lines.size(); --i >= 0;)
        if (lines[i].trim().isEmpty())
            lines.remove (i);

    return lines;
}

void SessionManager::storeRecentLines (const juce::StringArray& lines)
{
    if (auto* file = settings.getUserSettings())
    {
        file->setValue ("recentSessions", lines.joinIntoString ("\n"));
        file->saveIfNeeded();
    }
}

void SessionManager::addToRecents (const juce::File& sessionFile)
{
    if (settings.getUserSettings() == nullptr)
        return;

    // The list is stored one path per line, and older builds read it that way: a path
    // holding a line break cannot be stored without splitting into paths that are not it.
    if (holdsLineBreak (sessionFile.getFullPathName()))
    {
        log ("SessionManager: '" + printable (sessionFile.getFullPathName())
             + "' not added to the recent sessions - its path holds a line break");
        return;
    }

    auto lines = readRecentLines();
    lines.removeDuplicates (false);
    lines.removeString (sessionFile.getFullPathName());
    lines.insert (0, sessionFile.getFullPathName());

    while (lines.size() > maxRecentSessions)
        lines.remove (lines.size() - 1);

    storeRecentLines (lines);
}

juce::StringArray SessionManager::getRecentSessionPaths() const
{
    auto lines = readRecentLines();
    lines.removeDuplicates (false);

    for (int i = lines.size(); --i >= 0;)
        if (! juce::File::isAbsolutePath (lines[i]) || ! juce::File (lines[i]).existsAsFile())
            lines.remove (i);

    return lines;
}

void SessionManager::removeFromRecents (const juce::File& sessionFile)
{
    if (settings.getUserSettings() == nullptr)
        return;

    auto lines = readRecentLines();
    lines.removeString (sessionFile.getFullPathName());
    storeRecentLines (lines);
}

//==============================================================================
void SessionManager::writeLastOpenSessionMarker() const
{
    writeMarker (currentFile);
}

void SessionManager::writeMarker (const juce::File& session)
{
    const auto marker = markerFile();

    if (session == juce::File())
    {
        marker.deleteFile();
        return;
    }

    marker.getParentDirectory().createDirectory();
    // The path as it is: JUCE would otherwise turn a line break in a folder name into CR LF.
    marker.replaceWithText (session.getFullPathName(), false, false, nullptr);
}

juce::File SessionManager::readLastOpenSessionMarker()
{
    const auto marker = markerFile();
    if (! marker.existsAsFile())
        return {};

    const auto read = BoundedInput::readTextFile (marker, maxMarkerBytes);
    if (! read.ok)
    {
        log ("SessionManager: last-open marker '" + marker.getFullPathName() + "' " + read.error + " - ignored");
        return {};
    }

    return sessionFileNamedBy (read.text, "last-open marker");
}

juce::File SessionManager::sessionFileNamedBy (const juce::String& recordedPath, const juce::String& recordName)
{
    if (recordedPath.getNumBytesAsUTF8() > (size_t) maxMarkerBytes)
    {
        log ("SessionManager: " + recordName + " is longer than any path this program keeps - ignored");
        return {};
    }

    // Written without a line end; a hand-edited one may have gained one. The text as it
    // stands comes first: a folder name may itself end in a blank.
    for (const auto& path : { recordedPath, recordedPath.trim() })
    {
        if (! path.startsWithChar ('/'))
            continue;

        const juce::File session (path);
        if (isRegularFile (session))
            return session;

        if (session.exists())
        {
            log ("SessionManager: " + recordName + " names '" + printable (path) + "', not a regular file - ignored");
            return {};
        }
    }

    return {};
}

//==============================================================================
std::unique_ptr<juce::XmlElement> SessionManager::createSessionDocument()
{
    const auto loading = engine.rackEngine.pluginsLoading.load();
    if (loading > 0)
    {
        juce::Logger::writeToLog ("SessionManager: refusing to save - " + juce::String (loading)
                                  + " plugin(s) still loading");
        return {};
    }

    auto session = std::make_unique<juce::XmlElement> ("Session");
    session->setAttribute ("schemaVersion", 2);
    session->addChildElement (SessionFiles::createRackXml (engine.rackEngine).release());

    if (auto snapshots = engine.snapshotManager.createXml())
        session->addChildElement (snapshots.release());

    if (auto deviceState = engine.deviceManager.createStateXml())
        session->addChildElement (SessionFiles::createDeviceInfo (*deviceState).release());

    return session;
}

bool SessionManager::writeRackToFile (const juce::File& file, bool withBackups)
{
    const auto session = createSessionDocument();
    return session != nullptr && SessionFiles::writeDocument (*session, file, withBackups);
}

bool SessionManager::loadRackFromFile (const juce::File& file)
{
    lastDeviceInfo.reset();
    loadTouchedRack = false;
    lastLoadFailure = {};

    const auto failed = [this, &file] (LoadFailure::Reason reason)
    {
        lastLoadFailure.reason = reason;
        lastLoadFailure.copy = setAsideFailedSession (file);
        return false;
    };

    // Our own reading and parsing run outside the fault guard: jumping out of a fault in
    // here (a stack overflow, say) could leave the allocator's lock held. The size and the
    // nesting are bounded before the parser sees the text instead. The plugin calls the
    // restore makes are guarded where they are made, in the channel and slot code.
    const auto path = file.getFullPathName();
    const auto read = BoundedInput::readTextFile (file, maxSessionFileBytes);
    if (! read.ok)
    {
        log ("SessionManager: session file '" + path + "' " + read.error + " - not loaded");

        // A file it could not get at, or bytes no session has.
        switch (read.failure)
        {
            case BoundedInput::Failure::missing:
                return failed (LoadFailure::Reason::notFound);
            case BoundedInput::Failure::unreadable:
                return failed (LoadFailure::Reason::unreadable);
            case BoundedInput::Failure::none:
            case BoundedInput::Failure::tooLarge:
            case BoundedInput::Failure::notText:
                break;
        }
        return failed (LoadFailure::Reason::damaged);
    }

    juce::String error;
    const auto root = BoundedInput::parseXml (read.text, error);
    if (root == nullptr)
    {
        log ("SessionManager: failed to parse XML from " + path + " - " + error);
        return failed (LoadFailure::Reason::damaged);
    }

    if (! restoreSessionDocument (*root, file))
        return failed (LoadFailure::Reason::notASession);

    if (const auto notPlayed = engine.rackEngine.channelsNotPlayed.size(); notPlayed > 0 && onChannelsNotPlayed)
        onChannelsNotPlayed (engine.rackEngine.channels.size(), notPlayed);

    return true;
}

juce::File SessionManager::setAsideFailedSession (const juce::File& file)
{
    if (! isRegularFile (file))
        return {};

    // The next autosave tick would write over the open session's own autosave file: it
    // is the one place where the host itself would replace a session file that did not
    // load, so that file is moved out of the way.
    if (currentFile != juce::File() && file == getAutosaveFile())
    {
        const auto aside = BoundedInput::setAside (file, true);
        if (aside != juce::File())
            log ("SessionManager: autosave '" + file.getFullPathName() + "' did not load - set aside as "
                 + aside.getFileName());
        else
            log ("SessionManager: autosave '" + file.getFullPathName() + "' did not load and could not be set aside");
        return aside;
    }

    // Any other session stays where the user put it (nothing saves over it: a failed open
    // leaves it untitled); a copy aside keeps the damaged bytes should it be replaced by hand.
    // Opening the same damaged file again does not pile up identical copies.
    const auto firstCopy = BoundedInput::sibling (file, file.getFileName() + ".bad");
    if (firstCopy.existsAsFile() && firstCopy.hasIdenticalContentTo (file))
        return firstCopy;

    const auto aside = BoundedInput::setAside (file, false);
    if (aside != juce::File())
        log ("SessionManager: '" + file.getFullPathName() + "' did not load - a copy is kept as " + aside.getFileName());
    else
        log ("SessionManager: '" + file.getFullPathName() + "' did not load and no copy could be kept");

    return aside;
}

bool SessionManager::restoreSessionDocument (const juce::XmlElement& root, const juce::File& file)
{
    auto& rack = engine.rackEngine;
    auto& snapshots = engine.snapshotManager;

    if (root.getTagName().equalsIgnoreCase ("Session"))
    {
        const auto* rackElement = SessionFiles::findChild (root, "Rack");
        if (rackElement == nullptr)
        {
            juce::Logger::writeToLog ("SessionManager: <Session> file has no <Rack> child");
            return false;
        }

        loadTouchedRack = true;
        if (! rack.restoreFromXml (*rackElement))
            return false;

        if (const auto* snapshotsElement = SessionFiles::findChild (root, "Snapshots"))
            snapshots.loadFromXml (*snapshotsElement);
        else
            snapshots.clear();

        if (const auto* info = SessionFiles::findChild (root, "DeviceInfo"))
            lastDeviceInfo = std::make_unique<juce::XmlElement> (*info);
        else if (const auto* setup = SessionFiles::findChild (root, "DEVICESETUP"))
            lastDeviceInfo = SessionFiles::createDeviceInfo (*setup);

        return true;
    }

    if (root.getTagName().equalsIgnoreCase ("Rack"))
    {
        snapshots.clear();
        loadTouchedRack = true;
        return rack.restoreFromXml (root);
    }

    juce::Logger::writeToLog ("SessionManager: unrecognised root element '" + root.getTagName() + "' in "
                              + file.getFullPathName());
    return false;
}
} // namespace ko
