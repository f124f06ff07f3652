// members.h: additional members of an index file. Member k of the index
// file at file number f uses file number f + k and the 128-byte header slot
// at member 0's header position + 128 x k; the slot holds 0xFF bytes and
// the block stays reserved ('m') until CREMEM (lxdsqarn.h) defines it. All
// members share the file, its node size, its allocation fields and its
// deleted-node list, which live in member 0's header.
//
// Promises: a refused CREMEM changes nothing (the block stays reserved, the
// slot untouched); a defined member is open ('y') with its key buffers and
// no traversal position, and its slot holds its header bytes 12..127 (the
// allocation bytes 0..11 keep their 0xFF fill: a member's own allocation
// fields are never used). Callers: the exported CREMEM; the ISAM layer.
#pragma once
#include "engine/core/state.h"

// CREMEM without the exported shim's argument widths.
int member_define(global_state* gs, int keyno, int key_length, int key_type, int duplicates, int member);
