// The user latency database ("latency-db.json" beside the settings file) as the catalogue
// loads it at start. Afterwards:
//  - a refused file was moved aside byte for byte, and a read one was left as it was;
//  - the records read, with one more measurement, go through the database's own save and
//    read back the same.

#include "HostFolders.h"

namespace
{
juce::PluginDescription measuredPlugin()
{
    return ko::fuzz::zamPlugin ("ZaMaximX2", 0x5a4d5832);
}

juce::String document (const ko::LatencyDatabase& db)
{
    return ko::LatencyDatabase::documentFor (db.getUserRecords(), "fuzz");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace ko;
    fuzz::freshHome();

    const auto file = LatencyDatabase::userFileBeside (fuzz::settingsFile());
    file.getParentDirectory().createDirectory();
    fuzz::writeFile (file, data, size);

    LatencyDatabase db;
    if (! db.loadUserFromFile (file))
    {
        const auto bad = fuzz::settingsSiblings (juce::String (LatencyDatabase::userFileName) + ".bad");
        KO_FUZZ_CHECK (! file.exists() && bad.size() == 1 && fuzz::holds (bad[0], data, size),
                       "a refused latency file is moved aside whole");
        KO_FUZZ_CHECK (db.getNumUserRecords() == 0, "a refused file gives no records");
    }
    else
    {
        KO_FUZZ_CHECK (fuzz::holds (file, data, size), "reading leaves the file as it was");
    }
    KO_FUZZ_CHECK (! db.isUserDirty(), "a load alone has nothing to save");

    // The file may already hold this very value: then there is nothing to save.
    db.setUser (measuredPlugin(), 480, 48000);
    const bool changed = db.isUserDirty();
    KO_FUZZ_CHECK (db.saveUserToFileIfDirty (file)
                       == (changed ? LatencyDatabase::saved : LatencyDatabase::nothingToSave),
                   "the records are saved");

    LatencyDatabase reread;
    KO_FUZZ_CHECK (reread.loadUserFromFile (file), "the saved file is read");
    KO_FUZZ_CHECK (document (reread) == document (db),
                   "the saved records read back the same:\n" + document (db) + "\n---\n" + document (reread));
    return 0;
}
