/*
 * Finds the folder that benchmark data lives under and chooses the calibration a run is corrected
 * with. The root comes from the first of four sources that validates: the spec, the environment, a
 * compiled-in path, or a walk up from the executable. Validation also creates the Bench folder if
 * it is absent. A calibration is then made in process, loaded from a named run file, or searched
 * among the sealed files under the root. The functions share no state and report failure through
 * their results, so the caller has to look at the ok flag and the error text.
 */
#include "BenchPaths.h"

#include "Foundation/BoundedInput.h"
#include "Foundation/TextNumbers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

namespace ko
{
namespace
{
// Integral rates print without a fraction (48000), others as they stand (44100.5).
juce::String rateText (double rate)
{
    // The finite check and the size limit keep the cast within the range of a 64-bit integer;
    // converting a larger value or a NaN would be undefined.
    if (std::isfinite (rate) && rate == std::floor (rate) && std::abs (rate) < 1.0e15)
        return juce::String (static_cast<juce::int64> (rate));
    return juce::String (rate);
}

juce::String lastErrorText (const juce::Result& r)
{
    return r.getErrorMessage().trim();
}
} // namespace

// These five only build paths and touch nothing on disk. Of these folders only Bench itself is
// created in this code, by validateCandidate.
juce::File BenchPaths::getBenchDir (const juce::File& root) { return root.getChildFile ("Bench"); }
juce::File BenchPaths::getRunsDir (const juce::File& root) { return getBenchDir (root).getChildFile ("Runs"); }
juce::File BenchPaths::getCalibrationDir (const juce::File& root) { return getBenchDir (root).getChildFile ("Calibration"); }
juce::File BenchPaths::getSchemasDir (const juce::File& root) { return getBenchDir (root).getChildFile ("Schemas"); }
juce::File BenchPaths::getSignalsDir (const juce::File& root) { return getBenchDir (root).getChildFile ("Signals"); }

// Accepts an existing directory that holds, or can be given, a real Bench folder. This is more
// than a test: a candidate that passes has Bench on disk afterwards. The reason is filled on
// refusal and cleared on success.
bool BenchPaths::validateCandidate (const juce::File& candidate, juce::String& why)
{
    const auto path = candidate.getFullPathName();
    if (path.isEmpty())
    {
        why = "empty path";
        return false;
    }
    if (! candidate.isDirectory())
    {
        why = "not an existing directory: " + path;
        return false;
    }

    const auto bench = getBenchDir (candidate);
    // Checked ahead of the directory tests because those follow links: a link to a folder
    // elsewhere would otherwise pass as Bench.
    if (bench.isSymbolicLink())
    {
        why = "\"Bench\" is a symbolic link, not a directory, under " + path;
        return false;
    }
    if (bench.exists() && ! bench.isDirectory())
    {
        why = "\"Bench\" exists but is a file, not a directory, under " + path;
        return false;
    }
    if (! bench.isDirectory())
    {
        const auto made = bench.createDirectory();
        // The disk is asked again after the creation, so a reported success without a folder is
        // refused too.
        if (made.failed() || ! bench.isDirectory())
        {
            why = "cannot create Bench/ under " + path + " (" + lastErrorText (made) + ")";
            return false;
        }
    }

    why.clear();
    return true;
}

// Returns an empty File for text that is neither rooted nor in the home folder. "/data/x" is taken
// as it stands and "~/x" lands in the home folder, while "x" and "~user/x" give the empty File,
// which callers must test for.
juce::File BenchPaths::absolutePath (const juce::String& text)
{
    if (text.startsWithChar ('/'))
        return juce::File (text);
    // A lone "~" leaves an empty remainder, which resolves to the home folder itself.
    if (text == "~" || text.startsWith ("~/"))
        return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (text.substring (text == "~" ? 1 : 2));
    return {};
}

bool BenchPaths::isRunIdText (const juce::String& text)
{
    // The empty check is needed because containsOnly is true for empty text. The two dot names
    // pass the character set as well, yet they would point to a folder instead of naming a file.
    if (text.isEmpty() || text == "." || text == "..")
        return false;
    return text.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-");
}

// Reads the key and value lines ahead of the first section of a run file. The output is cleared
// first, so a refused file leaves no pairs from an earlier call behind.
bool BenchPaths::readSealedHeader (const juce::File& runFile, juce::StringPairArray& out)
{
    out.clear();
    if (runFile.getFullPathName().isEmpty() || ! runFile.existsAsFile())
        return false;

    const auto read = BoundedInput::readTextFile (runFile, maxRunFileBytes);
    if (! read.ok || read.text.isEmpty())
        return false;
    // The closing mark shows that the file was written to its end; one cut off midway is refused,
    // even if its header is complete.
    if (! read.text.trimEnd().endsWith ("!eof"))
        return false;

    // Setting the pairs one by one searches every key so far each time: a file of a million
    // header lines would keep the protocol start busy for hours. The pairs are gathered
    // through an index instead, a repeated key keeping its first spelling and its last value
    // as before.
    const auto normalise = [&out] (const juce::String& key) { return out.getIgnoresCase() ? key.toLowerCase() : key; };
    std::map<juce::String, juce::String> spelling; // normalised key -> key as first written
    std::map<juce::String, juce::String> pairs;    // key as first written -> last value

    juce::StringArray lines;
    lines.addLines (read.text);
    for (const auto& line : lines)
    {
        if (line.isEmpty() || line.startsWithChar ('!') || line.startsWithChar ('#'))
            continue;
        // The header stops at the first section line, so tabbed lines further down are not taken
        // for keys.
        if (line.startsWithChar ('['))
            break;
        const int tab = line.indexOfChar ('\t');
        // Skips a line without a tab (-1) as well as one with an empty key (0). Later tabs on the
        // line stay part of the value.
        if (tab <= 0)
            continue;
        const auto key = line.substring (0, tab);
        // emplace leaves an existing entry alone and returns it. If case is ignored, "Rate" with 1
        // followed by "rate" with 2 ends as the single key "Rate" with value 2.
        const auto first = spelling.emplace (normalise (key), key).first->second;
        pairs[first] = line.substring (tab + 1);
    }
    out.addMap (pairs);
    // A sealed file without a single pair counts as a failure as well.
    return out.size() > 0;
}

// All six conditions must hold for a stored run to fit the setup. A missing key gives empty text,
// which atoi reads as 0. The rate may differ by up to 0.5, so 44100.4 fits 44100, while the probe
// sequence and the timer mode must match exactly, including case.
bool BenchPaths::isCompatible (const juce::StringPairArray& header, const Setup& setup)
{
    auto value = [&header] (const char* key) { return header.getValue (key, {}); };
    return value ("calib.is_calibration_run") == "1"
           && std::atoi (value ("cfg.buffer_samples").toRawUTF8()) == setup.bufferSamples
           && std::abs (leadingDouble (value ("cfg.sample_rate")) - setup.sampleRate) <= 0.5
           && std::atoi (value ("cfg.audio_thread_core").toRawUTF8()) == setup.audioThreadCore
           && value ("calib.probe_sequence_id") == setup.probeSequenceId
           && value ("timer.mode") == setup.cpuMode;
}

// Returns the first file that is sealed, compatible and loadable, or an empty File when there is
// none. Subfolders are not searched.
juce::File BenchPaths::findLatestCalibration (const juce::File& root, const Setup& setup)
{
    const auto dir = getCalibrationDir (root);
    if (dir.getFullPathName().isEmpty() || ! dir.isDirectory())
        return {};

    auto files = dir.findChildFiles (juce::File::findFiles, false, "*.run.txt");
    files.removeIf ([] (const juce::File& f) { return f.isSymbolicLink(); });
    // Latest means the highest file name, not the newest modification time: "b.run.txt" is tried
    // before "a.run.txt". Run ids therefore have to sort in the order the runs were made.
    std::sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b) {
        return a.getFileName().compare (b.getFileName()) > 0;
    });

    for (const auto& file : files)
    {
        juce::StringPairArray header (true);
        if (! readSealedHeader (file, header) || ! isCompatible (header, setup))
            continue;
        // The loaded record is thrown away; loading only proves that the file can be used. A file
        // that fits but does not load is passed over for the next name, and resolveCalibration
        // loads the chosen one again.
        InstrumentCalibration::Record scratch;
        if (InstrumentCalibration::loadFromRunFile (file, scratch))
            return file;
    }
    return {};
}

