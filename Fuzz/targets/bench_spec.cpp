// A bench spec file: read bounded, parsed into its key table, and every key of the
// driver and of the protocol mode resolved with its defaults and limits.

#include "FuzzSupport.h"

#include "Bench/BenchSpec.h"
#include "Bench/HeadlessBench.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto file = ko::fuzz::writeInput ("spec.txt", data, size);
    const auto read = ko::BenchSpec::readFile (file);
    if (! read.ok)
    {
        KO_FUZZ_CHECK (read.error.isNotEmpty(), "a refused spec file says why");
        return 0;
    }

    const auto table = ko::BenchSpec::parse (read.text);
    const auto settings = ko::BenchSpec::read (table);
    KO_FUZZ_CHECK (settings.secs >= 0 && settings.passes >= 0, "limits hold for any value");
    (void) ko::HeadlessBench::readProtocolSettings (table);

    juce::String error;
    const auto marker = ko::BenchSpec::markerName (settings.out, error);
    KO_FUZZ_CHECK (! marker.containsChar ('/') && marker != "." && ! marker.contains (".."),
                   "the marker name stays a plain file name: " + marker);
    return 0;
}
