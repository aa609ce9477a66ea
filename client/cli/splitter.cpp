// splitter.cpp - the statement splitter's character scanner.
#include "splitter.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kestrix::cli {

namespace {

// The cast to unsigned char keeps characters above 127 valid input for the <cctype> calls.
bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Letters, digits and '_' make up a word everywhere in the splitter.
bool is_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// The first `n` words of `s` (runs of word characters; other characters separate).
std::vector<std::string_view> leading_words(std::string_view s, size_t n) {
    // Example: "CREATE TEMP TRIGGER t" with n = 3 gives CREATE, TEMP, TRIGGER; quotes and
    // punctuation only separate words.
    std::vector<std::string_view> words;
    size_t i = 0;
    while (words.size() < n && i < s.size()) {
        while (i < s.size() && !is_word_char(s[i])) ++i;
        size_t start = i;
        while (i < s.size() && is_word_char(s[i])) ++i;
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

}  // namespace

StatementSplitter::State StatementSplitter::opened_by(char c) {
    switch (c) {
        case '\'':
            return State::kSingle;
        case '"':
            return State::kDouble;
        case '`':
            return State::kBacktick;
        case '[':
            return State::kBracket;
        default:
            return State::kNormal;
    }
}

char StatementSplitter::closing_quote(State s) {
    switch (s) {
        case State::kSingle:
            return '\'';
        case State::kDouble:
            return '"';
        case State::kBacktick:
            return '`';
        case State::kBracket:
            return ']';
        default:
            return '\0';
    }
}

// The buffer holds a newline after each line, so whitespace alone does not count as an open
// statement.
bool StatementSplitter::pending() const {
    return state_ != State::kNormal || !trim(buf_).empty();
}

// Called at each ";" outside quotes, before that ";" is added. In "CREATE TRIGGER t ... BEGIN
// INSERT INTO b VALUES(1); END" the first ";" keeps the statement open; the one after END closes
// it.
bool StatementSplitter::inside_open_trigger() const {
    auto w = leading_words(buf_, 3);
    if (w.size() < 2 || !iequals(w[0], "CREATE")) return false;
    bool temp = iequals(w[1], "TEMP") || iequals(w[1], "TEMPORARY");
    // With TEMP or TEMPORARY, TRIGGER must be the third word, else the second.
    if (!iequals(temp ? (w.size() > 2 ? w[2] : "") : w[1], "TRIGGER")) return false;
    // Open until the text so far ends with the word END.
    std::string_view s = trim(buf_);
    size_t start = s.size();
    while (start > 0 && is_word_char(s[start - 1])) --start;
    // END must stand as a whole word after a space, a ";" or nothing, so a last word like
    // "BACKEND" does not close the trigger.
    bool separated = start == 0 || is_space(s[start - 1]) || s[start - 1] == ';';
    return !(separated && iequals(s.substr(start), "END"));
}

// A statement of only whitespace (as in ";;") yields no piece; the buffer is emptied either way.
void StatementSplitter::end_statement(std::vector<Piece>& out) {
    std::string_view text = trim(buf_);
    if (!text.empty()) out.push_back({Piece::Kind::kStatement, std::string(text)});
    buf_.clear();
}

std::vector<Piece> StatementSplitter::feed_line(std::string_view line) {
    std::vector<Piece> out;
    // A backslash line is a command only when no statement is open; inside one it is statement
    // text.
    if (!pending() && !trim(line).empty() && trim(line).front() == '\\') {
        buf_.clear();
        out.push_back({Piece::Kind::kCommand, std::string(trim(line))});
        return out;
    }
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        char next = i + 1 < line.size() ? line[i + 1] : '\0';
        if (state_ == State::kBlockComment) {
            if (c == '*' && next == '/') {
                state_ = State::kNormal;
                buf_ += ' ';
                ++i;
            }
        } else if (state_ != State::kNormal) {
            if (c == closing_quote(state_)) state_ = State::kNormal;
            buf_ += c;
        } else if (c == '-' && next == '-') {
            // The newline is still added below, so the next line does not run into the text before
            // the comment.
            break;  // the rest of the line is a comment
        } else if (c == '/' && next == '*') {
            state_ = State::kBlockComment;
            ++i;
        } else if (c == ';' && !inside_open_trigger()) {
            end_statement(out);
        } else {
            // opened_by gives kNormal for any other character, so the state only changes on a
            // quote opener.
            state_ = opened_by(c);
            buf_ += c;
        }
    }
    // No newline while inside a block comment, since the comment's text is dropped. A line that
    // leaves nothing open empties the buffer.
    if (state_ != State::kBlockComment) buf_ += '\n';
    if (!pending()) buf_.clear();
    return out;
}

// The text is cut at each '\n'; a trailing newline adds no empty line, because the loop stops once
// the text is used up.
std::vector<Piece> StatementSplitter::feed_text(std::string_view text) {
    std::vector<Piece> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        for (auto& p : feed_line(line)) out.push_back(std::move(p));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return out;
}

// Forces the normal state so text left in an unclosed quote or comment is still returned; at most
// one piece comes back.
std::optional<Piece> StatementSplitter::finish() {
    std::vector<Piece> out;
    state_ = State::kNormal;
    end_statement(out);
    if (out.empty()) return std::nullopt;
    return out.front();
}

namespace {

// True when `word` occurs as a whole word outside quotes.
bool has_word_outside_quotes(std::string_view s, std::string_view word) {
    // Quoted spans are skipped whole; an unclosed quote skips the rest. Example: "INSERT INTO t
    // VALUES('returning')" gives false, "... RETURNING id" gives true.
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        const char close = c == '[' ? ']' : c;
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            size_t end = s.find(close, i + 1);
            i = end == std::string_view::npos ? s.size() : end + 1;
        } else if (is_word_char(c)) {
            size_t start = i;
            while (i < s.size() && is_word_char(s[i])) ++i;
            if (iequals(s.substr(start, i - start), word)) return true;
        } else {
            ++i;
        }
    }
    return false;
}

}  // namespace

