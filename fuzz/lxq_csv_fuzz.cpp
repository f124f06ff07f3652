// lxq_csv_fuzz: comma-separated text from outside, read as lxq reads its
// import files. Every row must stay within the input and lines must only
// grow; each well-formed row, written back with the tool's own writer and
// read again, must give the same fields.
#include "fuzz/fuzz_common.h"
#include "tools/lxq/csv.h"

namespace {

bool round_trip_ok(const csv_row& row) {
    // A row of one empty field is written as an empty line, which readers
    // skip; a leading byte order mark is skipped when read back.
    if (row.fields.size() == 1 && row.fields[0].empty()) return true;
    if (!row.fields.empty() && row.fields[0].compare(0, 3, "\xEF\xBB\xBF") == 0) return true;
    std::string out;
    for (size_t i = 0; i < row.fields.size(); ++i) csv_put_field(&out, row.fields[i], i == 0);
    csv_end_row(&out);
    csv_reader r;
    csv_begin(&r, out);
    csv_row back;
    if (!csv_next(&r, &back) || !back.error.empty() || back.fields != row.fields) return false;
    return !csv_next(&r, &back);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string seeds = lxfuzz::seed_dir();
    if (seeds.empty()) return 0;
    auto seed = [&](const char* name, const std::string& s) {
        lxfuzz::write_seed(seeds, name, std::vector<uint8_t>(s.begin(), s.end()));
    };
    std::string out;
    csv_put_field(&out, "id", true);
    csv_put_field(&out, "name, with comma", false);
    csv_put_field(&out, "say \"hi\"", false);
    csv_end_row(&out);
    csv_put_field(&out, "1", true);
    csv_put_field(&out, " padded ", false);
    csv_put_field(&out, "two\r\nlines", false);
    csv_end_row(&out);
    seed("written", out);
    seed("hand", "\xEF\xBB\xBF" "a,b\n\"x\"\"y\",z\r\n\n\"open,\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    csv_reader r;
    csv_begin(&r, text);
    csv_row row;
    uint32_t line = 0;
    size_t at = 0;
    while (csv_next(&r, &row)) {
        if (row.line < line || csv_position(&r) <= at || csv_position(&r) > size) std::abort();
        line = row.line;
        at = csv_position(&r);
        size_t bytes = 0;
        for (const std::string& f : row.fields) bytes += f.size();
        if (bytes > size) std::abort();
        if (row.error.empty() && !round_trip_ok(row)) std::abort();
    }
    return 0;
}
