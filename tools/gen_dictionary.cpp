// Build-time generator of the pronouncing dictionary text compiled into the program.
//
//   gen_dictionary SOURCE OUTPUT
//
// SOURCE is a packaged copy of the CMU Pronouncing Dictionary: one headword and its symbols
// per line, separated by whitespace, alternative pronunciations written "word(2)", ";;;"
// comment lines and "#" trailing comments allowed, stress digits optional. OUTPUT gets one
// line per word: the lower-cased headword, a TAB and its first listed pronunciation without
// stress digits, symbols separated by single spaces; lines sorted by the bytes of the word,
// LF between lines and none after the last. The written file is then read back and checked
// (every symbol one of ids 1 to 39, no duplicate word, sorted), and the entry count printed.
#include "src/pronunciation_local/phonemes.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using tovrana::pronunciation_local::PhonemeLabels;

bool is_phoneme_symbol(std::string_view s) {
    for (std::size_t id = 1; id <= 39; ++id)
        if (PhonemeLabels[id] == s) return true;
    return false;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> split_whitespace(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// "word(2)" -> true: a numbered alternative pronunciation.
bool is_alternative(std::string_view headword) {
    if (headword.size() < 4 || headword.back() != ')') return false;
    const std::size_t open = headword.rfind('(');
    if (open == std::string_view::npos || open == 0 || open + 2 >= headword.size()) return false;
    for (std::size_t i = open + 1; i + 1 < headword.size(); ++i)
        if (headword[i] < '0' || headword[i] > '9') return false;
    return true;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "gen_dictionary: %s\n", message.c_str());
    return 1;
}

bool read_file(const char* path, std::string& out) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    out.clear();
    char buf[1 << 16];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Checks the written text; returns an empty string or the first fault.
std::string check(std::string_view text, std::size_t& entries, std::size_t& longest) {
    entries = 0;
    longest = 0;
    if (text.empty()) return "the text is empty";
    if (text.back() == '\n') return "the text ends with LF";
    std::string_view previous;
    std::size_t pos = 0;
    std::size_t line_no = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        const std::string where = "line " + std::to_string(line_no) + ": ";
        longest = std::max(longest, line.size());
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0) return where + "no word and TAB";
        const std::string_view word = line.substr(0, tab);
        for (char c : word)
            if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E ||
                (c >= 'A' && c <= 'Z'))
                return where + "word is not lower-case printable ASCII";
        if (entries > 0 && !(previous < word)) return where + "not sorted, or a duplicate word";
        previous = word;
        const std::string_view field = line.substr(tab + 1);
        std::size_t symbols = 0;
        std::size_t s = 0;
        while (true) {
            std::size_t space = field.find(' ', s);
            if (space == std::string_view::npos) space = field.size();
            const std::string_view symbol = field.substr(s, space - s);
            if (!is_phoneme_symbol(symbol))
                return where + "'" + std::string(symbol) + "' is not one of ids 1 to 39";
            ++symbols;
            if (space == field.size()) break;
            s = space + 1;
        }
        if (symbols > 32) return where + "more than 32 symbols";
        ++entries;
        if (end == text.size()) break;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: gen_dictionary SOURCE OUTPUT");
    std::string source;
    if (!read_file(argv[1], source)) return fail(std::string("cannot read ") + argv[1]);

    std::vector<std::pair<std::string, std::string>> entries;
    std::unordered_set<std::string> seen;
    std::size_t alternatives = 0;
    std::size_t repeated = 0;
    std::istringstream lines(source);
    std::string raw;
    std::size_t line_no = 0;
    while (std::getline(lines, raw)) {
        ++line_no;
        const std::string_view line(raw);
        if (line.substr(0, 3) == ";;;") continue;
        const auto tokens = split_whitespace(line);
        if (tokens.empty()) continue;
        if (is_alternative(tokens[0])) {
            ++alternatives;
            continue;
        }
        for (char c : tokens[0])
            if (static_cast<unsigned char>(c) > 0x7E)
                return fail("line " + std::to_string(line_no) + ": headword is not ASCII");
        std::string word = lower_ascii(tokens[0]);
        std::string symbols;
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            std::string_view t = tokens[i];
            if (t.front() == '#') break;  // a trailing comment
            while (!t.empty() && t.back() >= '0' && t.back() <= '2') t.remove_suffix(1);
            if (!is_phoneme_symbol(t))
                return fail("line " + std::to_string(line_no) + ": unknown symbol '" +
                            std::string(tokens[i]) + "'");
            if (!symbols.empty()) symbols += ' ';
            symbols += t;
        }
        if (symbols.empty()) return fail("line " + std::to_string(line_no) + ": no pronunciation");
        // Only the first listed pronunciation of a word is kept.
        if (!seen.insert(word).second) {
            ++repeated;
            continue;
        }
        entries.emplace_back(std::move(word), std::move(symbols));
    }

    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    text.reserve(source.size());
    for (const auto& [word, symbols] : entries) {
        if (!text.empty()) text += '\n';
        text += word;
        text += '\t';
        text += symbols;
    }
    {
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) return fail(std::string("cannot write ") + argv[2]);
    }

    std::string written;
    if (!read_file(argv[2], written)) return fail(std::string("cannot read back ") + argv[2]);
    std::size_t count = 0;
    std::size_t longest = 0;
    if (const std::string fault = check(written, count, longest); !fault.empty()) {
        std::remove(argv[2]);  // so that the next build generates it again
        return fail(std::string(argv[2]) + ": " + fault);
    }

    std::printf(
        "Pronouncing dictionary: %zu entries, %zu bytes, longest line %zu bytes "
        "(%zu alternative and %zu repeated headwords dropped)\n",
        count, written.size(), longest, alternatives, repeated);
    return 0;
}
