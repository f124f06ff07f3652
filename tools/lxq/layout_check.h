// layout_check.h: `lxq check`'s look at what a set says about itself: the
// stored set description (definition block 0) and the field description
// (blocks 1 and 2) of a data file, each for itself, against each other and
// against the headers of the set's files. Read from disk (rawfile.h); a
// damaged description is reported, never used to size anything.
#pragma once
#include "tools/lxq/rawfile.h"

#include <string>
#include <vector>

// Appends to *defects, each as one sentence without the "DEFECT" word,
// what is wrong with the descriptions of the data file `path` whose header
// is `h` and whose class-1 definition directory is `dir`:
//   - the field description: its head against its entries, the names
//     against the fields, a fixed field of no bytes, a variable-length field
//     in a fixed-length file or before a fixed field, fixed fields past the
//     record, names given twice; in a set lxq created (its first field the
//     unnamed mark byte) also every field of a type and length lxq writes,
//     named, the fixed fields filling the record exactly, and variable
//     fields exactly in a variable-length file;
//   - the set description against the data file's header (record length,
//     fixed or variable length, a file name) and against the field
//     description (first and last field, variable fields a key names);
//   - every index against its member's header in its index file (how many
//     indexes the file holds, key length, duplicates, key type) and its
//     segments against the key length and the record; in a set lxq created
//     also every segment a whole field, ordered by the mode of its type.
// `index_files` and `first_index` are set_index_files' answer for the
// stored description. A file that cannot be read is left to the caller.
void check_layout(const std::string& path, const file_header& h, const def_directory& dir,
                  const stored_description& desc, const std::vector<std::string>& index_files,
                  const std::vector<int>& first_index, std::vector<std::string>* defects);