// Gathers the inputs from the process so that resolveRoot can work on plain values, which a test
// can fill in by hand.
BenchPaths::RootSources BenchPaths::processRootSources (const juce::String& benchdir)
{
    RootSources s;
    s.benchdir = benchdir;
    if (const char* env = std::getenv ("KO_BENCH_DIR"))
    {
        s.envValue = juce::String::fromUTF8 (env).trim();
        // Judged after trimming, so a variable holding only spaces counts as not set.
        s.envSet = s.envValue.isNotEmpty();
    }
#ifdef KO_REPO_ROOT
    s.compiledSet = true;
    s.compiledValue = KO_REPO_ROOT;
#endif
    s.walkStart = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
    return s;
}

// Tries the sources in a fixed order and stops at the first that validates. The reason each one
// failed is collected, so the final error explains the whole search.
BenchPaths::RootResolution BenchPaths::resolveRoot (const RootSources& sources)
{
    RootResolution result;

    // A value that is plainly not a path from the root or the home folder is a mistake in
    // the spec, not a folder that happens to be missing: it stops the search at once.
    if (sources.benchdir.isNotEmpty() && ! sources.benchdir.startsWithChar ('/') && ! sources.benchdir.startsWithChar ('~'))
    {
        result.error = "bench root unresolved (benchdir=" + sources.benchdir + " is not an absolute path)";
        return result;
    }

    juce::StringArray failures;
    juce::String why;

    // Both kinds of failure come back as an empty File, with the reason left in the second
    // argument for the failure list.
    auto tryPath = [&] (const juce::String& text, juce::String& reason) -> juce::File {
        const auto candidate = absolutePath (text);
        if (candidate == juce::File())
        {
            reason = "not an absolute path";
            return {};
        }
        return validateCandidate (candidate, reason) ? candidate : juce::File();
    };

    auto succeed = [&result] (const juce::File& root, const char* rung) {
        result.ok = true;
        result.root = root;
        result.rung = rung;
        result.error.clear();
        return result;
    };

    // A named folder that cannot serve (missing, not a folder, "~user") is passed over
    // like every other rung; the protocol line and the done marker name the rung that won.
    if (sources.benchdir.isEmpty())
        failures.add ("spec(benchdir=): not supplied");
    else if (const auto root = tryPath (sources.benchdir, why); root != juce::File())
        return succeed (root, "spec");
    else
        failures.add ("spec(benchdir=): " + why);

    if (! sources.envSet || sources.envValue.isEmpty())
        failures.add ("env(KO_BENCH_DIR): not set");
    else if (const auto root = tryPath (sources.envValue, why); root != juce::File())
        return succeed (root, "env");
    else
        failures.add ("env(KO_BENCH_DIR=" + sources.envValue + "): " + why);

    if (! sources.compiledSet)
        failures.add ("compiledef(KO_REPO_ROOT): not defined at build time");
    else if (const auto root = tryPath (sources.compiledValue, why); root != juce::File())
        return succeed (root, "compiledef");
    else
        failures.add ("compiledef(KO_REPO_ROOT=" + sources.compiledValue + "): " + why);

    juce::String walkLog;
    auto folder = sources.walkStart;
    // Level 0 is the starting folder itself, so at most seven folders are looked at. Starting in
    // /work/app/build/bin with the sources in /work/app, the match comes at level 2.
    for (int level = 0; level <= 6 && folder != juce::File(); ++level)
    {
        if (folder.getChildFile ("CMakeLists.txt").existsAsFile() && folder.getChildFile ("Source").isDirectory())
        {
            // A folder that looks like the repository but fails validation is noted, and the walk
            // goes on to its parent.
            if (validateCandidate (folder, why))
                return succeed (folder, "walk");
            walkLog << " [" << level << "] " << folder.getFullPathName() << " matched CMakeLists.txt+Source/ but " << why << ";";
        }
        const auto parent = folder.getParentDirectory();
        // The parent of the file system root is the root again; stopping here avoids testing the
        // same folder at each remaining level.
        if (parent.getFullPathName().equalsIgnoreCase (folder.getFullPathName()))
            break;
        folder = parent;
    }
    if (walkLog.isEmpty())
        walkLog = " no ancestor within 6 levels of " + sources.walkStart.getFullPathName() + " had both CMakeLists.txt and Source/";
    failures.add ("walk:" + walkLog);

    result.error = "bench root unresolved (repo root unresolved; tried 4 rungs -- " + failures.joinIntoString (" | ") + ")";
    return result;
}

