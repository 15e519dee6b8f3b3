#pragma once

// For the targets that read into a rack (sessions, channel presets): one audio engine
// without a device, made once in a home of the process's own, whose plugin catalogue
// knows one plugin only: zam's mono gate, which takes a sidechain (sidechainPluginName).
// An input naming it gets it loaded, so the block path feeds sidechains from what the
// input routed; every other plugin an input names is refused the way the host refuses a
// plugin nobody scanned, and kept as a missing slot. Inputs run one after another against
// it; each starts from an empty rack.

#include "FuzzSupport.h"

#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"

#include <cctype>
#include <cstdlib>

namespace juce
{
// JUCE's Linux message loop step (juce_linux_Messaging.cpp); runDispatchLoopUntil exists
// only when modal loops are permitted.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

// The catalogue's one plugin leaves about a kilobyte of its own allocations behind at exit
// (its plugin framework's VST3 wrapper keeps references the host has released): that is no
// leak of the host's, and the sanitizer's leak check at exit leaves it out. Defined once
// per program: each rack target has one source including this header.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:ZamGate.so\n";
}

namespace ko::fuzz
{
/** Where these targets keep their files: the host's writers sync every file they write,
    and on a busy disk one sync can take longer than a whole input may. In memory (/dev/shm)
    where there is such a folder, else in the work folder; removed at exit either way. */
inline const juce::File& rackFolder()
{
    struct Folder
    {
        juce::File dir;
        Folder()
        {
            const juce::File shm ("/dev/shm");
            dir = shm.isDirectory() && shm.hasWriteAccess()
                      ? shm.getChildFile ("ko-fuzz-" + juce::String (static_cast<int> (::getpid())))
                      : workFolder().getChildFile ("rack");
            dir.deleteRecursively();
            dir.createDirectory();
        }
        ~Folder() { dir.deleteRecursively(); }
    };
    static Folder folder;
    return folder.dir;
}

/** A home inside the targets' folder, with the Desktop the host's log folder lives on. */
inline juce::File makeHome()
{
    const auto home = rackFolder().getChildFile ("home");
    for (const auto* sub : { "Desktop", ".config", ".local/share", ".cache" })
        home.getChildFile (sub).createDirectory();
    home.getChildFile (".config/user-dirs.dirs").replaceWithText ("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
    pointHomeAt (home);
    return home;
}

/** The one plugin the targets' catalogue knows: a plugin that takes a sidechain. */
constexpr const char* sidechainPluginName = "ZamGate";

/** The engine every input of this process uses; the calling (main) thread becomes the
    message thread. Never destroyed: it lives as long as the process, as in the host. */
inline AudioEngine& engine()
{
    static AudioEngine* const instance = []
    {
        makeHome();
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();

        static juce::ApplicationProperties properties;
        properties.setStorageParameters (settingsOptions());

        // Every refused plugin and odd value is logged: on stderr that would cost more than
        // the reading itself. KO_FUZZ_LOG=1 shows it while looking into an input.
        struct Quiet : juce::Logger
        {
            void logMessage (const juce::String&) override {}
        };
        static Quiet quiet;
        if (std::getenv ("KO_FUZZ_LOG") == nullptr)
            juce::Logger::setCurrentLogger (&quiet);

        auto* made = new AudioEngine (properties, false);

        juce::OwnedArray<juce::PluginDescription> known;
        if (auto* format = made->formatManager.getFormat (0))
            format->findAllTypesForFile (known, "/usr/lib/vst3/" + juce::String (sidechainPluginName) + ".vst3");
        if (known.isEmpty())
            fail (juce::String ("the catalogue's one plugin is not installed: ") + sidechainPluginName);
        made->scanManager.knownList.addType (*known[0]);

        auto& rack = made->rackEngine;
        rack.deviceInputs = rack.deviceOutputs = 8;
        rack.deviceCountsKnown = true;
        rack.prepareToPlay (48000.0, 256);
        return made;
    }();
    return *instance;
}

/** Runs what the restore posted to the message loop (the refusals that mark slots
    missing) until nothing is left and no load is in flight. */
inline void settle (AudioEngine& engine)
{
    for (int round = 0; round < 100000; ++round)
    {
        bool any = false;
        for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
            any = true;

        if (! any && engine.rackEngine.pluginsLoading.load() == 0)
            return;
    }

    fail ("the message loop never settled after a restore");
}

/** Two device blocks through the rack as it stands: what a reader let in must be
    playable, not only storable. */
inline void playBlocks (RackEngine& rack)
{
    static juce::AudioBuffer<float> buffer (8, 256);
    juce::MidiBuffer midi;

    for (int block = 0; block < 2; ++block)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (ch, i, 0.25f * (float) ((i + ch) % 17) / 17.0f);

        rack.processBlock (buffer, midi);
    }
}

/** What every rack restored from any input must hold. */
inline void checkRack (const RackEngine& rack)
{
    KO_FUZZ_CHECK (rack.channels.size() <= RackEngine::maxChannels, "the rack keeps its channel cap");

    for (const auto* channel : rack.channels)
        KO_FUZZ_CHECK (channel->type == RackChannel::mono || channel->type == RackChannel::stereo,
                       "a channel is mono or stereo");
}

/** Each channel a rack restores costs a graph and a second of delay buffers, several
    milliseconds in this instrumented build: a rack of 48 takes seconds, which would pass
    for a hang. The reading is the same for the first channel as for the 48th (the cap
    has its unit test), so inputs that name more channels than this are passed over. */
constexpr int maxFuzzedChannels = 6;

/** How many channel tags the bytes hold (case aside, the way the reader compares tags),
    anywhere: a bound, not a count of what will be restored. */
inline int channelTagsIn (const uint8_t* data, size_t size)
{
    static constexpr char tag[] = "<channel";
    constexpr size_t length = sizeof (tag) - 1;
    int count = 0;

    for (size_t i = 0; i + length <= size; ++i)
    {
        size_t j = 0;
        while (j < length && std::tolower (data[i + j]) == tag[j])
            ++j;
        count += j == length ? 1 : 0;
    }

    return count;
}

/** A folder of the targets' folder, emptied. */
inline juce::File freshFolder (const juce::String& name)
{
    const auto folder = rackFolder().getChildFile (name);
    folder.deleteRecursively();
    folder.createDirectory();
    return folder;
}
} // namespace ko::fuzz
