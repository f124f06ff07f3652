// lxq: the record manager's command-line tool.
//
//   lxq create SET --field NAME:TYPE[:LEN]... --index NAME:FIELD[+FIELD...][:dup][:compress]... [--in HOST]
//   lxq create --params FILE    every data file, index file and member an ISAM parameter file lists
//   lxq add-index SET NAME:FIELD[+FIELD...][:dup][:compress]...   indexes built from the records
//   lxq import SET FILE.csv [--strict]          rows to records, columns by field name
//   lxq export SET [--index NAME] [--format csv|json]
//   lxq get SET --index NAME VALUE...           the records with that key
//   lxq scan SET --index NAME [--from V...] [--to V...] [--prefix V...] [--reverse] [--limit N]
//   lxq count SET --index NAME [--from V...] [--to V...] [--prefix V...] [--exact]
//   lxq add SET NAME=VALUE...
//   lxq update SET --index NAME --key VALUE... NAME=VALUE...
//   lxq delete SET --index NAME VALUE...
//   lxq sample FILE [--rows N]  a CSV of made-up people to try the tool on
//   lxq dump FILE [--nodes]     header, resources and definition blocks of one file
//   lxq stat SET                headers in words, counts, sizes, index shape and fill
//   lxq check SET               full consistency check (exit 0 sound, 1 defects, 2 could not run,
//                               3 open in another program)
//   lxq rebuild SET [--params FILE] [--quiet]   repairs the data file's header and chains, makes every index again
//   lxq rebuild --host HOST     repairs a superfile host: chunks, members, directory, resource rings
//
// A SET is the name of its data file with or without ".dat"; its indexes
// live in SET.idx (one index file, one member per index). A set made with
// --in HOST lives inside the superfile host HOST (members SET.dat and
// SET.idx) and is named HOST!SET; stat, check and dump also take a host or
// one member HOST!MEMBER. With --params FILE (every command that takes a
// SET) the set is one of the data files an ISAM parameter file lists,
// opened with the others as that file says.
//
// Exit statuses of every command: 0 done; 1 ran and found something to
// look at (defects, no record found, rows rejected, a change refused); 2
// could not run or stopped (bad usage, a file that cannot be read or
// opened, a name too long, a full disk); 3 the set is open in another
// program; 99 the engine's internal-error stop (common.h). SIGINT, SIGTERM
// and SIGHUP end the process by the signal once the set is closed
// (interrupt.h). Errors of the engine are shown with their numbers and
// message texts.
//
// The tool works through the engine's exported interface
// (engine/core/lxdsqarn.h) for everything on sets. Every command that
// starts the engine sets its stop notice (set_internal_stop_notice,
// errors.h); the platform's _lopen and kernel_last_error (kernel.h) tell
// another program's open of a set from a refusal, and a full disk from
// another failed write. `dump`, `stat` and `check` also use internal
// functions of the statically linked engine:
// engine_load (entry.h) and error_text (errors.h) for the message table;
// header_decode, header_encode and the header field table (header.h);
// the resource and definition-block layouts (resources.h); the set
// description's decoder description_decode (isam_stored.h) and doda_unpack
// and schema_view_of (doda.h); the node decoders index_header_valid,
// node_set_layout, node_decode_header, node_check_loaded,
// node_check_elements, node_key, node_child, node_record (node.h); and
// the structural walk index_check (check.h) with fcb_lookup and
// state_current (state.h) to reach an open index's control block.
#include "tools/lxq/commands.h"
#include "tools/lxq/common.h"
#include "tools/lxq/interrupt.h"

#include <CLI/CLI.hpp>

#include <cstdio>

