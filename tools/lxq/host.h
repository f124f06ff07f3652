// host.h: superfile hosts read from disk without the engine: the host's
// chunks from its first record to its logical end, each member found
// through its header area (name, header, and what its chunks hold), the
// directory's header, and the chunks left by deleted members; and member
// names HOST!MEMBER given on the command line. `stat`, `check` and `dump`
// work on hosts and members this way.
//
// Every position and length read from the host is checked before use;
// the chunk walk stops at the first chunk that does not fit.
#pragma once
#include "tools/lxq/rawfile.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What a member's chunks in the host hold, counted by the chunk walk.
struct member_tally {
    uint64_t chunks = 0;
    uint64_t bytes = 0;        // of every chunk of the member, headers included
    uint64_t records = 0;      // data: records in use (a fixed-length member's without the delete mark)
    uint64_t deleted = 0;      // fixed-length: records with the delete mark
    uint64_t free_chunks = 0;  // variable-length: free chunks of the member
    uint64_t nodes = 0;        // index nodes (an index's, or a variable-length member's free-space index)
    uint64_t resources = 0;
    uint64_t odd = 0;          // chunks that fit none of these for the member's kind
};

struct host_member {
    std::string name;          // without its padding
    uint32_t area = 0;         // position of its header area
    uint32_t area_used = 0;    // data bytes of the header area
    file_header h{};           // its header (at h.header_position)
    member_tally tally;
};

struct host_view {
    file_header h{};           // the host's header
    bool has_directory = false;
    file_header directory{};   // the directory's header, when its area was found
    uint32_t directory_area = 0;
    uint64_t directory_nodes = 0;
    std::vector<host_member> members;  // in the order of their header areas
    member_tally own;          // the host's own chunks: header areas, resources, free space, free-space index
    std::map<uint32_t, member_tally> left;  // chunks of identifiers no member has (deleted members)
    std::string defect;        // "" when the chunks tile the host, else where the walk stopped
};

// Reads the host whose header is h (superfile_kind 1) from f into *v.
void read_host(const raw_file* f, const file_header& h, host_view* v);

// The member of `v` named `name`, or null.
const host_member* find_member(const host_view& v, const std::string& name);

// Words for a member's kind: "fixed-length data, 20-byte records",
// "variable-length data, fixed part 10 bytes", "index, 2 further members".
std::string member_kind_words(const file_header& h);

// True when `arg` has the form of a member name: a '!' after its first
// character. *host and *member get the two parts.
bool split_member_name(const std::string& arg, std::string* host, std::string* member);

// A file named on the command line: a plain file, or a member of a host
// (f is then the host; h is the member's header).
struct named_file {
    raw_file f;
    file_header h{};
    bool is_member = false;
    std::string display;       // the name to show: the path, or HOST!MEMBER
    host_view host;            // when is_member: the host read
    const host_member* member = nullptr;
};
// Opens `arg` as open_named does, and also HOST!MEMBER (HOST an existing
// host; MEMBER as given or with `extension` added). false with the message
// printed.
bool open_named_file(const std::string& arg, const std::string& extension, named_file* out);
