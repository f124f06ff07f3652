// isam_dump.h: QNDIDX, the flat dump of an index's keys, declared in
// lxdsqarn.h. It opens the index (and its superfile host) at file numbers
// it chooses as AVLFILNUM does, so it stands in the ISAM layer, over the
// index layer's index_dump_keys.
//
// Callers: the exported calls.
#pragma once
