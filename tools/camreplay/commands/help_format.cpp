/*
 * Lays out CLI11's help in two columns, wraps free text and rewords parse errors into short
 * messages. CHelpFormatter overrides the pieces of a help page: option and command entries go
 * through HangingWrap, descriptions and footers through WrapText. WrapText first rejoins
 * hand-broken paragraphs, then WrapLine and FillWords break each line again. The validators return
 * an empty string for a good value and otherwise a message, which UsageErrorText later joins to
 * the option's name.
 */
#include "help_format.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace camreplay {

namespace {

const size_t OPTION_COLUMN = 30;

// CLI11's own labels for a value's type say nothing the option's text does not.
bool IsTypeLabel(const std::string& label)
{
    static const char* const labels[] = {"TEXT", "INT", "UINT", "FLOAT", "NUMBER", "BOOLEAN", "ENUM", "INT in"};
    for (const char* l : labels)
        if (label == l)
            return true;
    // An option without a label counts as having a plain type, so its help shows VALUE rather than
    // a blank.
    return label.empty();
}

class CHelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* opt) const override
    {
        // Flags take no value, so they get no placeholder after their name.
        if (opt->get_type_size_max() == 0 || opt->get_expected_max() == 0)
            return "";
        // A checked option's label carries its checks after a colon: "N:NONNEGATIVE".
        std::string label = opt->get_type_name();
        // ...but a label may hold a colon of its own: "[ADDRESS:]PORT".
        const size_t check = label.find(':');
        if (check != std::string::npos && label.compare(check, 2, ":]") != 0)
            label = label.substr(0, check);
        std::string out = IsTypeLabel(label) ? std::string(" VALUE") : " " + label;
        // This maximum marks an option that takes an open-ended list of values.
        if (opt->get_expected_max() == CLI::detail::expected_max_vector_size)
            out += " ...";
        return out;
    }

    std::string make_option(const CLI::Option* opt, bool positional) const override
    {
        // Positionals skip make_option_opts, which is why the dots for a repeated one are added
        // separately below.
        std::string name = "  " + make_option_name(opt, positional) + (positional ? "" : make_option_opts(opt));
        if (positional && opt->get_expected_max() == CLI::detail::expected_max_vector_size)
            name += " ...";
        std::string line = name;
        // A name of 28 characters still leaves two spaces before the description; from 29 on, the
        // description starts on a line of its own.
        if (line.size() + 1 >= OPTION_COLUMN)
            line += "\n" + std::string(OPTION_COLUMN, ' ');
        else
            line += std::string(OPTION_COLUMN - line.size(), ' ');
        return HangingWrap(line, opt->get_description()) + "\n";
    }

    std::string make_subcommand(const CLI::App* sub) const override
    {
        // Passing true puts the command's aliases beside its name, and that longer text decides
        // whether the description moves down.
        std::string line = "  " + sub->get_display_name(true);
        line += line.size() + 1 >= OPTION_COLUMN ? "\n" + std::string(OPTION_COLUMN, ' ')
                                                 : std::string(OPTION_COLUMN - line.size(), ' ');
        return HangingWrap(line, sub->get_description()) + "\n";
    }

    std::string make_description(const CLI::App* app) const override
    {
        const std::string d = app->get_description();
        return d.empty() ? "" : WrapText(d) + "\n";
    }

    std::string make_footer(const CLI::App* app) const override
    {
        const std::string footer = app->get_footer();
        return footer.empty() ? "" : WrapText(footer) + "\n";
    }

private:
    // The text after a prefix whose last line ends at the option column, wrapped to that column.
    static std::string HangingWrap(const std::string& prefix, const std::string& text)
    {
        std::string out = prefix;
        // Only the text after the prefix's last newline counts: a long name followed by a newline
        // and 30 spaces gives column 30, not the length of the whole prefix.
        size_t column = prefix.size() - (prefix.rfind('\n') == std::string::npos ? 0 : prefix.rfind('\n') + 1);
        std::istringstream words(text);
        bool first = true;
        for (std::string w; words >> w;) {
            // The first word on a line is placed even if it is too wide; breaking before it would
            // only leave an empty line. Splitting on whitespace also drops any line breaks within
            // the description.
            if (!first && column + 1 + w.size() > HELP_WIDTH) {
                out += "\n" + std::string(OPTION_COLUMN, ' ');
                column = OPTION_COLUMN;
                first = true;
            }
            if (!first) {
                out += ' ';
                ++column;
            }
            out += w;
            column += w.size();
            first = false;
        }
        return out;
    }
};

