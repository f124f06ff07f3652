// isam_info.h: the file information calls GETFIL, GETNAM, PUTFIL,
// AVLFILNUM and SECURITY, declared in lxdsqarn.h.
//
// Callers: the exported calls.
#pragma once
