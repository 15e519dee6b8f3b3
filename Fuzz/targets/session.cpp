// A session file as the host opens it (SessionManager::openSession, the open dialog and
// the recent sessions), with a catalogue of one sidechain-taking plugin: that one loads,
// every other plugin it names is refused and kept as a missing slot. A session that
// opened is then played for two blocks, saved, read back the way a latest autosave is
// (SessionManager::loadRackFromFile) and saved again: both saved files must be the same.
// A session that did not open must be left as it was, the session untitled; the same
// bytes as the open session's autosave must be moved aside whole.

#include "RackFuzzSupport.h"
#include "RackSeeds.h"

#include <cstring>

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    ko::fuzz::engine();
    ko::fuzz::writeSeedsIfAsked();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (ko::fuzz::channelTagsIn (data, size) > ko::fuzz::maxFuzzedChannels)
        return -1; // not kept in the corpus

    auto& engine = ko::fuzz::engine();
    auto& sessions = engine.sessionManager;

    // Every input starts where a fresh host starts: no session, an empty rack.
    engine.rackEngine.clearAllChannels();
    engine.snapshotManager.clear();
    sessions.currentFile = juce::File();
    sessions.dirty = sessions.dirtySinceAutosave = false;

    const auto folder = ko::fuzz::freshFolder ("Show");
    const auto file = ko::fuzz::writeFile (folder.getChildFile ("session.kosn"), data, size);

    const bool opened = sessions.openSession (file);
    ko::fuzz::settle (engine);
    ko::fuzz::checkRack (engine.rackEngine);
    ko::fuzz::playBlocks (engine.rackEngine);

    // Compared by hand: JUCE's MemoryBlock::matches hands memcmp a null pointer for no bytes.
    juce::MemoryBlock after;
    KO_FUZZ_CHECK (file.loadFileAsData (after) && after.getSize() == size
                       && (size == 0 || std::memcmp (after.getData(), data, size) == 0),
                   "opening never changes the session file");

    if (! opened)
    {
        KO_FUZZ_CHECK (sessions.currentFile == juce::File(), "a session that did not open is not the open session");

        // The same bytes as the open session's latest autosave, loaded the way the session
        // menu loads it: it does not load either, and is moved aside whole (the next
        // autosave would otherwise replace it).
        sessions.currentFile = file;
        const auto autosave = ko::fuzz::writeFile (folder.getChildFile (sessions.getAutosaveFile().getFileName()), data, size);
        KO_FUZZ_CHECK (! sessions.loadRackFromFile (autosave), "bytes that did not open do not load as an autosave");
        ko::fuzz::settle (engine);
        KO_FUZZ_CHECK (! autosave.exists(), "an autosave that did not load is moved out of the way");

        const auto aside = autosave.getSiblingFile (autosave.getFileName() + ".bad");
        juce::MemoryBlock kept;
        KO_FUZZ_CHECK (aside.loadFileAsData (kept) && kept.getSize() == size
                           && (size == 0 || std::memcmp (kept.getData(), data, size) == 0),
                       "the autosave set aside keeps every byte");
        return 0;
    }

    KO_FUZZ_CHECK (sessions.currentFile == file, "the opened file is the open session");

    const auto first = folder.getChildFile ("first.kosn");
    const auto second = folder.getChildFile ("second.kosn");
    KO_FUZZ_CHECK (sessions.writeRackToFile (first, false), "an opened session saves");
    KO_FUZZ_CHECK (sessions.loadRackFromFile (first), "a saved session reads back");
    ko::fuzz::settle (engine);
    KO_FUZZ_CHECK (sessions.writeRackToFile (second, false), "a session read back saves");

    const auto firstText = first.loadFileAsString(), secondText = second.loadFileAsString();
    if (firstText != secondText)
    {
        std::fprintf (stderr, "--- saved after opening:\n%s\n--- saved after reading that back:\n%s\n",
                      firstText.toRawUTF8(), secondText.toRawUTF8());
        ko::fuzz::fail ("read, write, read again gives another rack");
    }

    return 0;
}