namespace {

// The options of a key range: --from and --to, once per leading key field,
// or --prefix instead of both; each sets its flag when given.
void add_range_options(CLI::App* sub, std::vector<std::string>* from, bool* has_from, std::vector<std::string>* to,
                       bool* has_to, std::vector<std::string>* prefix, bool* has_prefix) {
    auto values = [sub](const char* name, std::vector<std::string>* v, bool* given, const char* what) {
        return sub->add_option(name, *v, what)
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->each([given](const std::string&) { *given = true; });
    };
    CLI::Option* f = values("--from", from, has_from, "first key: a value of a leading key field; once per field");
    CLI::Option* t = values("--to", to, has_to, "last key: a value of a leading key field; once per field");
    values("--prefix", prefix, has_prefix,
           "keys beginning with these values, once per field (the last may be the start of a text)")
        ->excludes(f)
        ->excludes(t);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"lxq: inspect, check and work with the record manager's files and ISAM sets"};
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 done; 1 the command found something to look at (check: defects; get: no record;\n"
        "import: rows rejected; add/update/delete: refused by the engine); 2 could not run, or stopped\n"
        "(bad usage, a file that cannot be read or opened, a name too long for the engine, a full disk);\n"
        "3 the set is open in another program, which keeps the command out; 99 the engine stopped on a\n"
        "damaged file (a line before its message names the file: run 'lxq check SET').\n"
        "A set that was not closed cleanly (error 14: a program stopped while changing it) or is\n"
        "damaged is repaired by 'lxq rebuild SET'.\n"
        "On SIGINT, SIGTERM or SIGHUP a command stops at a record boundary and closes the set, then\n"
        "lxq ends by that signal (a shell shows 128 + its number: 130, 143, 129).\n"
        "Run 'lxq COMMAND --help' for the options of a command.");
    int status = EXIT_OK;
    // A count of records: a negative one would mean no limit at all.
    const CLI::Validator count(
        [](std::string& v) { return v.empty() || v[0] != '-' ? std::string() : "\"" + v + "\" is negative"; }, "");

    create_options co;
    CLI::App* create = app.add_subcommand("create", "Create a set: a data file and its indexes, with the field description stored inside");
    const char* const params_help = "a parameter file that lists the set: the engine starts from it and opens every "
                                    "file it lists, as it says, and SET names one of its data files";
    create->add_option("SET", co.set, "name of the set (files SET.dat and SET.idx)");
    create->add_option("--field,-f", co.fields,
                       "NAME:TYPE[:LEN], in record order; TYPE is i8 i16 i32 i64 u8 u16 u32 u64 serial f32 f64 "
                       "text:N itext:N (compared without case) packed:N (2N-1 digits); vtext:N ivtext:N (text of any length "
                       "after the fixed fields, in a variable-length file; a key takes its first N bytes)");
    create->add_option("--index,-i", co.indexes,
                       "NAME:FIELD[+FIELD...][:dup][:compress]; dup allows equal keys, compress stores keys "
                       "with leading and trailing compression");
    create->add_option("--in", co.in_host,
                       "HOST: make the set's data file and index file members SET.dat and SET.idx of the superfile "
                       "host HOST (made when it is not there); the set is then named HOST!SET");
    create->add_option("--params", co.params,
                       "create instead every data file, index file and member the parameter file lists, at its "
                       "file numbers (no SET, --field, --index or --in)");
    create->callback([&] { status = cmd_create(co); });

    add_index_options ao;
    CLI::App* add_index = app.add_subcommand("add-index", "Add indexes to a set and build them from its records");
    add_index->add_option("SET", ao.set, "the set")->required();
    add_index->add_option("INDEX", ao.indexes,
                          "NAME:FIELD[+FIELD...][:dup][:compress], as create's --index; the first goes into a new "
                          "file SET_NAME.idx, the others become its members")
        ->required();
    add_index->footer("The indexes are recorded in the set's description and kept up from then on. When one\n"
                      "cannot be built (equal keys in an index without dup, a full disk) nothing is added.");
    add_index->callback([&] { status = cmd_add_index(ao); });

    import_options io;
    CLI::App* import = app.add_subcommand("import", "Add the rows of a CSV file as records");
    import->add_option("SET", io.set, "the set")->required();
    import->add_option("FILE", io.csv, "CSV file whose first row names the fields (any order; missing fields are 0 or blank)")
        ->required();
    import->add_flag("--strict", io.strict, "refuse the whole input if any row is bad: nothing is added");
    import->add_flag("--quiet,-q", io.quiet, "no progress bar");
    import->footer("Bad rows are reported as FILE:LINE: reason and skipped. A full disk (or another failed\n"
                   "write) stops the import at its row with one line; the rows before it stay in the set,\n"
                   "which is closed cleanly (room held back on its file system while it runs makes sure).\n"
                   "On SIGINT, SIGTERM or SIGHUP it stops at a row and says how many rows went in.\n"
                   "With --strict a stop or a signal takes back every row, as a bad row does.\n"
                   "Exit status: 0 every row imported; 1 rows rejected (with --strict: nothing imported);\n"
                   "2 could not run, or stopped (a full disk); 3 the set is open in another program.");
    import->add_option("--params", io.params, params_help);
    import->callback([&] { status = cmd_import(io); });

