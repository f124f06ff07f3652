// tree.h: a walk over the nodes of one index member read from disk, level
// by level from the root, each level in right-link order. `dump --nodes`
// prints what it visits and `stat` counts it. Each node is checked before
// its elements are decoded (live, of this member, the right kind for its
// level, elements well formed), so a damaged node ends the walk with a
// message instead of a stop; every level walk is bounded by the file's
// node count.
#pragma once
#include "engine/core/state.h"
#include "tools/lxq/rawfile.h"

#include <functional>
#include <string>
#include <vector>

struct tree_visit {
    int level;              // 0 = root
    bool leaf_level;
    node_buffer* node;      // decoded; elements readable with node_key/node_child/node_record
};

// Walks the member whose header is h (at its position in f). Returns ""
// when the walk completed, else what stopped it. An empty index (root 0)
// visits nothing.
std::string walk_tree(const raw_file* f, const file_header& h, const std::function<void(const tree_visit&)>& visit);

// Positions of the nodes on the host's deleted-node list (h is the host's
// header); *defect is set when the list is damaged.
std::vector<uint32_t> deleted_nodes(const raw_file* f, const file_header& h, std::string* defect);

// Printable form of a key: hex bytes, with the printable text beside it.
std::string key_text(const uint8_t* key, int length);
