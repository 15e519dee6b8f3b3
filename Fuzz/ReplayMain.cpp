// Runs a fuzz target over inputs once each, as libFuzzer does with -runs=0, for the build
// that has no libFuzzer (gcc): the test run checks every committed corpus under the
// sanitizers. Arguments are input files and folders of them (their files, in name order).
//
// Like the libFuzzer runs it stands in for, an input fails when it crashes, breaks a
// target's invariant, draws a sanitizer report, runs longer than ten seconds or takes
// the process above 2 GB; leaks are reported when the process ends.

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);
extern "C" __attribute__ ((weak)) int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" __attribute__ ((weak)) void __sanitizer_set_death_callback (void (*callback)());

namespace
{
constexpr unsigned inputSecondsLimit = 10;
constexpr long long residentBytesLimit = 2048LL * 1024 * 1024;

// The input being run, for the line that names it when the run dies. Written before each
// input, read only by the handlers below.
char currentInput[4096] = "(before the first input)";

void writeError (const char* text)
{
    const auto ignored = ::write (STDERR_FILENO, text, std::strlen (text));
    (void) ignored;
}

void nameTheInput()
{
    writeError ("fuzz replay: the run ended in input ");
    writeError (currentInput);
    writeError ("\n");
}

void onFatalSignal (int signal)
{
    if (signal == SIGALRM)
        writeError ("fuzz replay: an input ran longer than its time limit\n");
    nameTheInput();
    std::signal (signal, SIG_DFL);
    std::raise (signal == SIGALRM ? SIGABRT : signal);
}

long long residentBytes()
{
    long long pages = 0, resident = 0;
    if (auto* statm = std::fopen ("/proc/self/statm", "r"))
    {
        if (std::fscanf (statm, "%lld %lld", &pages, &resident) != 2)
            resident = 0;
        std::fclose (statm);
    }
    return resident * ::sysconf (_SC_PAGESIZE);
}

std::vector<std::filesystem::path> inputsNamedBy (int argc, char** argv)
{
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i)
    {
        const std::filesystem::path path (argv[i]);
        if (argv[i][0] == '-')
            continue; // a libFuzzer option: nothing here to tune
        if (std::filesystem::is_directory (path))
        {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator (path))
                if (entry.is_regular_file())
                    files.push_back (entry.path());
            std::sort (files.begin(), files.end());
            inputs.insert (inputs.end(), files.begin(), files.end());
        }
        else
        {
            inputs.push_back (path);
        }
    }
    return inputs;
}
} // namespace

int main (int argc, char** argv)
{
    const auto inputs = inputsNamedBy (argc, argv);
    if (inputs.empty())
    {
        std::fprintf (stderr, "usage: %s INPUT_OR_FOLDER...\n(no inputs found)\n", argv[0]);
        return 2;
    }

    if (__sanitizer_set_death_callback != nullptr)
        __sanitizer_set_death_callback (nameTheInput);
    // Faults the sanitizers catch name the input through their death callback; these two
    // they leave alone: a broken invariant aborts, and the alarm ends an input that hangs.
    for (const int signal : { SIGABRT, SIGALRM })
        std::signal (signal, onFatalSignal);

    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize (&argc, &argv);

    for (const auto& input : inputs)
    {
        std::ifstream stream (input, std::ios::binary);
        if (! stream)
        {
            std::fprintf (stderr, "fuzz replay: cannot read %s\n", input.c_str());
            return 1;
        }
        const std::vector<char> bytes ((std::istreambuf_iterator<char> (stream)), std::istreambuf_iterator<char>());

        std::snprintf (currentInput, sizeof (currentInput), "%s", input.c_str());
        ::alarm (inputSecondsLimit);
        LLVMFuzzerTestOneInput (reinterpret_cast<const uint8_t*> (bytes.data()), bytes.size());
        ::alarm (0);

        if (residentBytes() > residentBytesLimit)
        {
            std::fprintf (stderr, "fuzz replay: %s took the process above %lld MB\n", input.c_str(),
                          residentBytesLimit / (1024 * 1024));
            return 1;
        }
    }

    std::printf ("fuzz replay: %zu inputs ran\n", inputs.size());
    return 0;
}