    select_options so;
    CLI::App* exp = app.add_subcommand("export", "Write every record as CSV or JSON");
    exp->add_option("SET", so.set, "the set")->required();
    exp->add_option("--index,-i", so.index, "in the order of this index (default: order on disk)");
    exp->add_option("--format", so.format, "csv (default) or json");
    exp->add_flag_callback("--no-header", [&] { so.header = false; }, "CSV without the row of field names");
    exp->add_option("--params", so.params, params_help);
    exp->callback([&] { status = cmd_export(so); });

    CLI::App* get = app.add_subcommand("get", "Show the records whose key has the given values");
    get->add_option("SET", so.set, "the set")->required();
    get->add_option("--index,-i", so.index, "index to search")->required();
    get->add_option("VALUE", so.values, "one value per key field (fewer: a prefix of the key)")->required();
    get->add_option("--format", so.format, "csv (default) or json");
    get->add_option("--limit", so.limit, "at most N records")->check(count);
    get->add_flag_callback("--no-header", [&] { so.header = false; }, "CSV without the row of field names");
    get->footer("Exit status: 0 records shown; 1 no record has the key; 2 could not run.");
    get->add_option("--params", so.params, params_help);
    get->callback([&] { status = cmd_get(so); });

    CLI::App* scan = app.add_subcommand("scan", "Show records in index order within a range");
    scan->add_option("SET", so.set, "the set")->required();
    scan->add_option("--index,-i", so.index, "index to walk")->required();
    add_range_options(scan, &so.from, &so.has_from, &so.to, &so.has_to, &so.prefix, &so.has_prefix);
    scan->add_flag("--reverse", so.reverse, "from the last key backwards");
    scan->add_option("--limit", so.limit, "at most N records")->check(count);
    scan->add_option("--format", so.format, "csv (default) or json");
    scan->add_flag_callback("--no-header", [&] { so.header = false; }, "CSV without the row of field names");
    scan->add_option("--params", so.params, params_help);
    scan->callback([&] { status = cmd_scan(so); });

    count_options cno;
    CLI::App* cnt = app.add_subcommand("count", "Count the keys of an index within a range, estimated from the index's shape");
    cnt->add_option("SET", cno.set, "the set")->required();
    cnt->add_option("--index,-i", cno.index, "index whose keys are counted")->required();
    cnt->add_option("--params", cno.params, params_help);
    add_range_options(cnt, &cno.from, &cno.has_from, &cno.to, &cno.has_to, &cno.prefix, &cno.has_prefix);
    cnt->add_flag("--exact", cno.exact, "count the keys one by one instead of estimating");
    cnt->footer("Prints one number. Without a range it is the index's entry count; with one, an estimate from a\n"
                "few probes down the tree (about 5% of the keys off on evenly filled indexes, more where\n"
                "deletions left parts sparse), unless --exact is given.\n"
                "Exit status: 0 counted; 2 could not run; 3 the set is open in another program that keeps it out.");
    cnt->callback([&] { status = cmd_count(cno); });

    change_options cho;
    CLI::App* add = app.add_subcommand("add", "Add one record");
    add->add_option("SET", cho.set, "the set")->required();
    add->add_option("NAME=VALUE", cho.assignments, "field values; fields not given are 0 or blank");
    add->footer("Exit status: 0 added; 1 the engine refuses the record (for example a key that exists);\n"
                "2 could not run.");
    add->add_option("--params", cho.params, params_help);
    add->callback([&] { status = cmd_add(cho); });

    CLI::App* update = app.add_subcommand("update", "Change fields of the record with a key");
    update->add_option("SET", cho.set, "the set")->required();
    update->add_option("--index,-i", cho.index, "index to find the record by")->required();
    update->add_option("--key,-k", cho.key, "a value of the key; once per key field, in order")->required()->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    update->add_option("NAME=VALUE", cho.assignments, "the fields to change")->required();
    update->add_flag("--all", cho.all, "change every record with the key (default: refuse when several have it)");
    update->add_option("--params", cho.params, params_help);
    update->callback([&] { status = cmd_update(cho); });

    CLI::App* del = app.add_subcommand("delete", "Delete the record with a key");
    del->add_option("SET", cho.set, "the set")->required();
    del->add_option("--index,-i", cho.index, "index to find the record by")->required();
    del->add_option("VALUE", cho.key, "one value per key field")->required();
    del->add_flag("--all", cho.all, "delete every record with the key (default: refuse when several have it)");
    del->add_option("--params", cho.params, params_help);
    del->callback([&] { status = cmd_delete(cho); });

