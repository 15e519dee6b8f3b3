#include "Catalogue/PluginRanking.h"

namespace ko
{
namespace
{
using Chars = juce::String::CharPointerType;
using Needle = PreparedPluginQuery::Needle;

// What a search looks for. The table of quick rejections costs 128 case comparisons to
// build: only a prepared query, which ranks many plugins, has one.
struct Probe
{
    Chars start;
    int length = 0;
    const bool* asciiStartsMatch = nullptr;

    Probe (Chars s, int n) noexcept
        : start (s),
          length (n)
    {
    }
    Probe (const Needle& n) noexcept
        : start (n.start),
          length (n.length),
          asciiStartsMatch (n.asciiStartsMatch.data())
    {
    }
};

Needle makeNeedle (Chars start, int length)
{
    Needle needle;
    needle.start = start;
    needle.length = length;
    needle.first = *start;

    // The same comparison the full match uses, so the quick rejection never disagrees with it.
    for (juce::juce_wchar c = 0; c < 128; ++c)
        needle.asciiStartsMatch[(size_t) c] = juce::CharacterFunctions::compareIgnoreCase (c, needle.first) == 0;

    return needle;
}

bool startsWithIgnoringCase (Chars text, const Probe& needle) noexcept
{
    return text.compareIgnoreCaseUpTo (needle.start, needle.length) == 0;
}

// Code-point index of the first occurrence of the needle in text, -1 when there is none.
// Most positions are ASCII characters that cannot begin a match: the table turns them away
// without converting case.
int indexOfIgnoringCase (Chars text, const Probe& needle) noexcept
{
    for (int index = 0;; ++index)
    {
        const auto c = *text;

        if (c == 0)
            return -1;

        const bool mayStart = c >= 128 || needle.asciiStartsMatch == nullptr || needle.asciiStartsMatch[(size_t) c];
        if (mayStart && startsWithIgnoringCase (text, needle))
            return index;

        ++text;
    }
}

PluginSearchRank matchAt (int tier, int position) noexcept
{
    return { true, tier, position };
}

// Words are separated by U+0020 alone; a word made only of other white space (a lone tab)
// is no word. Calls visit (start, length) for each; stops early when visit returns false.
// Returns the number of words, -1 when stopped.
template <typename Visitor> int forEachWord (Chars query, Visitor&& visit)
{
    int count = 0;
    while (! query.isEmpty())
    {
        while (*query == ' ')
            ++query;

        const auto start = query;
        int length = 0;
        bool onlyWhiteSpace = true;
        for (; ! query.isEmpty() && *query != ' '; ++query, ++length)
            onlyWhiteSpace = onlyWhiteSpace && juce::CharacterFunctions::isWhitespace (*query);

        if (length == 0 || onlyWhiteSpace)
            continue;

        ++count;
        if (! visit (start, length))
            return -1;
    }
    return count;
}

// The tiers, for a trimmed, non-empty query. visitWords (fn) calls fn (needle) for each word
// until fn returns false, and answers like forEachWord.
template <typename WordVisitor>
PluginSearchRank rankTrimmed (const juce::PluginDescription& plugin, const Probe& whole, WordVisitor&& visitWords)
{
    const auto name = plugin.name.getCharPointer();
    const auto maker = plugin.manufacturerName.getCharPointer();

    // One pass over the name serves both "begins with" and "contains".
    const auto inName = indexOfIgnoringCase (name, whole);
    if (inName == 0)
        return matchAt (0, 0);

    if (startsWithIgnoringCase (maker, whole))
        return matchAt (1, PluginSearchRank::outsideName);

    if (inName > 0)
        return matchAt (2, inName);

    if (indexOfIgnoringCase (maker, whole) >= 0)
        return matchAt (3, PluginSearchRank::outsideName);

    // Every word must occur in the name or the manufacturer. No word holds a blank, so
    // looking in each alone is the same as looking in name + " " + manufacturer.
    int position = PluginSearchRank::outsideName;
    const auto words = visitWords (
        [&] (const Probe& word)
        {
            if (const auto index = indexOfIgnoringCase (name, word); index >= 0)
            {
                position = juce::jmin (position, index);
                return true;
            }
            return indexOfIgnoringCase (maker, word) >= 0;
        });

    if (words < 2)
        return {};

    return matchAt (4, position);
}
} // namespace

PreparedPluginQuery::PreparedPluginQuery (const juce::String& query)
    : text (query.trim())
{
    if (text.isEmpty())
        return;

    whole = makeNeedle (text.getCharPointer(), text.length());
    forEachWord (text.getCharPointer(),
                 [this] (Chars start, int length)
                 {
                     words.push_back (makeNeedle (start, length));
                     return true;
                 });
}

PluginSearchRank rankPlugin (const juce::PluginDescription& plugin, const PreparedPluginQuery& query) noexcept
{
    if (query.isEmpty())
        return matchAt (0, 0);

    return rankTrimmed (plugin, Probe (query.getWhole()),
                        [&query] (auto&& visit)
                        {
                            for (const auto& word : query.getWords())
                                if (! visit (Probe (word)))
                                    return -1;
                            return (int) query.getWords().size();
                        });
}

PluginSearchRank rankPlugin (const juce::PluginDescription& plugin, const juce::String& query)
{
    const auto trimmed = query.trim();
    if (trimmed.isEmpty())
        return matchAt (0, 0);

    // One plugin: no tables, and the words are visited where they stand.
    return rankTrimmed (plugin, Probe (trimmed.getCharPointer(), trimmed.length()),
                        [&trimmed] (auto&& visit)
                        {
                            return forEachWord (trimmed.getCharPointer(),
                                                [&visit] (Chars start, int length)
                                                { return visit (Probe (start, length)); });
                        });
}
} // namespace ko
