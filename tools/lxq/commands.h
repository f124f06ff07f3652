// commands.h: the commands of lxq. Each returns the process's exit status
// (common.h) and prints its own messages.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

int cmd_dump(const std::string& file, bool nodes);
// `params`: a parameter file that lists the set (its data file named by
// `set`), "" for a set with its description stored inside; so for every
// command's `params` below.
int cmd_stat(const std::string& set, const std::string& params = "");
int cmd_check(const std::string& set, const std::string& params = "");

struct rebuild_options {
    std::string set;
    std::string host;   // --host HOST: repair this superfile host instead of a set
    std::string params; // --params FILE: the set's description comes from this parameter file
    bool quiet = false;
};
// Repairs the set's data file and makes every index again from its records.
int cmd_rebuild(const rebuild_options& o);
// Repairs the superfile host o.host (QNSBLDX): its chunks, members, directory
// and resource rings; the sets inside keep their records, their indexes are
// left empty for 'lxq rebuild HOST!SET'.
int cmd_rebuild_host(const rebuild_options& o);

struct create_options {
    std::string params;                // create every file it lists instead (no SET, fields or indexes)
    std::string set;
    std::string in_host;               // --in HOST: the set's files are members of this superfile host
    std::vector<std::string> fields;   // NAME:TYPE[:LEN]
    std::vector<std::string> indexes;  // NAME:FIELD[+FIELD...][:dup][:compress]
};
int cmd_create(const create_options& o);

struct add_index_options {
    std::string set;
    std::vector<std::string> indexes;  // as create's --index
};
int cmd_add_index(const add_index_options& o);

struct import_options {
    std::string params;
    std::string set;
    std::string csv;
    bool strict = false;
    bool quiet = false;
};
int cmd_import(const import_options& o);

struct select_options {
    std::string params;
    std::string set;
    std::string index;                 // empty: physical order
    std::string format = "csv";        // csv or json
    std::vector<std::string> values;   // get: one value per key field
    std::vector<std::string> from, to, prefix;
    bool has_from = false, has_to = false, has_prefix = false;
    bool reverse = false;
    int64_t limit = -1;
    bool header = true;
};
int cmd_export(const select_options& o);
int cmd_get(const select_options& o);
int cmd_scan(const select_options& o);

struct change_options {
    std::string params;
    std::string set;
    std::string index;
    std::vector<std::string> key;          // update/delete: the key values
    std::vector<std::string> assignments;  // add/update: NAME=VALUE
    bool all = false;                      // delete: every record with the key
};
int cmd_add(const change_options& o);
int cmd_update(const change_options& o);
int cmd_delete(const change_options& o);

struct count_options {
    std::string set;
    std::string params;
    std::string index;
    std::vector<std::string> from, to, prefix;
    bool has_from = false, has_to = false, has_prefix = false;
    bool exact = false;  // count key by key instead of estimating
};
int cmd_count(const count_options& o);

// Writes `rows` rows of made-up people (id,name,city,age,balance) to `file`.
int cmd_sample(const std::string& file, int64_t rows);