    std::string sample_file;
    int64_t sample_rows = 100000;
    CLI::App* sample = app.add_subcommand("sample", "Write a CSV of made-up people to try lxq on");
    sample->add_option("FILE", sample_file, "the CSV file to write (columns id,name,city,age,balance)")->required();
    sample->add_option("--rows", sample_rows, "number of rows (default 100000)");
    sample->footer("A set for it: lxq create people --field id:u32 --field name:itext:24 --field city:text:16\n"
                   "  --field age:i16 --field balance:f64 --index id:id --index name:name:dup:compress\n"
                   "  --index city:city+age:dup:compress");
    sample->callback([&] { status = cmd_sample(sample_file, sample_rows); });

    std::string dump_file;
    bool dump_nodes = false;
    CLI::App* dump = app.add_subcommand("dump", "Show the header, resources and definition blocks of one file");
    dump->add_option("FILE", dump_file, "data or index file, superfile host, or HOST!MEMBER")->required();
    dump->add_flag("--nodes", dump_nodes, "also show every node of every index member and the deleted-node list");
    dump->callback([&] { status = cmd_dump(dump_file, dump_nodes); });

    std::string stat_set;
    CLI::App* stat = app.add_subcommand("stat", "Report headers in words, counts, sizes and the shape of every index");
    stat->add_option("SET", stat_set,
                     "set (data file name with or without .dat), an index file, a superfile host, or HOST!MEMBER")
        ->required();
    std::string stat_params;
    stat->add_option("--params", stat_params, params_help);
    stat->callback([&] { status = cmd_stat(stat_set, stat_params); });

    std::string check_set;
    CLI::App* check = app.add_subcommand(
        "check", "Check a set: headers, resource rings, delete chain, index trees, records against keys");
    check->add_option("SET", check_set, "set (data file name with or without .dat), a superfile host, or HOST!MEMBER")
        ->required();
    check->footer("Also compares the set's stored description and field description with each other and\n"
                  "with the files. A set that another program has open for changing is not checked.\n"
                  "Exit status: 0 no defects, 1 defects found (listed), 2 the check could not run,\n"
                  "3 the set is open in another program that may be changing it (run it again later).");
    std::string check_params;
    check->add_option("--params", check_params, params_help);
    check->callback([&] { status = cmd_check(check_set, check_params); });

    rebuild_options ro;
    CLI::App* rebuild = app.add_subcommand(
        "rebuild", "Repair a set that was not closed cleanly or is damaged: data file checked, every index made again");
    CLI::Option* rebuild_set_option = rebuild->add_option("SET", ro.set, "set (data file name with or without .dat)");
    rebuild->add_option("--host", ro.host,
                        "HOST: repair the superfile host HOST instead (its chunks, every member's records and "
                        "counts, the directory, the resource rings); the indexes inside are left empty")
        ->excludes(rebuild_set_option);
    rebuild->add_option("--params", ro.params,
                        "a parameter file that lists the set: its description (record length, indexes, file "
                        "names as written) is read from the text, so a set that does not open is rebuilt too")
        ->excludes("--host");
    rebuild->add_flag("--quiet,-q", ro.quiet, "no progress bar");
    rebuild->footer("The data file's header, delete chain, record count and resource ring are checked and\n"
                    "rewritten from its records; a slot that cannot be a record or a resource becomes a\n"
                    "deleted one. Then every index file is deleted, made again and loaded with the keys of\n"
                    "every record. Reports the records kept, the records dropped as damaged and the keys\n"
                    "refused as duplicates (their records stay in the data file). A rebuild that is stopped\n"
                    "can be run again. A progress bar is drawn on a terminal for a set of 1 MB or more.\n"
                    "Exit status: 0 rebuilt; 1 rebuilt, but keys were refused as duplicates; 2 could not run\n"
                    "or failed; 3 the set is open in another program.\n"
                    "With --host HOST the superfile host is repaired instead: damaged chunks become free\n"
                    "space, every member's records are chained and counted again, every member's name goes\n"
                    "into a new directory and the resource rings are relinked. Index members come back\n"
                    "empty: run 'lxq rebuild HOST!SET' on each set inside afterwards.");
    rebuild->callback([&] {
        if (ro.host.empty() && ro.set.empty()) {
            std::fprintf(stderr, "lxq rebuild: give a SET or --host HOST\n");
            status = EXIT_FAILED;
            return;
        }
        status = ro.host.empty() ? cmd_rebuild(ro) : cmd_rebuild_host(ro);
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return EXIT_FAILED;
    }
    std::fflush(stdout);
    end_if_interrupted();
    return status;
}
