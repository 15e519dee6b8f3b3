// The dead-man files a crashed run left in the log folder (the probe's and a numbered slot
// load's), turned into in-host crasher marks while the plugin scan manager loads. Afterwards
// the files are gone, the plugin each named is marked, and the mark survives the save: a
// second start reads the same lists back.

#include "HostFolders.h"

#include "Catalogue/DeadmanRecovery.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace ko;
    fuzz::freshHome();

    // The first byte picks which files the crash left; the rest is their content.
    const auto which = size > 0 ? data[0] : 0;
    const auto* content = size > 0 ? data + 1 : data;
    const auto length = size > 0 ? size - 1 : 0;

    juce::Array<juce::File> marks;
    if ((which & 1) != 0)
        marks.add (DiagnosticsPaths::getProbeDeadMansFile());
    marks.add (
        DiagnosticsPaths::getNumberedProbeDeadManFile ((which >> 1) % DiagnosticsPaths::numNumberedProbeDeadManFiles));
    for (const auto& mark : marks)
        fuzz::writeFile (mark, content, length);

    const auto identifier = DeadmanRecovery::readIdentifier (marks.getLast());

    juce::AudioPluginFormatManager formats;
    juce::String first;
    {
        auto properties = fuzz::openProperties();
        PluginScanManager manager (formats, *properties);
        for (const auto& mark : marks)
            KO_FUZZ_CHECK (! mark.exists(), "a dead-man file is read once: " + mark.getFileName());
        if (identifier.isNotEmpty())
        {
            const std::lock_guard<std::mutex> lock (manager.listMutex);
            KO_FUZZ_CHECK (manager.inHostProbeCrashers.count (CatalogueListCodec::toLowerKey (identifier)) == 1,
                           "the plugin a dead-man file names is marked: " + identifier);
        }
        first = fuzz::describe (manager);
    }

    auto properties = fuzz::openProperties();
    PluginScanManager again (formats, *properties);
    const auto second = fuzz::describe (again);
    KO_FUZZ_CHECK (first == second, "the crasher marks are saved:\n" + first + "\n---\n" + second);
    return 0;
}
