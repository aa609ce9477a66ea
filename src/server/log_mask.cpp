// log_mask.cpp - keeps database keys and passwords out of every logged text.
//
// Request texts, command texts and error messages that quote them reach the
// log and the debug stream. Before any of them is written, the values that
// follow the words KEY and PASSWORD are replaced by "***", as are the values
// of the key, hexkey and textkey URI parameters and of JSON members named
// "key" or "password".
//
// The words are found the way the command engine splits a command: tokens
// run to the next white space, a token that opens with a quote runs to the
// matching quote (a doubled quote stands for one), a token that opens with
// "(" runs to the first ")". Quoted and parenthesised spellings of the words
// count, in any case, because the engine accepts them; a quoted or
// parenthesised token is searched as well, since error messages quote the
// command they refuse. Masking errs on the
// side of hiding: after the word, the first token is hidden (unless it is one
// of the words below and a plain word follows, as in a sentence), and so is
// every following token up to a word that can follow a key or password in a
// command (FOR, WITH, IF) or that opens an SQL clause. This also hides a
// value that a mistyped command splits into several words. "PASSWORD TO"
// (SET MY PASSWORD TO %) hides the token after TO. "PRIMARY KEY" and
// "FOREIGN KEY" in SQL are not followed by a secret and are left alone.
// "PREFERENCE name TO value" hides the value when the name looks like a
// secret's (it holds TOKEN, SECRET, KEY or PASS), as SECRET_TOKEN does.
//
// Invariant: masking an already masked text changes nothing, so a text may
// pass through more than one log path.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "server/log.h"

namespace {

constexpr std::string_view MASK = "***";

struct Span {
    size_t begin;
    size_t end;
};

struct Token {
    Span span;
    std::string word;  // the text without its quotes or parentheses
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
        if (same_word(word, w)) return true;
    return false;
}

// A quoted token starting at `i`; `end` is one past the closing quote.
Token quoted_token(std::string_view text, size_t i) {
    const char q = text[i];
    std::string word;
    size_t j = i + 1;
    while (j < text.size()) {
        if (text[j] == q) {
            if (j + 1 < text.size() && text[j + 1] == q) {
                word += q;
                j += 2;
                continue;
            }
            return {{i, j + 1}, word};
        }
        word += text[j++];
    }
    return {{i, text.size()}, word};
}

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < text.size()) {
        if (is_blank(text[i])) {
            ++i;
            continue;
        }
        Token t;
        if (text[i] == '\'' || text[i] == '"') {
            t = quoted_token(text, i);
        } else if (text[i] == '(') {
            size_t close = text.find(')', i + 1);
            size_t end = close == std::string_view::npos ? text.size() : close + 1;
            size_t inner_end = close == std::string_view::npos ? text.size() : close;
            t = {{i, end}, std::string(text.substr(i + 1, inner_end - i - 1))};
        } else {
            size_t j = i;
            while (j < text.size() && !is_blank(text[j])) ++j;
            t = {{i, j}, std::string(text.substr(i, j - i))};
        }
        i = t.span.end;
        tokens.push_back(std::move(t));
    }
    return tokens;
}

// Words that end a masked run (the first token after KEY or PASSWORD is
// masked whatever it is).
bool ends_masked_run(std::string_view word) {
    return is_one_of(word, {"FOR", "WITH", "IF", "FROM", "WHERE", "AND", "OR", "ORDER", "GROUP",
                            "LIMIT", "ON", "SET", "VALUES"});
}

// A preference whose value is a credential (SECRET_TOKEN and the like).
bool is_secret_name(std::string_view word) {
    std::string upper(word);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (std::string_view part : {"TOKEN", "SECRET", "KEY", "PASS"})
        if (upper.find(part) != std::string::npos) return true;
    return false;
}

// Masks tokens[v] and every token after it up to a word that ends a run;
// answers the index of the last token looked at.
size_t mask_run(const std::vector<Token>& tokens, size_t v, size_t base, std::vector<Span>& out) {
    out.push_back({base + tokens[v].span.begin, base + tokens[v].span.end});
    for (++v; v < tokens.size() && !ends_masked_run(tokens[v].word); ++v)
        out.push_back({base + tokens[v].span.begin, base + tokens[v].span.end});
    return v - 1;
}

// A JSON member name ("key": ...) is left to json_values.
bool is_json_member_name(std::string_view text, const Token& t) {
    if (text[t.span.begin] != '"') return false;
    size_t j = t.span.end;
    while (j < text.size() && is_blank(text[j])) ++j;
    return j < text.size() && text[j] == ':';
}