// Words after a prefix, wrapped at width; continuation lines start with the given indent.
std::string FillWords(std::string current, const std::string& words, size_t width, const std::string& continuation)
{
    std::string out;
    // A prefix of blanks alone counts as an empty line: its first word gets no joining space and
    // cannot cause a break.
    bool empty = current.find_first_not_of(' ') == std::string::npos;
    std::istringstream in(words);
    for (std::string w; in >> w;) {
        if (!empty && current.size() + 1 + w.size() > width) {
            out += current + "\n";
            current = continuation;
            empty = true;
        }
        if (!empty)
            current += ' ';
        current += w;
        empty = false;
    }
    return out + current;
}

std::string WrapLine(const std::string& line, size_t width)
{
    // Lines that fit are returned untouched, which keeps their inner spacing; refilling collapses
    // runs of spaces.
    if (line.size() <= width)
        return line;
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos)
        return line;
    // An indented example with its explanation beside it: the explanation goes on the next line.
    const size_t gap = indent > 0 ? line.find("   ", indent) : std::string::npos;
    // Trailing blanks alone do not make an explanation, hence the search for text after the gap.
    if (gap != std::string::npos && line.find_first_not_of(' ', gap) != std::string::npos) {
        const std::string example = line.substr(0, gap);
        const std::string explanation = line.substr(line.find_first_not_of(' ', gap));
        const std::string under(indent + 4, ' ');
        // The example ends before the line's first run of three spaces, so the recursive call
        // finds no gap and goes straight to filling.
        return WrapLine(example, width) + "\n" + FillWords(under, explanation, width, under);
    }
    // Continuations of an indented line hang two columns deeper, while those of plain text start
    // at the margin.
    return FillWords(line.substr(0, indent), line.substr(indent), width,
                     std::string(indent + (indent > 0 ? 2 : 0), ' '));
}

// Whether a line goes on with the text of the line before it: plain text after a line that had
// no room left for the line's first word (a line broken by hand where it had room ends a thought).
bool ContinuesParagraph(const std::string& before, const std::string& line, size_t width)
{
    if (before.empty() || line.empty() || before[0] == ' ' || line[0] == ' ')
        return false;
    const size_t firstWord = std::min(line.find(' '), line.size());
    // At width 80, a 76-character line followed by a 5-letter word needs 82 columns, so the lines
    // are joined; a 3-letter word would have fit in exactly 80, so that break is kept.
    return before.size() + 1 + firstWord > width;
}

size_t EditDistance(const std::string& a, const std::string& b)
{
    // One row of the edit-distance table is enough: before step i, row[j] holds the cost of
    // turning the first i - 1 letters of a into the first j of b.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old value is overwritten next but is still needed as the diagonal of the
            // following column.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // A swap of two neighbours counts as one slip.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], diagonal);
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Strips CLI11's "name: " before a message of ours.
std::string AfterName(const std::string& what)
{
    const size_t colon = what.find(": ");
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

}  // namespace

std::shared_ptr<CLI::Formatter> HelpFormatter()
{
    auto f = std::make_shared<CHelpFormatter>();
    // The overrides use the constant directly; this sets the same column for whatever the base
    // class lays out itself.
    f->column_width(OPTION_COLUMN);
    return f;
}

// The app owns the returned command, so the pointer is valid only as long as the app is.
CLI::App* AddCommand(CLI::App& app, const std::string& name, const std::string& description,
                     const std::string& footer)
{
    CLI::App* cmd = app.add_subcommand(name, description);
    cmd->footer(footer);
    return cmd;
}

// CLI11 writes through the pointer while parsing, so the bool must outlive the parse.
CLI::Option* AddJsonFlag(CLI::App* cmd, bool* json)
{
    return cmd->add_flag("--json", *json, "Print the result as one JSON object on stdout (errors too)");
}

std::string WrapText(const std::string& text, size_t width)
{
    // Lines of one paragraph are filled again together, so that a long one leaves no short
    // remainder on a line of its own.
    std::vector<std::string> lines;
    std::string before;
    size_t pos = 0;
    // The <= keeps an empty last line, so a trailing newline in the text survives the wrapping.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        if (!lines.empty() && ContinuesParagraph(before, line, width))
            lines.back() += " " + line;
        else
            lines.push_back(line);
        // The test needs the line as it was written, not the joined paragraph, whose length would
        // say nothing about where the author's break fell.
        before = line;
        pos = end + 1;
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i)
        out += (i ? "\n" : "") + WrapLine(lines[i], width);
    return out;
}

