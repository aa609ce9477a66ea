// schedule_cmds.cpp - the schedule commands: CREATE, RENAME, RESET, DROP,
// ATTACH / DETACH and the listings.
//
// Every value reaches the settings database bound; numbers are read and
// range-checked before they are stored, in CREATE and in both RESET forms,
// which accept a list of assignments "FIELD=value" (or "FIELD = value"),
// separated by commas, over the fields DAYS, HOURS, MINUTES, WEEKS, TYPE,
// ENABLED and OPTIONS; a value with blanks is quoted. A SHELL schedule runs
// an operating-system command as the server: only administrators create
// one, turn a schedule into one or change one.
#include <cstring>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/schedules.h"
#include "commands/engine.h"
#include "commands/handlers.h"
#include "commands/users_show.h"
#include "core/auth.h"
#include "core/dbhelpers.h"
#include "core/sqlite_raii.h"
#include "net/client.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

// The codes for the SHOW variants and for ATTACH. DoAttachSchedule treats any other code as
// DETACH. DoShowSchedule answers the id alone for SHOW_ID and for any code not listed.
enum ScheduleCode {
    SHOW_FOR_DATABASE = 99,
    SHOW_ALL = 100,
    SHOW_ONE = 101,
    SHOW_DATABASES = 102,
    SHOW_ID = 103,
    ATTACH = 97,
};

constexpr const char* INTERNAL_ERROR = "Command cannot be completed due to an internal error.";

// The message goes through the "%s" format, so a '%' in validation text is printed as it is.
int fail(client* c, int code, const char* format, const char* arg = "") {
    client_seterror(c, code, format, arg);
    return CMD_FAILED;
}

sqlite3* settings_db() {
    return settings.settings_db;
}

// The id of schedule `name`, 0 when there is none.
int64_t schedule_id(const char* name) {
    Stmt st(settings_db(), "SELECT schedid FROM Schedules WHERE schedname=?1;");
    st.bind(1, name);
    // A schedule name with no row gives 0, which callers use to mean "unknown schedule".
    return st.step() == SQLITE_ROW ? st.int64_at(0) : 0;
}

// An unknown id gives "", which shell_allowed then checks as the type.
std::string schedule_type_of(int64_t id) {
    Stmt st(settings_db(), "SELECT schedtype FROM Schedules WHERE schedid=?1;");
    st.bind(1, id);
    return st.step() == SQLITE_ROW ? st.text_at(0) : std::string();
}