// The text inside a quoted or parenthesised token, with its offset.
std::pair<size_t, std::string_view> inner_text(std::string_view text, const Token& t) {
    const char open = text[t.span.begin];
    if (open != '\'' && open != '"' && open != '(') return {0, {}};
    size_t begin = t.span.begin + 1;
    size_t end = t.span.end;
    if (end > begin && end <= text.size() && text[end - 1] == (open == '(' ? ')' : open)) --end;
    return {begin, text.substr(begin, end > begin ? end - begin : 0)};
}

// Values after the words KEY and PASSWORD. Quoted and parenthesised tokens
// that are not masked whole are searched too: messages quote the command
// they refuse.
void keyword_values(std::string_view text, size_t base, int depth, std::vector<Span>& out) {
    std::vector<Token> tokens = tokenize(text);
    for (size_t k = 0; k < tokens.size(); ++k) {
        const std::string& w = tokens[k].word;
        if (same_word(w, "PREFERENCE") && k + 3 < tokens.size() &&
            is_secret_name(tokens[k + 1].word) && same_word(tokens[k + 2].word, "TO")) {
            k = mask_run(tokens, k + 3, base, out);
            continue;
        }
        const bool key = same_word(w, "KEY");
        if (!key && !same_word(w, "PASSWORD")) {
            auto [offset, inner] = inner_text(text, tokens[k]);
            if (depth > 0 && !inner.empty()) keyword_values(inner, base + offset, depth - 1, out);
            continue;
        }
        if (key && k > 0 && is_one_of(tokens[k - 1].word, {"PRIMARY", "FOREIGN"})) continue;
        if (is_json_member_name(text, tokens[k])) continue;
        size_t v = k + 1;
        if (!key && v < tokens.size() && same_word(tokens[v].word, "TO")) ++v;
        if (v >= tokens.size()) continue;
        // "password for an user": a word that ends a run is a value only when
        // another such word follows ("SET KEY FOR FOR DATABASE d").
        if (ends_masked_run(tokens[v].word) &&
            (v + 1 >= tokens.size() || !ends_masked_run(tokens[v + 1].word)))
            continue;
        k = mask_run(tokens, v, base, out);
    }
}

// Values of the key, hexkey and textkey parameters of a file: URI.
void uri_values(std::string_view text, std::vector<Span>& out) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '?' && text[i] != '&') continue;
        for (std::string_view name : {"key=", "hexkey=", "textkey="}) {
            if (!same_word(text.substr(i + 1, name.size()), name)) continue;
            size_t begin = i + 1 + name.size();
            size_t end = begin;
            while (end < text.size() && !is_blank(text[end]) &&
                   std::string_view("&#'\")").find(text[end]) == std::string_view::npos)
                ++end;
            if (end > begin) out.push_back({begin, end});
            break;
        }
    }
}

// Values of JSON members named "key" or "password" (any case).
void json_values(std::string_view text, std::vector<Span>& out) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        size_t close = text.find('"', i + 1);
        if (close == std::string_view::npos) return;
        std::string_view name = text.substr(i + 1, close - i - 1);
        size_t j = close + 1;
        while (j < text.size() && is_blank(text[j])) ++j;
        if (j >= text.size() || text[j] != ':' || !is_one_of(name, {"KEY", "PASSWORD"})) {
            i = close;
            continue;
        }
        ++j;
        while (j < text.size() && is_blank(text[j])) ++j;
        size_t end = j;
        if (end < text.size() && text[end] == '"') {
            ++end;
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, text.size());
        } else {
            while (end < text.size() && !is_blank(text[end]) && text[end] != ',' &&
                   text[end] != '}' && text[end] != ']')
                ++end;
        }
        if (end > j) out.push_back({j, end});
        i = std::max(close, end > 0 ? end - 1 : 0);
    }
}

// Cheap test that lets most texts through untouched.
bool may_hold_secret(std::string_view text) {
    for (size_t i = 0; i + 3 <= text.size(); ++i) {
        if (same_word(text.substr(i, 3), "KEY")) return true;
        if (i + 8 <= text.size() && same_word(text.substr(i, 8), "PASSWORD")) return true;
        if (i + 10 <= text.size() && same_word(text.substr(i, 10), "PREFERENCE")) return true;
    }
    return false;
}

}  // namespace

std::string log_mask_secrets(std::string_view text) {
    if (!may_hold_secret(text)) return std::string(text);
    std::vector<Span> spans;
    keyword_values(text, 0, 2, spans);
    uri_values(text, spans);
    json_values(text, spans);
    if (spans.empty()) return std::string(text);
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    for (const Span& s : spans) {
        if (s.begin < at) {  // overlaps a span already masked
            at = std::max(at, s.end);
            continue;
        }
        out.append(text.substr(at, s.begin - at));
        out.append(MASK);
        at = s.end;
    }
    out.append(text.substr(at));
    return out;
}