bool wants_select(std::string_view statement) {
    auto w = leading_words(statement, 1);
    if (w.empty()) return false;
    for (std::string_view k : {"SELECT", "SHOW", "PRAGMA", "EXPLAIN", "WITH", "VALUES"})
        if (iequals(w[0], k)) return true;
    return has_word_outside_quotes(statement, "RETURNING");
}

// Example: "SET TIMEOUT TO '30';" gives tokens SET, TIMEOUT, TO and '30', the quotes are stripped,
// and the result is 30. "30s" also gives 30, because from_chars stops at the first non-digit.
// "-5", "x" or a value too large for uint32_t give nothing.
std::optional<uint32_t> timeout_setting(std::string_view statement) {
    std::string_view s = trim(statement);
    if (!s.empty() && s.back() == ';') s = trim(s.substr(0, s.size() - 1));
    std::vector<std::string_view> tokens;
    while (!s.empty()) {
        size_t end = 0;
        while (end < s.size() && !is_space(s[end])) ++end;
        tokens.push_back(s.substr(0, end));
        s = trim(s.substr(end));
    }
    if (tokens.size() != 4 || !iequals(tokens[0], "SET") || !iequals(tokens[1], "TIMEOUT") ||
        !iequals(tokens[2], "TO"))
        return std::nullopt;
    // The server reads the leading digits of the argument, quoted or not.
    std::string_view n = tokens[3];
    if (n.size() >= 2 && (n.front() == '\'' || n.front() == '"') && n.back() == n.front())
        n = n.substr(1, n.size() - 2);
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
    if (ec != std::errc() || end == n.data()) return std::nullopt;
    return value;
}

}  // namespace kestrix::cli
