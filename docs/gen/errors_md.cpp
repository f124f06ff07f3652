// errors_md: writes docs/reference/errors.md, the table of the record
// manager's error numbers, from the engine's own message table (the texts
// VIEWQUARNERROR shows) and the names of the numbers in lxdsqarn.h, so that
// the page cannot drift from either.
//
//   errors_md HEADER OUT.md          write the page
//   errors_md HEADER --check OUT.md  exit 1 if OUT.md is not what would be written
//
// HEADER is engine/core/lxdsqarn.h; its enum lines "E_NAME = NUMBER," give
// the names. Exit status: 0 done (or the same), 1 different, 2 could not run.
#include "engine/core/errors.h"
#include "engine/core/lxdsqarn.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Names of each number in the header, in the header's order.
bool read_names(const char* path, std::map<int, std::vector<std::string>>* names) {
    std::ifstream in(path);
    if (!in) return false;
    const std::regex line(R"(^\s*(E_[A-Z0-9_]+)\s*=\s*([0-9]+)\s*,)");
    std::string s;
    std::smatch m;
    while (std::getline(in, s))
        if (std::regex_search(s, m, line)) (*names)[std::stoi(m[2].str())].push_back(m[1].str());
    return !names->empty();
}

// A message text for a table cell: without the blanks around it, in a code
// span; '|' would end the cell.
std::string cell_text(const char* text) {
    std::string t = text;
    size_t b = t.find_first_not_of(' ');
    size_t e = t.find_last_not_of(' ');
    t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
    std::string out;
    for (char c : t) {
        if (c == '|') out += '\\';
        out += c;
    }
    return "`" + out + "`";
}

std::string names_cell(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& n : v) out += (out.empty() ? "" : ", ") + ("`" + n + "`");
    return out;
}

std::string page(const std::map<int, std::vector<std::string>>& names) {
    std::ostringstream o;
    o << "# Error numbers and their messages\n\n"
         "<!-- Written by docs/gen/errors_md from the engine's message table and the names in lxdsqarn.h.\n"
         "     Do not edit: `cmake --build build/default --target errors_md` writes it again, and the test\n"
         "     errors_md_current fails while it differs. -->\n\n"
         "Every call of the record manager reports 0 for success or one of these numbers. A low-level call\n"
         "leaves it in `error_code`, an ISAM call in `isam_error` with the file it concerns in `isam_file`\n"
         "(see [instance and errors](instance.md)); `VIEWQUARNERROR` shows the number with its text. The\n"
         "numbers belong to the interface and never change. The vocabulary also names server,\n"
         "communication and SQL conditions that this single-user engine never raises; each call's page\n"
         "lists the numbers that call returns. Texts are shown without the blanks around them, and as they\n"
         "have always read, misspellings included.\n\n"
         "| Number | Name | Message text |\n"
         "|---:|---|---|\n";
    std::map<int, const char*> texts;
    for (size_t i = 0; i < error_message_count; ++i) texts[error_messages[i].id] = error_messages[i].text;
    // Numbers with a text, and the named numbers without one, in order.
    std::map<int, bool> numbers;
    for (const auto& [n, t] : texts) numbers[n] = true;
    for (const auto& [n, v] : names)
        if (n != 0) numbers[n] = true;
    const int sort_first = names.count(E_SORT_FIRST) ? E_SORT_FIRST : -1;
    for (const auto& [n, unused] : numbers) {
        (void)unused;
        auto nm = names.find(n);
        std::vector<std::string> v = nm == names.end() ? std::vector<std::string>{} : nm->second;
        if (n == sort_first) {
            o << "| " << E_SORT_FIRST << "–" << E_SORT_LAST << " | `E_SORT_FIRST` … `E_SORT_LAST` | (no text: the sort "
              << "utility's own codes 101–126, reported as " << E_SORT_BASE << " + code) |\n";
            continue;
        }
        if (n == E_SORT_LAST) continue;
        auto t = texts.find(n);
        o << "| " << n << " | " << names_cell(v) << " | "
          << (t == texts.end() ? std::string("(no text)") : cell_text(t->second)) << " |\n";
    }
    o << "\nThe numbers " << E_NO_CURRENT_BLOCK << "–" << E_BLOCK_EXISTS
      << " come from the registry of named state blocks and have no text; `VIEWQUARNERROR`\n"
         "shows only their number.\n";
    return o.str();
}

}  // namespace

int main(int argc, char** argv) {
    bool check = argc == 4 && std::strcmp(argv[2], "--check") == 0;
    if (!(argc == 3 || check)) {
        std::fprintf(stderr, "usage: errors_md HEADER OUT.md | errors_md HEADER --check OUT.md\n");
        return 2;
    }
    std::map<int, std::vector<std::string>> names;
    if (!read_names(argv[1], &names)) {
        std::fprintf(stderr, "errors_md: no error names in %s\n", argv[1]);
        return 2;
    }
    const std::string text = page(names);
    const char* out = argv[argc - 1];
    if (check) {
        std::ifstream in(out, std::ios::binary);
        std::ostringstream have;
        have << in.rdbuf();
        if (have.str() == text) return 0;
        std::fprintf(stderr,
                     "errors_md: %s differs from the engine's message table; write it again with\n"
                     "  cmake --build build/default --target errors_md\n",
                     out);
        return 1;
    }
    std::ofstream o(out, std::ios::binary);
    o << text;
    return o.good() ? 0 : 2;
}
