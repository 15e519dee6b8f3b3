/*
 * Checks two steps that decide how a bench protocol is set up, without starting a device or a host
 * process. The first test sends spec text through the real parser and compares the resulting
 * settings: defaults, clamped ranges, aliases, quoting and case folding. The second compares a
 * stored calibration record with a described setup and reads the mismatch names joined by commas,
 * so an empty string means that the calibration applies.
 */
#include "Bench/HeadlessBench.h"

#include <gtest/gtest.h>

#include <functional>

namespace ko
{
namespace
{
// Going through BenchSpec::parse lets the cases be written as a user would write a spec, so
// quoting, blanks and line splitting are covered together with the reading of the values.
HeadlessBench::ProtocolSettings settingsOf (const juce::String& specText)
{
    return HeadlessBench::readProtocolSettings (BenchSpec::parse (specText));
}

TEST (ProtocolSettings, DefaultsClampsAndSwitches)
{
    const auto d = settingsOf ("protocol=single\n");
    EXPECT_EQ (d.repetitions, 5);
    EXPECT_EQ (d.warmup, 1);
    EXPECT_EQ (d.calibrate, 0);
    EXPECT_EQ (d.deviceWaitMs, 300000);
    EXPECT_TRUE (d.cpuTime);
    EXPECT_TRUE (d.envForeign);
    EXPECT_FALSE (d.envThermal);
    EXPECT_EQ (d.abaMetric, "own_raw_p99");
    EXPECT_EQ (d.signalFile, "Bench/Signals/pink-v1.wav");
    EXPECT_EQ (d.signalSrPolicy, "refuse");
    EXPECT_EQ (d.phaseIndex, -1);
    EXPECT_EQ (d.phaseTotal, -1);
    EXPECT_TRUE (d.freqbandOk);

    // Each spec is appended to "protocol=single", so a case states just the keys it is about.
    const struct
    {
        const char* spec;
        std::function<void (const HeadlessBench::ProtocolSettings&)> check;
    } cases[] = {
        { "repetitions=0", [] (auto& s) { EXPECT_EQ (s.repetitions, 1); } },
        { "repetitions=100", [] (auto& s) { EXPECT_EQ (s.repetitions, 40); } },
        { "passes=7", [] (auto& s) { EXPECT_EQ (s.repetitions, 7); } },
        { "passes=7\nrepetitions=3", [] (auto& s) { EXPECT_EQ (s.repetitions, 3); } },
        { "warmup=9\ncalibrate=-1\ndevicewaitms=10", [] (auto& s) {
              // All three values lie outside their range and move to its nearest end: 9 falls to
              // 5, -1 rises to 0, and 10 ms rises to 5000 ms.
              EXPECT_EQ (s.warmup, 5);
              EXPECT_EQ (s.calibrate, 0);
              EXPECT_EQ (s.deviceWaitMs, 5000);
          } },
        // A switch is an integer: a word reads as 0.
        { "cputime=true\nenvforeign=0\nenvthermal=2", [] (auto& s) {
              EXPECT_FALSE (s.cpuTime);
              EXPECT_FALSE (s.envForeign);
              EXPECT_TRUE (s.envThermal);
          } },
        { "abametric= Wall_P99\nsignalsrpolicy=RAW\nchain=No_Plugins", [] (auto& s) {
              EXPECT_EQ (s.abaMetric, "wall_p99");
              EXPECT_EQ (s.signalSrPolicy, "raw");
              EXPECT_EQ (s.chain, "no_plugins");
          } },
        { "benchdir='/srv/bench'\nsignalfile=\"/srv/x.wav\"", [] (auto& s) {
              EXPECT_EQ (s.benchdir, "/srv/bench");
              EXPECT_EQ (s.signalFile, "/srv/x.wav");
          } },
        { "signalstart=-5", [] (auto& s) { EXPECT_EQ (s.signalStart, 0); } },
        { "signalstart=5000000000", [] (auto& s) { EXPECT_EQ (s.signalStart, 5000000000LL); } },
        // Present but empty reads as 0, which overrides nothing; absent stays -1.
        { "protocolphaseindex=", [] (auto& s) {
              EXPECT_EQ (s.phaseIndex, 0);
              EXPECT_EQ (s.phaseTotal, -1);
          } },
        { "freqband=2000-3000", [] (auto& s) {
              EXPECT_TRUE (s.freqbandOk);
              EXPECT_EQ (s.freqLowMhz, 2000.0);
              EXPECT_EQ (s.freqHighMhz, 3000.0);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.spec);
        c.check (settingsOf (juce::String ("protocol=single\n") + c.spec + "\n"));
    }

    // A reversed band, one that starts at 0, a word and a lone number are all refused. The limits
    // then fall back to 2400-2700, and freqbandOk is what tells a refused band from a band left
    // out.
    for (const char* band : { "2700-2400", "0-100", "fast", "2500" })
    {
        SCOPED_TRACE (band);
        const auto s = settingsOf (juce::String ("freqband=") + band + "\n");
        EXPECT_FALSE (s.freqbandOk);
        EXPECT_EQ (s.freqLowMhz, 2400.0);
        EXPECT_EQ (s.freqHighMhz, 2700.0);
    }
}

TEST (CalibrationApplicability, EachMismatchIsNamedInOrder)
{
    // A record that matches the setup used below. The later cases change a copy or the arguments,
    // so each difference has one known cause.
    InstrumentCalibration::Record good;
    good.valid = true;
    good.floorMeasured = true;
    good.probeSequenceId = InstrumentCalibration::probeSequenceIdText;
    good.measuredOnCore = 2;
    good.bufferSamples = 256;
    good.sampleRate = 48000.0;
    good.timerMode = "per_block";
    good.mmcssActive = false;

    const juce::String seq = InstrumentCalibration::probeSequenceIdText;
    const auto check = [&] (const InstrumentCalibration::Record& r, int core, int block, double rate,
                            const juce::String& mode, int mmcss) {
        return HeadlessBench::calibrationMismatches (r, seq, core, block, rate, mode, mmcss).joinIntoString (",");
    };

    EXPECT_EQ (check (good, 2, 256, 48000.0, "per_block", -1), "");
    // 48000.4 is 0.4 Hz away and is accepted, while 48001.0 further down is 1 Hz away and is
    // reported. An mmcss argument of -1 or 0 agrees with a record that says inactive.
    EXPECT_EQ (check (good, 2, 256, 48000.4, "per_block", 0), "") << "within half a hertz";
    EXPECT_EQ (check (good, -1, 256, 48000.0, "per_block", -1), "") << "an unknown core never mismatches";

    // Core, block size, rate, mode and mmcss differ here as well, yet one name comes back: an
    // unfinished record ends the comparison.
    auto incomplete = good;
    incomplete.floorMeasured = false;
    EXPECT_EQ (check (incomplete, 3, 128, 44100.0, "off", 1), "calibration_incomplete") << "nothing else is tested";

    auto noSequence = good;
    noSequence.probeSequenceId = {};
    EXPECT_EQ (check (noSequence, 2, 256, 48000.0, "per_block", -1), "probe_sequence_id_mismatch");

    // Five differences at once fix the order of the names, since the joined text is compared as a
    // whole.
    EXPECT_EQ (check (good, 3, 128, 48001.0, "windowed", 1),
               "audio_thread_core_mismatch,buffer_samples_mismatch,sample_rate_mismatch,cpu_mode_mismatch,"
               "mmcss_active_mismatch");
}
} // namespace
} // namespace ko
