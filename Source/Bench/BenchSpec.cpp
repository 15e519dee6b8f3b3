/*
 * Turns the headless bench's spec file into typed settings. The text from readFile() goes through
 * parse() into a table, and read() resolves that table into Settings by way of get(), toInt(),
 * toPath() and signalFromWord(). No state is kept between calls. Bad numbers and unknown signal
 * words are not reported: they fall to a limit or to pink noise. Only readFile() and markerName()
 * hand back an error text, and the raw `out` value has to be passed to markerName() separately.
 */
#include "Bench/BenchSpec.h"

#include "Foundation/BoundedInput.h"
#include "Foundation/TextNumbers.h"

namespace ko
{
BenchSpec::FileText BenchSpec::readFile (const juce::File& file)
{
    FileText result;
    auto read = BoundedInput::readTextFile (file, maxFileBytes);

    if (read.ok)
    {
        result.ok = true;
        result.text = read.text;
        return result;
    }

    // The bounded reader takes UTF-8 only; a file behind a UTF-16 mark is read as such.
    // Its size was already checked by the failed read (which got as far as the encoding).
    if (read.failure == BoundedInput::Failure::notText)
    {
        juce::MemoryBlock bytes;
        // The size is asked again because this path loads the whole file into memory, and two
        // bytes are needed before the mark can be compared.
        if (file.getSize() <= maxFileBytes && file.loadFileAsData (bytes) && bytes.getSize() >= 2)
        {
            const auto* data = static_cast<const juce::uint8*> (bytes.getData());
            if ((data[0] == 0xff && data[1] == 0xfe) || (data[0] == 0xfe && data[1] == 0xff))
            {
                result.ok = true;
                // createStringFromData() recognises the byte order mark itself, so the bytes go in
                // with the mark still in front.
                result.text = juce::String::createStringFromData (bytes.getData(), (int) bytes.getSize());
                return result;
            }
        }
    }

    // Whatever stopped the UTF-16 attempt, the caller gets the reason of the first, bounded read.
    result.error = read.error;
    return result;
}

juce::StringPairArray BenchSpec::parse (const juce::String& text)
{
    juce::StringPairArray table (true);
    const auto isBlank = [] (juce::juce_wchar c) { return c == ' ' || (c >= 9 && c <= 13); };
    const auto trim = [&] (const juce::String& s)
    {
        int start = 0, end = s.length();
        while (start < end && isBlank (s[start]))
            ++start;
        while (end > start && isBlank (s[end - 1]))
            --end;
        return s.substring (start, end);
    };

    // The pair is replaced before the lone CR; the other way round each CR LF would become two
    // line ends.
    const auto lines = juce::StringArray::fromLines (text.replace ("\r\n", "\n").replaceCharacter ('\r', '\n'));

    for (const auto& raw : lines)
    {
        const auto line = trim (raw);
        if (line.isEmpty() || line.startsWithChar ('#'))
            continue;

        // Only the first "=" splits, so "label=a=b" gives the key "label" and the value "a=b". A
        // line without one is a key with an empty value, which has() still finds.
        const auto eq = line.indexOfChar ('=');
        const auto key = trim (eq < 0 ? line : line.substring (0, eq));
        const auto value = eq < 0 ? juce::String() : trim (line.substring (eq + 1));

        if (key.isEmpty())
            continue;

        // The table keeps the first spelling of a key; a later line replaces the value.
        table.set (key, value);
    }

    return table;
}

bool BenchSpec::has (const juce::StringPairArray& table, const juce::String& key)
{
    return table.containsKey (key);
}

juce::String BenchSpec::get (const juce::StringPairArray& table, const juce::String& key, const juce::String& fallback)
{
    // A key that is present but empty gives the empty text, not the fallback: a bare "diaginstr"
    // line therefore reads as 0 and switches the option off, although its default may be on.
    return table.containsKey (key) ? table.getValue (key, {}) : fallback;
}

int BenchSpec::toInt (const juce::String& value)
{
    return leadingInteger (value);
}

namespace
{
    juce::String stripOneQuotePerEnd (juce::String value)
    {
        // The two ends are handled independently and need not match: "'abc" loses its one quote,
        // and a lone quote character becomes empty.
        if (value.startsWithChar ('"') || value.startsWithChar ('\''))
            value = value.substring (1);
        if (value.endsWithChar ('"') || value.endsWithChar ('\''))
            value = value.dropLastCharacters (1);
        return value;
    }
} // namespace

juce::File BenchSpec::toPath (const juce::String& value)
{
    const auto path = stripOneQuotePerEnd (value);
    // Checked after the quotes are gone, so a quoted empty value is also "no path" and does not
    // resolve to the working folder.
    if (path.isEmpty())
        return {};
    if (path.startsWithChar ('/'))
        return juce::File (path);
    if (path == "~" || path.startsWith ("~/"))
        return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (path.substring (path == "~" ? 1 : 2));
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

juce::String BenchSpec::markerName (const juce::String& value, juce::String& error)
{
    // Cleared first, since an empty result means "refused" only when error holds text.
    error.clear();
    const auto name = stripOneQuotePerEnd (value);
    if (name.isEmpty())
        return {};

    if (name.containsAnyOf ("/\\") || name.contains ("..") || name == "." || name.containsChar (0))
    {
        error = "out must be a file name without folders: " + name;
        return {};
    }
    return name;
}

int BenchSpec::signalFromWord (const juce::String& word)
{
    const auto w = word.trim().toLowerCase();
    if (w == "off")
        return 0;
    if (w == "sine")
        return 2;
    if (w == "impulse" || w == "impulses")
        return 3;
    return 1;
}

juce::String BenchSpec::signalName (int signal)
{
    switch (signal)
    {
        case 0: return "off";
        case 2: return "sine";
        case 3: return "impulse";
        default: return "pink";
    }
}

BenchSpec::Settings BenchSpec::read (const juce::StringPairArray& table)
{
    // For an empty table the fallbacks below give the same values as the initialisers in Settings;
    // change both together.
    Settings s;
    s.hasMode = has (table, "mode");
    s.protocolMode = has (table, "protocol");

    // The limits apply after the conversion, so text without digits becomes 0 and then the lower
    // limit: "passes=abc" gives 1, not the default 5, and "secs=1000" gives 300.
    const auto integer = [&] (const char* key, const char* fallback, int low, int high)
    { return juce::jlimit (low, high, toInt (get (table, key, fallback))); };
    // Any number other than 0 switches a flag on; words do not, so "click=yes" reads as 0 and
    // stays off.
    const auto flag = [&] (const char* key, const char* fallback) { return toInt (get (table, key, fallback)) != 0; };

    s.mode = get (table, "mode", "runs").trim().toLowerCase();
    s.session = toPath (get (table, "session", {}));
    s.signal = signalFromWord (get (table, "signal", "pink"));
    s.click = flag ("click", "0");
    s.passes = integer ("passes", "5", 1, 40);
    // This default and that of diaginstr depend on protocolMode, which must be set before them.
    s.secs = integer ("secs", s.protocolMode ? "60" : "20", 5, 300);
    s.settle = integer ("settle", "3", 1, 30);
    s.tame = flag ("tame", "0");
    s.knob = get (table, "knob", "spin0").trim().toLowerCase();
    s.pairs = integer ("pairs", "3", 2, 6);
    s.label = get (table, "label", {});
    s.out = get (table, "out", {});
    s.diagInstrumentation = flag ("diaginstr", s.protocolMode ? "0" : "1");
    s.policyTest = flag ("policytest", "0");
    s.regTest = flag ("regtest", "0");
    return s;
}
} // namespace ko
