// style_text.h: the document manager: one paragraph's characters with inline
// style codes (DocumentManager) in one movable global block.
// The manager stores codes, keeps them at run boundaries and merges equal
// neighbours; it never interprets them. Every operation keeps the bytes in
// their one canonical form: when L > 0 they begin with a code, every code is
// followed by at least one character, and neighbouring runs carry different
// codes. Positions: characters and bytes are both counted from 1; character
// characters + 1 is the append position. All operations but DM_Init, DM_Free
// and DM_Lock need the manager locked. marker and L are the view's StyleFormat.
// Only editctl calls this.
#pragma once
#include <cstdint>

#include "editctl/lxdsedit.h"

// Clears the header and allocates a zero-filled block of L + 128 bytes.
// Returns EDIT_OK, or EDIT_FAIL when memory runs out (the header then stays
// clear).
int DM_Init(DocumentManager* dm, int16_t L);
// Unlocks and frees the block; the header is cleared.
void DM_Free(DocumentManager* dm);
// Returns EDIT_OK (also when already locked), or EDIT_FAIL when the block
// cannot be locked.
int DM_Lock(DocumentManager* dm);
void DM_Unlock(DocumentManager* dm);
// Makes the capacity at least `bytes`, keeping the lock state. Returns
// EDIT_OK, or EDIT_FAIL when bytes exceed 65,535 or memory runs out (nothing
// changes then).
int DM_Reserve(DocumentManager* dm, uint32_t bytes);

// Locates character i (1..characters + 1): *P = byte position of the code of
// its run, *Q = its own byte position (bytes used + 1 for the append
// position; with L = 0 both are i; in an empty buffer both are 1). Returns
// EDIT_OK, or EDIT_FAIL when i is 0 or beyond characters + 1 or the bytes are
// not well formed.
int DM_Locate(const DocumentManager* dm, uint16_t i, uint8_t marker, int16_t L, uint16_t* P, uint16_t* Q);

// Inserts n bytes of T in front of character i (0 = in front of the last
// character, the terminator), led by the style code S when S is not null.
// With `repeat`, n copies of T[0] are inserted. T may hold complete style
// codes, each followed by a character; when T begins with one, S is not
// written (it would style no character). Plain text in front of a run's first
// character joins the previous run (the first run at character 1); typing
// inside a run with its own code leaves one run. With n = 0 and S given, S
// alone is inserted: inside a run the rest of the run takes style S; at a run
// start the whole run does. Returns EDIT_OK; EDIT_E_POSITION when i is not a
// position or the text would have no style (plain text into an empty buffer);
// EDIT_E_NOMEM when the block cannot grow or the paragraph would exceed
// 65,535 bytes or characters; EDIT_E_BADTEXT when S or T holds a malformed
// code, a code with no character after it, or (repeat) the marker. On failure
// nothing changes. S and T must not point into this manager's own buffer.
int DM_Insert(DocumentManager* dm, uint16_t i, uint8_t marker, int16_t L, const uint8_t* S, const uint8_t* T,
              uint16_t n, int repeat);

// Deletes characters c..d (inclusive) with their codes, keeping a copy of the
// code of d's run in front of that run's remaining characters and merging the
// runs that meet. Deleting every character empties the buffer (codes too).
// Returns EDIT_OK, or EDIT_FAIL when d < c, c is 0 or d exceeds the
// characters (nothing changes).
int DM_Delete(DocumentManager* dm, uint8_t marker, int16_t L, uint16_t c, uint16_t d);

// Called once per code of the styled range with the existing code (in the
// buffer) and the requested one: 0 lets the manager copy the requested code
// over the existing one; non-zero keeps the existing code as the callback
// left it (a code the callback leaves malformed is replaced by the requested
// one). The callback must not change the paragraph otherwise.
typedef int (*DM_MergeProc)(void* context, uint8_t* existing, const uint8_t* requested);
// Styles characters b..c: splits the runs at b and behind c, offers every
// code between to `merge`, then merges equal neighbouring runs. Returns
// EDIT_OK (also with L = 0, where there is nothing to style), or EDIT_FAIL
// for a bad range, a malformed S or no memory for the splits (nothing
// changes then).
int DM_ApplyStyle(DocumentManager* dm, DM_MergeProc merge, void* context, uint16_t b, uint16_t c, const uint8_t* S,
                  uint8_t marker, int16_t L);

// Returns the address of character i's byte and puts in *code the address of
// its run's code (null when L = 0). *count: in, a number of characters (0 =
// to the end of the bytes); out, the bytes from character i through the last
// character of the range, codes inside included. Null when i is 0 or beyond
// the characters, or the range runs past the end.
uint8_t* DM_GetRange(const DocumentManager* dm, uint16_t i, uint8_t marker, int16_t L, uint8_t** code,
                     uint16_t* count);
// Characters in `count` bytes: each marker skips a whole code.
uint16_t DM_CountChars(const uint8_t* bytes, uint16_t count, uint8_t marker, int16_t L);
// *out = the number of the character at byte position c (a code counts as the
// character after it). Returns EDIT_OK, or EDIT_FAIL when c is 0 or beyond
// the bytes used.
int DM_CharIndexAt(const DocumentManager* dm, uint8_t marker, int16_t L, uint16_t c, uint16_t* out);
// Address of the code of the run holding character i (1..characters), or
// null when L = 0 or i is not a character.
uint8_t* DM_StyleAt(const DocumentManager* dm, uint16_t i, uint8_t marker, int16_t L);
// Bytes used; *data = the data pointer (null unless locked).
uint16_t DM_GetBytes(const DocumentManager* dm, uint8_t** data);

// Checks the bytes for the canonical form above and the character count.
// Returns EDIT_OK, or EDIT_FAIL. For tests and debug builds.
int DM_Verify(const DocumentManager* dm, uint8_t marker, int16_t L);
// True when the L bytes at `code` form a well-formed style code.
bool dm_is_code(const uint8_t* code, uint8_t marker, int16_t L);