BenchPaths::CalibrationChoice BenchPaths::resolveCalibration (const CalibrationRequest& request)
{
    return resolveCalibration (request, nullptr);
}

// Ends in one of three sources: in_process, referenced or none. Finding no usable calibration is
// not an error, since the run then goes ahead uncorrected. Only a named run whose id is malformed
// or whose file is absent sets ok to false here.
BenchPaths::CalibrationChoice BenchPaths::resolveCalibration (const CalibrationRequest& request, const TscClock::Facts* timebase)
{
    CalibrationChoice choice;

    // This comes first, so a calibrating run ignores a named file and does not search the folder.
    if (request.calibrate >= 1 || request.protocol == "calibration")
    {
        choice.source = "in_process";
        // Facts handed in by the caller are applied as they are; without them the timebase is run
        // here.
        if (timebase != nullptr)
            InstrumentCalibration::applyTimebase (choice.record, *timebase);
        else
            InstrumentCalibration::runTimebase (choice.record);
        return choice;
    }

    const auto& setup = request.setup;
    const auto calibDir = getCalibrationDir (request.root);
    juce::File candidate;

    if (request.calibrun.isNotEmpty())
    {
        // The id becomes a file name: anything that could leave the folder is refused.
        if (! isRunIdText (request.calibrun))
        {
            choice.ok = false;
            choice.error = "calibrun=" + request.calibrun + " is not a run id (letters, digits, '.', '_' and '-' only)";
            return choice;
        }
        // A named run is not compared with the setup here; that comparison belongs to the search
        // in the other branch.
        candidate = calibDir.getChildFile (request.calibrun + ".run.txt");
        if (candidate.getFullPathName().isEmpty() || ! candidate.existsAsFile())
        {
            choice.ok = false;
            choice.error = "calibrun=" + request.calibrun + " not found in " + calibDir.getFullPathName();
            return choice;
        }
    }
    else
    {
        candidate = findLatestCalibration (request.root, setup);
    }

    // The candidate is an empty File when the search found nothing. A named file that exists but
    // does not load also falls through to the uncorrected result below.
    if (candidate.getFullPathName().isNotEmpty() && candidate.existsAsFile()
        && InstrumentCalibration::loadFromRunFile (candidate, choice.record))
    {
        choice.source = "referenced";
        choice.logLine = "[HeadlessBench] calibration: " + candidate.getFileName();
        return choice;
    }

    choice.source = "none";
    // Drops whatever a failed load may have left in the record, so an uncorrected run starts from
    // a blank one.
    choice.record = {};
    choice.logLine = "[HeadlessBench] no compatible calibration found for buffer=" + juce::String (setup.bufferSamples)
                     + " rate=" + rateText (setup.sampleRate) + " core=" + juce::String (setup.audioThreadCore)
                     + " cpu_mode=" + setup.cpuMode + "; running uncorrected";
    return choice;
}
} // namespace ko
