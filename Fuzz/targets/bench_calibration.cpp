// A sealed run file in the bench's calibration folder, read back by the calibration
// lookup a protocol start makes: once named by its run id, once found by the search for
// the newest run that fits the setup.

#include "FuzzSupport.h"

#include "Bench/BenchPaths.h"

namespace
{
// Serves as both the stem of the file written below and the name asked for, so the lookup by name
// reaches the bytes of the current input.
const juce::String runId = "20260105-070809_calibration_C01";

// A run id asks for that run, and an empty string asks for the search. The setup is fixed, so
// whether the search takes a run depends on what the input's header says against 256 samples,
// 48000 Hz, core 2 and "off".
ko::BenchPaths::CalibrationRequest request (const juce::String& calibrun)
{
    ko::BenchPaths::CalibrationRequest r;
    r.protocol = "single";
    r.calibrun = calibrun;
    r.root = ko::fuzz::workFolder();
    r.setup.bufferSamples = 256;
    r.setup.sampleRate = 48000.0;
    r.setup.audioThreadCore = 2;
    r.setup.cpuMode = "off";
    return r;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Being static, this runs on the first input only, so the folder must stay in place for all
    // later ones.
    static const bool folder = ko::BenchPaths::getCalibrationDir (ko::fuzz::workFolder()).createDirectory().wasOk();
    KO_FUZZ_CHECK (folder, "the calibration folder is made");
    const auto file = ko::fuzz::writeInput ("Bench/Calibration/" + runId + ".run.txt", data, size);

    juce::StringPairArray header (true);
    // An input that is not read as sealed skips the key checks but still goes through both
    // lookups.
    if (ko::BenchPaths::readSealedHeader (file, header))
        for (const auto& key : header.getAllKeys())
            KO_FUZZ_CHECK (key.isNotEmpty() && ! key.containsAnyOf ("\t\r\n"), "a header key is one plain word");

    const auto named = ko::BenchPaths::resolveCalibration (request (runId));
    KO_FUZZ_CHECK (named.ok, "a named run that exists is never an error");
    KO_FUZZ_CHECK (named.logLine.startsWith ("[HeadlessBench] "), "the choice is logged");
    // The equality works both ways: an incomplete record marked "referenced" fails, and so does a
    // complete one with another source.
    KO_FUZZ_CHECK ((named.source == "referenced") == named.record.valid, "only a complete record is referenced");

    const auto found = ko::BenchPaths::resolveCalibration (request ({}));
    KO_FUZZ_CHECK (found.ok, "the search is never an error");
    if (found.source == "referenced")
    {
        KO_FUZZ_CHECK (named.source == "referenced", "what the search takes also loads by name");
        // The header was filled from this input's file, so the check counts on the search having
        // picked that same run.
        KO_FUZZ_CHECK (ko::BenchPaths::isCompatible (header, request ({}).setup), "the search takes only a fitting run");
        KO_FUZZ_CHECK (found.record.sourceRunId == named.record.sourceRunId
                           && found.record.floorWallP50 == named.record.floorWallP50,
                       "both ways read the same record");
    }
    return 0;
}