// A whole decimal integer in [lo, hi].
bool read_number(const char* text, int lo, int hi, int* out) {
    // The whole text must be read as a number. "07" gives 7. "7 " and "" are refused. "24" is
    // refused for [0, 23]. The range is compared on the long value before the cast, so values
    // outside int are refused when the bounds are INT32_MIN and INT32_MAX.
    if (!text || !text[0]) return false;
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    if (*end != 0 || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

// STARTUP and SHUTDOWN are matched in any case. Such days skip the hour, minute and week range
// checks in DoCreateSchedule.
bool is_word_days(const char* d) {
    return kestrix_strcmpi(d, "STARTUP") == 0 || kestrix_strcmpi(d, "SHUTDOWN") == 0;
}

// Every character must be a digit from 0 to 6. "135" passes, while "7", "1,3" and "" fail.
bool valid_days(const char* d) {
    if (!d || !d[0]) return false;
    for (const char* p = d; *p; ++p)
        if (*p < '0' || *p > '6') return false;
    return true;
}

// Numeric text gives 1 when non-zero: "2" gives 1 and "0" gives 0. Other text gives 1 only if
// kestrix_strbool accepts it or it is "TRUE" in any case; all remaining text gives 0.
int read_enabled(const char* e) {
    int n = 0;
    if (read_number(e, INT32_MIN, INT32_MAX, &n)) return n != 0 ? 1 : 0;
    return kestrix_strbool(e) || kestrix_strcmpi(e, "TRUE") == 0 ? 1 : 0;
}

// The check of one field's value; "" when it is acceptable.
const char* field_error(const std::string& field, const std::string& value) {
    int n = 0;
    if (field == "DAYS" && !is_word_days(value.c_str()) && !valid_days(value.c_str()))
        return "Days in a schedule must be specified with numbers >=0 and <=6.";
    if (field == "HOURS" && !read_number(value.c_str(), 0, 23, &n))
        return "Hours in a schedule must be a number >=0 and <=23.";
    if (field == "MINUTES" && !read_number(value.c_str(), 0, 59, &n))
        return "Minutes in a schedule must be a number >=0 and <=59.";
    if (field == "WEEKS" && !read_number(value.c_str(), 0, 53, &n))
        return "Weeks in a schedule must be a number >=0 and <=53.";
    return "";
}

// get_user_group_id runs before c->is_admin is read. A non-administrator passes for any type that
// schedule_type does not map to SCHEDULE_SHELL.
bool shell_allowed(client* c, const std::string& type) {
    get_user_group_id(c);
    return c->is_admin || schedule_type(type.c_str()) != SCHEDULE_SHELL;
}

int not_allowed(client* c) {
    return fail(c, 7022, "Insufficient privileges to execute the custom command.");
}

// ---- RESET: the assignments after SET or AS

struct Assignment {
    std::string field;  // DAYS, HOURS, ...
    std::string value;
};

// The accepted field names, matched case-insensitively by leading_field, which returns them in
// this spelling.
const char* const FIELDS[] = {"DAYS", "HOURS", "MINUTES", "WEEKS", "TYPE", "ENABLED", "OPTIONS"};

// Fields come only from leading_field, so anything that is not one of the first six names here is
// OPTIONS. Column names come from this fixed list, and only the values carry client text into the
// SQL.
const char* column_of(const std::string& field) {
    if (field == "DAYS") return "scheddays";
    if (field == "HOURS") return "schedhours";
    if (field == "MINUTES") return "schedminutes";
    if (field == "WEEKS") return "schedweeks";
    if (field == "TYPE") return "schedtype";
    if (field == "ENABLED") return "schedenabled";
    return "schedoptions";
}

// The field a token starts with ("FIELD" or "FIELD=..."); "" when none.
std::string leading_field(const char* token, const char** rest) {
    for (const char* f : FIELDS) {
        const size_t n = strlen(f);
        if (kestrix_strncmpi(token, f, n) == 0 && (token[n] == 0 || token[n] == '=')) {
            *rest = token + n + (token[n] == '=' ? 1 : 0);
            return f;
        }
    }
    return "";
}

// One trailing comma is ignored, and at least two characters are needed so that an opening quote
// alone never counts as the close. "'a" gives false, "'a'," gives true and "'" gives false.
bool ends_quoted(const std::string& v, char quote) {
    size_t end = v.size();
    if (end > 0 && v[end - 1] == ',') --end;
    return end >= 2 && v[end - 1] == quote;
}

// The text after AS in words: blanks split it except inside quotes, which
// stay with their word.
std::vector<std::string> split_words(const char* text) {
    std::vector<std::string> words;
    std::string word;
    char quote = 0;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (quote) {
            if (*p == quote) quote = 0;
        } else if (*p == '\'' || *p == '"') {
            quote = *p;
        } else if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
            continue;
        }
        word += *p;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// Parses the words; false on anything that is not an assignment list.
bool parse_assignments(const std::vector<std::string>& words, std::vector<Assignment>* out) {
    // Forms traced: "HOURS=5,"; "HOURS" "=" "5"; and "HOURS" "5" all give HOURS with value 5. A
    // field at the end of the words with no value makes the whole list fail.
    for (size_t i = 0; i < words.size();) {
        const char* rest = nullptr;
        Assignment a;
        a.field = leading_field(words[i++].c_str(), &rest);
        if (a.field.empty()) return false;
        std::string value = rest;
        if (value.empty() && i < words.size() && words[i] == "=") ++i;
        if (value.empty()) {
            if (i >= words.size()) return false;
            value = words[i++];
        }
        // A quoted value with blanks may arrive in pieces: join them again.
        const char quote = !value.empty() && (value[0] == '\'' || value[0] == '"') ? value[0] : 0;
        while (quote && !ends_quoted(value, quote) && i < words.size()) value += " " + words[i++];
        // The comma is dropped before the quotes are stripped, so "'a b'," becomes "'a b'" and
        // then "a b".
        if (!value.empty() && value.back() == ',') value.pop_back();
        if (quote && value.size() >= 2 && value.back() == quote)
            value = value.substr(1, value.size() - 2);
        // A lone "," between assignments is skipped.
        if (i < words.size() && words[i] == ",") ++i;
        a.value = value;
        out->push_back(std::move(a));
    }
    // An empty list counts as a parse failure, which the callers answer with the internal-error
    // message.
    return !out->empty();
}

// Every value is checked before anything is written. A non-administrator can neither set TYPE to a
// shell type nor change a schedule whose stored type is shell.
int apply_assignments(client* c, const char* name, const std::vector<Assignment>& list) {
    const int64_t id = schedule_id(name);
    std::string type = id ? schedule_type_of(id) : std::string();
    for (const Assignment& a : list) {
        const char* error = field_error(a.field, a.value);
        if (error[0]) return fail(c, 7015, "%s", error);
        if (a.field == "TYPE" && !shell_allowed(c, a.value)) return not_allowed(c);
    }
    if (!shell_allowed(c, type)) return not_allowed(c);
    // For HOURS then ENABLED this builds "UPDATE Schedules SET schedhours=?1, schedenabled=?2
    // WHERE schedname=?3;", with the name bound last.
    std::string sql = "UPDATE Schedules SET ";
    for (size_t i = 0; i < list.size(); ++i)
        sql += std::string(i ? ", " : "") + column_of(list[i].field) + "=?" + std::to_string(i + 1);
    sql += " WHERE schedname=?" + std::to_string(list.size() + 1) + ";";
    Stmt st(settings_db(), sql.c_str());
    for (size_t i = 0; i < list.size(); ++i) {
        const int n = static_cast<int>(i + 1);
        const std::string& f = list[i].field;
        // These numeric fields have already passed their range checks in field_error, so strtol
        // reads the whole value. DAYS, TYPE and OPTIONS are bound as text.
        if (f == "HOURS" || f == "MINUTES" || f == "WEEKS")
            st.bind(n, static_cast<int64_t>(strtol(list[i].value.c_str(), nullptr, 10)));
        else if (f == "ENABLED")
            st.bind(n, read_enabled(list[i].value.c_str()));
        else
            st.bind(n, list[i].value);
    }
    st.bind(static_cast<int>(list.size() + 1), name);
    if (st.run() != SQLITE_DONE) return fail(c, 7015, INTERNAL_ERROR);
    return CMD_DONE;
}

}  // namespace

// The arguments are, in order: name, days, hours, minutes, weeks, type, options, enabled.
int DoCreateSchedule(client* c, char** args, int) {
    const char *name = args[0], *d = args[1], *h = args[2], *m = args[3], *w = args[4];
    const char *t = args[5], *o = args[6], *e = args[7];
    if (schedule_id(name) != 0)
        return fail(c, 7015, "A schedule with the same name '%s' has already been created.", name);
    int hours = 0, minutes = 0, weeks = 0, minute_of_day = 0;
    // For STARTUP or SHUTDOWN, the numbers are read with no range. Text that is not a number
    // leaves 0, and minute_of_day stays 0.
    if (is_word_days(d)) {
        read_number(h, INT32_MIN, INT32_MAX, &hours);
        read_number(m, INT32_MIN, INT32_MAX, &minutes);
        read_number(w, INT32_MIN, INT32_MAX, &weeks);
    } else {
        // All four values are checked before any is read, so the read_number calls below always
        // succeed.
        for (const auto& [field, value] : {std::pair<const char*, const char*>{"DAYS", d},
                                           {"HOURS", h},
                                           {"MINUTES", m},
                                           {"WEEKS", w}}) {
            const char* error = field_error(field, value);
            if (error[0]) return fail(c, 7015, "%s", error);
        }
        read_number(h, 0, 23, &hours);
        read_number(m, 0, 59, &minutes);
        read_number(w, 0, 53, &weeks);
        // The start is stored as minutes past midnight: 14 hours and 30 minutes gives 870.
        minute_of_day = hours * 60 + minutes;
    }
    // The type check comes after the field checks, so a malformed request gets the field error
    // first.
    if (!shell_allowed(c, t)) return not_allowed(c);
    Stmt st(settings_db(),
            "INSERT INTO Schedules (schedname, scheddays, schedhours, schedminutes, schedweeks, "
            "schedlastweek, schedtype, schedoptions, schedenabled, schedtime) VALUES (?1, ?2, ?3, "
            "?4, ?5, -1, ?6, ?7, ?8, ?9);");
    st.bind(1, name).bind(2, d).bind(3, hours).bind(4, minutes).bind(5, weeks);
    // The ninth column, schedtime, gets minute_of_day. schedlastweek is fixed at -1 in the SQL.
    st.bind(6, t).bind(7, o).bind(8, read_enabled(e)).bind(9, minute_of_day);
    if (st.run() != SQLITE_DONE) return fail(c, 7015, INTERNAL_ERROR);
    return CMD_DONE;
}

int DoRenameSchedule(client* c, char** args, int) {
    Stmt st(settings_db(), "UPDATE Schedules SET schedname=?1 WHERE schedname=?2;");
    // args[0] is the current name and args[1] the new one.
    st.bind(1, args[1]).bind(2, args[0]);
    if (st.run() != SQLITE_DONE)
        return fail(c, 7015, "Scheduler cannot be renamed due to an internal error.");
    return CMD_DONE;
}

int DoUpdateSchedule(client* c, char** args, int) {
    std::vector<std::string> words;
    // args[0] is the schedule name. Its assignment words follow in args[1], args[2] and so on, up
    // to a null pointer.
    for (char** p = args + 1; *p; ++p) words.emplace_back(*p);
    std::vector<Assignment> list;
    if (!parse_assignments(words, &list)) return fail(c, 7015, INTERNAL_ERROR);
    return apply_assignments(c, args[0], list);
}

// The text after AS arrives whole.
int DoUpdateScheduleNew(client* c, char** args, int) {
    std::vector<Assignment> list;
    // The text is first split by split_words, then takes the same parse and apply path as
    // DoUpdateSchedule.
    if (!parse_assignments(split_words(args[1]), &list)) return fail(c, 7015, INTERNAL_ERROR);
    return apply_assignments(c, args[0], list);
}

int DoDropSchedule(client* c, char** args, int) {
    const int64_t id = schedule_id(args[0]);
    if (id == 0) return fail(c, 7015, "Unknown schedule name.");
    if (!shell_allowed(c, schedule_type_of(id))) return not_allowed(c);
    // The database attachments go first, and their result is not checked. Only the deletion of the
    // schedule row decides the reply.
    Stmt(settings_db(), "DELETE FROM SchedDatabase WHERE schedid=?1;").bind(1, id).run();
    Stmt del(settings_db(), "DELETE FROM Schedules WHERE schedid=?1;");
    del.bind(1, id);
    if (del.run() != SQLITE_DONE) return fail(c, 7015, INTERNAL_ERROR);
    return CMD_DONE;
}

int DoAttachSchedule(client* c, char** args, int code) {
    const int64_t id = schedule_id(args[0]);
    if (id == 0) return fail(c, 7015, "Unknown schedule name.");
    const char* database = args[1];
    if (code == ATTACH) {
        // Besides valid database names, a settings name and "plugins_databases" (in any case) may
        // also be attached.
        if (!check_db_validname(database) && !is_settings_name(database) &&
            kestrix_strcmpi(database, "plugins_databases") != 0)
            return fail(
                c, 7015,
                "Database name \"%s\" is not valid, it contains some reserved words or characters.",
                database);
        Stmt count(settings_db(),
                   "SELECT COUNT(*) FROM SchedDatabase WHERE databasename=?1 AND schedid=?2;");
        count.bind(1, database).bind(2, id);
        // An attachment of the same database to the same schedule is refused rather than stored
        // twice.
        if (count.step() == SQLITE_ROW && count.int64_at(0) > 0)
            return fail(c, 7015, "Duplicated schedule not attached.");
        Stmt ins(settings_db(),
                 "INSERT INTO SchedDatabase (schedid, databasename) VALUES (?1, ?2);");
        ins.bind(1, id).bind(2, database);
        if (ins.run() != SQLITE_DONE) return fail(c, 7015, INTERNAL_ERROR);
        return CMD_DONE;
    }
    // DETACH does no name check. A pair that is not attached deletes nothing and still gives
    // CMD_DONE.
    Stmt del(settings_db(), "DELETE FROM SchedDatabase WHERE schedid=?1 AND databasename=?2;");
    del.bind(1, id).bind(2, database);
    if (del.run() != SQLITE_DONE) return fail(c, 7015, INTERNAL_ERROR);
    return CMD_DONE;
}

int DoShowSchedule(client* c, char** args, int code) {
    const char* sql = nullptr;
    switch (code) {
        case SHOW_ALL:
            sql = "SELECT schedname,schedid FROM Schedules";
            break;
        case SHOW_FOR_DATABASE:
            sql =
                "SELECT schedname,Schedules.schedid FROM Schedules,SchedDatabase WHERE "
                "databasename=?1 AND Schedules.schedid = SchedDatabase.schedid";
            break;
        case SHOW_ONE:
            sql =
                "SELECT schedname,scheddays,schedhours,schedminutes,schedweeks,schedtype,"
                "schedoptions,schedenabled,schedid FROM Schedules WHERE schedname=?1";
            break;
        case SHOW_DATABASES:
            sql =
                "SELECT databasename, databasename AS dbName FROM SchedDatabase WHERE schedid = "
                "(SELECT schedid FROM Schedules WHERE schedname=?1)";
            break;
        default:
            sql = "SELECT schedid FROM Schedules WHERE schedname=?1";
            break;
    }
    Stmt st(settings_db(), sql);
    // SHOW_ALL has no parameter. SHOW_FOR_DATABASE binds a database name in args[0], and every
    // other variant binds a schedule name there.
    if (code != SHOW_ALL) st.bind(1, args[0]);
    return send_rows(c, st);
}
