// add_index.cpp: lxq add-index: indexes added to an existing set and built
// from its records (PRMIIDX), so that they belong to it from then on.
#include "tools/lxq/commands.h"
#include "tools/lxq/common.h"
#include "tools/lxq/set.h"

#include "engine/core/lxdsqarn.h"

#include <cstdio>

int cmd_add_index(const add_index_options& o) {
    open_set s;
    if (int st = open_set_named(o.set, false, &s)) return st;
    set_layout l = s.layout;
    const size_t before = l.indexes.size();
    std::string why;
    if (o.indexes.empty()) why = "give at least one NAME:FIELD[+FIELD...][:dup][:compress]";
    else add_index_definitions(o.indexes, &l, &why);
    if (!why.empty()) {
        say_error("add-index: " + why);
        return close_changed_set(&s, EXIT_FAILED);
    }
    // The first new index gets a file of its own beside the set's, the
    // others become its members.
    std::string base = s.path;
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".dat") == 0) base.resize(base.size() - 4);
    const std::string file = base + "_" + l.indexes[before].name + ".idx";
    std::string too_long = name_too_long(file);
    if (!too_long.empty()) {
        say_error("add-index: the index file's name is too long: " + too_long);
        return close_changed_set(&s, EXIT_FAILED);
    }
    std::vector<IKEY> keys;
    for (size_t i = before; i < l.indexes.size(); ++i) {
        index_info& x = l.indexes[i];
        keys.push_back(IKEY{int16_t(x.key_length), int16_t(x.compress ? 0x0C : 0), int16_t(x.duplicates ? 1 : 0), 0, 0,
                            int16_t(x.segments.size()), x.segments.data(), const_cast<char*>(x.name.c_str()),
                            i == before ? const_cast<char*>(file.c_str()) : nullptr, nullptr, nullptr});
    }
    IFIL add{nullptr, s.datno, 0, 0, 0, int16_t(keys.size()), 0, FM_EXCLUSIVE, keys.data(), nullptr, nullptr, -1};
    if (PRMIIDX(&add) != 0) {
        say_error("add-index " + s.arg + ": " + engine_error_words(s) + "; the set is as it was");
        return close_changed_set(&s, EXIT_PROBLEM);
    }
    for (size_t i = before; i < l.indexes.size(); ++i)
        std::printf("added index \"%s\" %s\n", l.indexes[i].name.c_str(),
                    i == before ? ("in " + file).c_str() : "(a member of its file)");
    return close_changed_set(&s, EXIT_OK);
}
