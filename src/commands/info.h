// info.h - helpers of the server information commands that other modules
// and the tests use.
#pragma once

#include <ctime>
#include <string>

struct command_record;

// A command's syntax for people and for completion: its keywords, and a
// named placeholder for each argument ("SHOW TABLES FOR DATABASE <database>",
// "SET PREFERENCE <key> TO <value>", "SHOW DEBUG_MEM <sql>").
std::string command_syntax(const command_record& r);

// Whole hours the server has run at `now`, at least 1.
long info_hours_running(time_t start, time_t now);
