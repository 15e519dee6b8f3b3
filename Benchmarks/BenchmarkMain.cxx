// The one main of every benchmark program: JUCE's message manager exists (racks and
// graphs need it), and log lines are dropped so they cannot drown the table.
#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

namespace
{
class QuietLogger : public juce::Logger
{
    void logMessage (const juce::String&) override {}
};
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    QuietLogger quiet;
    juce::Logger::setCurrentLogger (&quiet);

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    juce::Logger::setCurrentLogger (nullptr);
    return 0;
}