CLI::Validator PositiveNumber(const std::string& unit)
{
    return CLI::Validator(
        [unit](std::string& value) -> std::string {
            errno = 0;
            char* end = nullptr;
            const double v = strtod(value.c_str(), &end);
            // An empty value needs its own test because strtod stops at its terminator, which
            // looks like a complete parse. Infinity parses without an error, so isfinite refuses
            // it.
            if (value.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || !(v > 0))
                return "must be a positive number of " + unit + ", got " + value;
            return "";
        },
        "");
}

CLI::Validator WholeNumber(long long low, long long high)
{
    return CLI::Validator(
        [low, high](std::string& value) -> std::string {
            errno = 0;
            char* end = nullptr;
            const long long v = strtoll(value.c_str(), &end, 10);
            // Out-of-range text is clamped by strtoll to the type's limit, which could pass the
            // bounds; errno exposes it. Base 10 makes "0x10" stop at the x and fail, and both
            // bounds are inclusive.
            if (value.empty() || *end != '\0' || errno != 0 || v < low || v > high)
                return "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                       ", got " + value;
            return "";
        },
        "");
}

std::string UsageErrorText(const CLI::ParseError& e)
{
    const std::string what = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
        const std::string args = AfterName(what);
        // What remains after the prefix is the stray argument itself, so a leading dash tells an
        // option from a positional.
        return (args.compare(0, 1, "-") == 0 ? "unknown option " : "unexpected argument ") + args;
    }
    if (dynamic_cast<const CLI::ValidationError*>(&e)) {
        // "--seconds: must be ..." reads "--seconds must be ...".
        const size_t colon = what.find(": ");
        return colon == std::string::npos ? what : what.substr(0, colon) + " " + what.substr(colon + 2);
    }
    if (dynamic_cast<const CLI::ConversionError*>(&e)) {
        const size_t eq = what.find(" = ");
        // The prefix is 19 characters long: "Could not convert: --seconds = abc" becomes
        // "--seconds must be a number, got abc".
        if (what.compare(0, 19, "Could not convert: ") == 0 && eq != std::string::npos)
            return what.substr(19, eq - 19) + " must be a number, got " + what.substr(eq + 3);
        return what;
    }
    if (dynamic_cast<const CLI::RequiredError*>(&e) || dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
        // "OUT is required", "--from: 1 required TEXT missing".
        const size_t colon = what.find(": ");
        // The colon form is tested first: "--from: 1 required TEXT missing" gives "--from needs a
        // value", while "OUT is required" has no colon and gives "OUT is missing".
        if (colon != std::string::npos && what.find("required") != std::string::npos)
            return what.substr(0, colon) + " needs a value";
        const size_t is = what.find(" is required");
        if (is != std::string::npos)
            return what.substr(0, is) + " is missing";
        return what;
    }
    return what;
}

// Returns the name nearest to the typed one, or an empty string when none is close enough. Among
// equally near names the first in the list wins, because a later one must be strictly nearer.
std::string ClosestName(const std::string& typed, const std::vector<std::string>& names)
{
    std::string best;
    size_t bestDistance = 3;  // two slips at most
    for (const std::string& n : names) {
        size_t d = EditDistance(typed, n);
        // An abbreviation counts as one slip at most, so "comp" finds "compare" although three
        // letters are missing.
        if (typed.size() >= 2 && n.compare(0, typed.size(), typed) == 0)
            d = std::min<size_t>(d, 1);
        // The distance must also be below the typed length, or a short word could match by having
        // every letter replaced: "ls" is 2 away from "cp" and is refused.
        if (d < bestDistance && d < typed.size()) {
            bestDistance = d;
            best = n;
        }
    }
    return best;
}

}  // namespace camreplay
