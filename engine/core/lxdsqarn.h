// lxdsqarn.h: the exported interface of the record manager LXDSQARN.
// Every call has C linkage and its historical name. 16-bit values are
// int16_t/uint16_t, file positions uint32_t, other 32-bit values int32_t, far
// pointers native pointers. Calls of the other families (files, records,
// keys, ISAM) are added here beside their implementation.
//
// Results: a call that returns a status returns the number it also leaves in
// error_code (low-level calls) or isam_error (ISAM calls); 0 is success.
// Calls that return a pointer or a count return null/0 on failure and leave
// the reason in the error words of the current state block.
//
// The header compiles as C and as C++.
#ifndef LXDSQARN_H
#define LXDSQARN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define LX_NORETURN [[noreturn]]
extern "C" {
#else
#define LX_NORETURN _Noreturn
#endif
// Every call declared here, and only these, is exported by liblxdsqarn.so,
// whose code is otherwise hidden.
#pragma GCC visibility push(default)

// ---- the first 32 bytes of a state block -----------------------------------
// Applications read the error words through the pointer INITQUARNGV and
// GETQUARNGV return; the rest of the block is private to the engine.
//   off size
//    0   8   next_instance: next block of the ring of registered blocks
//    8  12   reserved, zero
//   20   2   selector increment (8 on flat memory)
//   22   2   reserved, zero
//   24   2   error_code      outcome of the last low-level call
//   26   2   system_io_code  the system's error number of the last failed transfer
//   28   2   isam_error      outcome of the last ISAM call
//   30   2   isam_file       file number isam_error refers to
enum {
    QNGV_NEXT_INSTANCE = 0,
    QNGV_AHINCR = 20,
    QNGV_ERROR_CODE = 24,
    QNGV_SYSTEM_IO_CODE = 26,
    QNGV_ISAM_ERROR = 28,
    QNGV_ISAM_FILE = 30,
    QNGV_HEAD_SIZE = 32,
};
typedef struct QNGV_HEAD {
    void* next_instance;
    uint8_t reserved_8[12];
    uint16_t ahincr;
    uint16_t reserved_22;
    int16_t error_code;
    int16_t system_io_code;
    int16_t isam_error;
    int16_t isam_file;
} QNGV_HEAD;

// ---- error numbers -------------------------------------------------------------
// The numbers belong to the interface and never change. Every number listed
// here except the registry's (516-518) and the sort utility's (471-496) has
// a message text that VIEWQUARNERROR shows. Numbers for server,
// communication and SQL conditions are part of the same vocabulary; this
// single-user engine raises only a few of them.
enum {
    E_OK = 0,
    E_KEY_EXISTS = 2,
    E_DELETE_POINTER_MISMATCH = 3,
    E_KEY_NOT_FOUND_FOR_DELETE = 4,
    E_DELETE_NEEDS_VERIFY = 5,
    E_JUMP_TABLE = 6,
    E_TERMINATE_USER = 7,
    E_INIT_NO_SPACE = 10,
    E_INIT_BAD_PARAMETERS = 11,
    E_OPEN_FAILED = 12,
    E_UNKNOWN_FILE_TYPE = 13,
    E_CORRUPT_AT_OPEN = 14,
    E_COMPACTED = 15,
    E_CREATE_INDEX_FAILED = 16,
    E_CREATE_DATA_FAILED = 17,
    E_INDEX_EXISTS = 18,
    E_DATA_EXISTS = 19,
    E_KEY_TOO_LONG_FOR_NODE = 20,
    E_RECORD_TOO_SHORT = 21,
    E_FILE_NUMBER_RANGE = 22,
    E_BAD_MEMBER_INFO = 23,
    E_CLOSE_FAILED = 24,
    E_BAD_DELETED_NODE_LINK = 25,
    E_FILE_NOT_ACTIVE = 26,
    E_POSITION_BEFORE_DATA = 27,
    E_ZERO_POSITION_ADDKEY = 28,
    E_ZERO_POSITION_DATA = 29,
    E_POSITION_PAST_END = 30,
    E_DELETE_FLAG_NOT_SET = 31,
    E_DELETE_TWICE = 32,
    E_NULL_BUFFER = 33,
    E_PREDECESSOR_RETRIES = 34,
    E_SEEK = 35,
    E_READ = 36,
    E_WRITE = 37,
    E_REACQUIRE = 38,
    E_NO_MORE_RECORDS = 39,
    E_NODE_SIZE_TOO_LARGE = 40,
    E_RECORD_UNLOCK = 41,
    E_RECORD_LOCK = 42,
    E_VERSION = 43,
    E_SERIAL_OVERFLOW = 44,
    E_KEY_TOO_LONG = 45,
    E_FILE_NUMBER_IN_USE = 46,
    E_NOT_INITIALIZED = 47,
    E_WRONG_FILE_TYPE = 48,
    E_SAVE = 49,
    E_NODE_LOCK = 50,
    E_NODE_UNLOCK = 51,
    E_BAD_KEY_TYPE = 52,
    E_MODE_CONFLICT = 53,
    E_READ_ONLY = 54,
    E_DELETE_FILE = 55,
    E_DELETE_NEEDS_EXCLUSIVE = 56,
    E_LOCK_NOT_HELD = 57,
    E_LOAD_BAD_KEY_NUMBER = 58,
    E_LOAD_OUT_OF_ORDER = 59,
    E_PERCENT_RANGE = 60,
    E_NULL_FCB = 61,
    E_NEEDS_EXCLUSIVE = 62,
    E_LOG_SERIAL = 63,
    E_LOG_NAME_TOO_LONG = 64,
    E_TRAN_NO_MEMORY = 65,
    E_LOG_NO_CHECKPOINT = 66,
    E_RENAME = 67,
    E_POOL_ALLOC = 68,
    E_NODE_NOT_OF_INDEX = 69,
    E_TRAN_PENDING = 70,
    E_NO_TRAN = 71,
    E_NO_SHADOW_SPACE = 72,
    E_LOGFIL_SHADOW = 73,
    E_RECOVERY_TWO_TRANS = 74,
    E_RECOVERY_BAD_OWNER = 75,
    E_RECOVERY_BAD_TYPE = 76,
    E_RECOVERY_NAME_TOO_LONG = 77,
    E_TRAN_ABANDONED = 78,
    E_LOG_FILE_OP = 79,
    E_NULL_TARGET = 80,
    E_TRAN_ALLOC = 81,
    E_USER_ALLOC = 82,
    E_ISAM_ALLOC = 83,
    E_MAX_USERS = 84,
    E_REDUCE_LOCK = 85,
    E_DEADLOCK = 86,
    E_NOT_QUIET = 87,
    E_LIST_ALLOC = 88,
    E_TRAN_ALLOC_MEMORY = 89,
    E_QUEUE_CREATE = 90,
    E_QUEUE_WRITE = 91,
    E_QUEUE_MEMORY = 92,
    E_QUEUE_READ = 93,
    E_PENDING_ERROR = 94,
    E_TASK_START = 95,
    E_START_FILE_OPEN = 96,
    E_BAD_USER_HANDLE = 97,
    E_BAD_TRAN_MODE = 98,
    E_TRAN_MODE_CONFLICT = 99,
    E_NO_CURRENT_RECORD = 100,
    E_NO_KEY = 101,
    E_PARAM_OPEN = 102,
    E_PARAM_HEADER = 103,
    E_PARAM_TOO_MANY_FILES = 104,
    E_UNDO_FAILED = 105,
    E_PARAM_DATA_RECORD = 106,
    E_PARAM_TOO_MANY_KEYS = 107,
    E_PARAM_MEMBER_KEY_NUMBER = 108,
    E_PARAM_TOO_MANY_SEGMENTS = 109,
    E_PARAM_SEGMENT_RECORD = 110,
    E_PARAM_INDEX_RECORD = 111,
    E_LKISAM_PENDING = 112,
    E_LOCK_TABLE_MEMORY = 113,
    E_NOT_DATA_RECORD = 114,
    E_SEGMENT_LENGTH = 115,
    E_BAD_MODE = 116,
    E_MEMBER_RECORD = 117,
    E_NXTSET_BEFORE_FRSSET = 118,
    E_FRSSET_KEY_TYPE = 119,
    E_REBUILD_RECORD_TOO_LONG = 120,
    E_SORT_AREA = 121,
    E_FIXED_VS_VARIABLE = 122,
    E_BAD_VARIABLE_MARK = 123,
    E_INDEX_COUNT = 124,
    E_ALREADY_INITIALIZED = 125,
    E_DIRECTORY_PATH = 126,
    E_SEND_REQUEST = 127,
    E_RECEIVE_ANSWER = 128,
    E_NOT_INITIALIZED_SERVER = 129,
    E_NULL_FILE_NAME = 130,
    E_NAME_EXCEEDS_MESSAGE = 131,
    E_NO_MESSAGE_BUFFER = 132,
    E_SERVER_NOT_ACTIVE = 133,
    E_SERVER_MESSAGE_ID = 134,
    E_APPLICATION_ID = 135,
    E_APPLICATION_MESSAGE_STATUS = 136,
    E_APPLICATION_MESSAGE_SIZE = 137,
    E_APPLICATION_MESSAGE_REMOVE = 138,
    E_BAD_FILE_NAME = 139,
    E_VARIABLE_RECORD_TOO_LONG = 140,
    E_MESSAGE_SIZE = 141,
    E_MAXLEN_EXCEEDS_SERVER = 142,
    E_NO_COMM_HANDLER = 143,
    E_OUTPUT_QUEUE = 144,
    E_NO_COMM = 145,
    E_FREE_SPACE_UPDATE = 146,
    E_SPACE_NOT_DELETED = 147,
    E_VREC_NO_FIT = 148,
    E_VREC_TOO_SHORT = 149,
    E_SERVER_SHUTTING_DOWN = 150,
    E_SHUTDOWN_PENDING = 151,
    E_LOG_EXTEND = 152,
    E_BUFFER_TOO_SMALL = 153,
    E_VREC_ZERO_LENGTH = 154,
    E_SYSTEM_FAILURE = 155,
    E_VREC_NOT_ACTIVE = 158,
    E_ZERO_POSITION = 159,
    E_INTERFERENCE = 160,
    E_USER_INACTIVE = 161,
    E_SERVER_GONE = 162,
    E_SERVER_LOCK_TABLE = 163,
    E_SERVER_FILE_NUMBER_RANGE = 164,
    E_NO_FCB = 165,
    E_SERVER_NO_FCB = 166,
    E_READ_REQUEST = 167,
    E_SEND_ANSWER = 168,
    E_RECOVERY_CREATE_OPEN = 169,
    E_BAD_FUNCTION = 170,
    E_APPLICATION_MESSAGE_TOO_BIG = 171,
    E_SERVER_MESSAGE_BUFFER = 172,
    E_IDENTIFY_SERVER = 173,
    E_SERVER_MESSAGE_ID_GET = 174,
    E_SERVER_USER_AREA = 175,
    E_SERVER_MESSAGE_STATUS = 176,
    E_SERVER_MESSAGE_SIZE = 177,
    E_UNEXPECTED_FILE_NUMBER = 178,
    E_SERVER_FULL = 179,
    E_PARAM_KEY_NAME = 180,
    E_KEY_NAME_MEMORY = 181,
    E_SORT_KEY_ROOM = 182,
    E_PARAM_FIELD_NAME = 183,
    E_SET_REALLOCATE = 184,
    E_SET_MEMORY = 185,
    E_SET_NUMBER_RANGE = 186,
    E_ZQREAD_NULL_BUFFER = 187,
    E_ZQREAD_NULL_TARGET = 188,
    E_JOIN_SKIP = 189,
    E_JOIN_ERROR = 190,
    E_JOIN_NULL_FILL = 191,
    E_DETAIL_SKIP = 192,
    E_DETAIL_ERROR = 193,
    E_DETAIL_NULL_FILL = 194,
    E_FIELD_NAME_MEMORY = 195,
    E_ZQREAD_RETRY = 196,
    E_IFIL_MEMORY = 197,
    E_BAD_IFIL = 198,
    E_NO_SCHEMA = 199,
    E_SORT_BASE = 370,
    E_RESOURCES_ENABLED = 400,
    E_RESOURCES_NOT_ENABLED = 401,
    E_RESOURCES_NEED_EXCLUSIVE = 402,
    E_EMPTY_RESOURCE_ID = 403,
    E_OUTPUT_BUFFER_SMALL = 404,
    E_RESOURCE_EXISTS = 405,
    E_RESOURCE_MODE = 406,
    E_NOT_RESOURCE = 407,
    E_RESOURCE_NOT_FOUND = 408,
    E_NOT_IN_USE = 409,
    E_USER_NOT_ACTIVE = 410,
    E_NOT_SUPERFILE = 411,
    E_PROMOTE_PENDING = 412,
    E_HOST_NOT_OPEN = 413,
    E_NESTED_SUPERFILE = 414,
    E_SUPERFILE_ADDKEY = 415,
    E_SUPERFILE_DELBLD = 416,
    E_PAGE_SIZE = 417,
    E_MAX_NAME = 418,
    E_HOST_NO_RECOVERY = 419,
    E_KEY_UPDATE_PENDING_TRAN = 420,
    E_FILTER_UNSUPPORTED = 421,
    E_UNSUPPORTED = 422,
    E_INCOMPLETE = 423,
    E_ADD_LIST = 424,
    E_BATCH_IN_PROGRESS = 425,
    E_NO_BATCH = 426,
    E_STATUS_RETURNED = 427,
    E_BATCH_CANCELLED = 428,
    E_BUFSIZ_SMALL = 429,
    E_BAD_REQUEST = 430,
    E_LOCK_DENIED = 431,
    E_DODA_STRING_LENGTH = 432,
    E_SEGMENT_SCHEMA = 433,
    E_DEF_TOO_LONG = 434,
    E_DEF_MEMORY = 435,
    E_BAD_DEF_NUMBER = 436,
    E_DEF_NULL = 437,
    E_DEF_EMPTY = 438,
    E_DEF_CONVERSION = 439,
    E_DUMP_IN_PROGRESS = 440,
    E_DUMP_MEMORY = 441,
    E_DUMP_FILES = 442,
    E_FILE_LENGTH = 443,
    E_DUMP_CREATE = 444,
    E_KEY_DATA_SHORT = 445,
    E_BAD_SEGMENT_MODE = 446,
    E_OWNER_ONLY = 447,
    E_SET_DEF_DENIED = 448,
    E_ADMIN_OPEN = 449,
    E_BAD_USER_ID = 450,
    E_BAD_PASSWORD = 451,
    E_USER_INFO = 452,
    E_NO_SERVER = 453,
    E_NOT_IN_GROUP = 455,
    E_GROUP_DENIED = 456,
    E_FILE_PASSWORD = 457,
    E_WRITE_DENIED = 458,
    E_DELETE_DENIED = 459,
    E_RESOURCE_NOT_ENABLED = 460,
    E_BAD_PERMISSION = 461,
    E_NO_DIRECTORY = 462,
    E_FILE_ID_UNIQUE = 463,
    E_ISAM_NOT_INITIALIZED = 464,
    E_IIDX_COUNT = 465,
    E_IIDX_NOT_ISAM = 466,
    E_IIDX_NULL_NAME = 467,
    E_IIDX_TRAN = 468,
    E_NEGATIVE_IO = 469,
    E_LOG_FILE_ID = 499,
    E_SQL_SERVER_INIT = 500,
    E_SQL_USER_INIT = 501,
    E_SQL_MASTER = 502,
    E_SQL_CONTINUE = 503,
    E_SQL_UNSUPPORTED = 504,
    E_SQL_PROFILE = 505,
    E_SAVE_RESTORE_OPEN = 506,
    E_SAVE_RESTORE_PROCESS = 507,
    E_SAVE_RESTORE_INCONSISTENT = 508,
    E_DUPLICATE_SERVER = 509,
    E_CHECKPOINT_ACTIVE = 510,
    // The sort utility's own codes 101..126 are reported as E_SORT_BASE + code
    // (471..496); they have no message text of their own.
    E_SORT_FIRST = 471,
    E_SORT_LAST = 496,
    // Registry of named state blocks; no message text.
    E_NO_CURRENT_BLOCK = 516,  // there is no current block
    E_BLOCK_NOT_FOUND = 517,   // no registered block has that name
    E_BLOCK_EXISTS = 518,      // a block of that name is registered already
};

// ---- file mode word (filmod) ----------------------------------------------------
enum {
    FM_SHARED = 0x0001,          // read/write, no sharing restriction; not with FM_READ_ONLY
    FM_PERMANENT = 0x0002,       // the handle is never released by the handle limit
    FM_VARIABLE = 0x0004,        // variable-length data file
    FM_READ_ONLY = 0x0008,       // read, others may not write; every write fails (E_READ_ONLY, 54)
    FM_TRAN = 0x0010,            // transaction processing (not provided: E_MODE_CONFLICT 53, E_TRAN_MODE_CONFLICT 99)
    FM_TRAN_PREIMAGE = 0x0020,   // transaction processing; also suppresses the save after growth
    FM_WRITE_THROUGH = 0x0040,   // header, pages and nodes written after every change
    FM_KEPT_0080 = 0x0080,       // kept in the permanent mode, no effect
    FM_FORCE_PERMANENT = 0x0100, // forces FM_PERMANENT at open
    FM_SUPERFILE = 0x0200,       // create a superfile host
    FM_KEPT_0400 = 0x0400,       // kept in the permanent mode, no effect
    FM_NO_RESOURCES = 0x0800,    // do not enable resources at creation
    FM_OPEN_DIRTY = 0x4000,      // open even when the header's update flag is set
    FM_PERMANENT_MASK = 0x06F4,  // bits kept from creation in permanent_mode
    FM_EXCLUSIVE = 0x0000,       // neither FM_SHARED nor FM_READ_ONLY: read/write, deny all
};

// ---- instance, initialisation and shutdown --------------------------------------
// Library load/unload hook: does nothing; returns 1.
int16_t WEP(int16_t code);
// Makes a new, unregistered, zero-filled state block current and returns it;
// null when the system is not in protected mode (after a message box) or
// when memory is short. The caller may free it with _MBFREE after STPUSR.
void* INITQUARNGV(void);
// The current state block, or null.
void* GETQUARNGV(void);
// Makes `block` current and returns it. No check is made.
void* SETQUARNGV(void* block);
// INTREEX(buffers, files, sectors, buffers, 33, 0, 0, 0, 0, 0, 0).
int16_t INTREE(int16_t node_buffers, int16_t files, int16_t sectors);
// Initialises the engine on the current block (registering a default block
// "qnREG_DEF_ID" when none is current): `files` file numbers, `node_buffers`
// index node buffers of `sectors` x 128 bytes, `data_pages` data-cache pages
// (0 = 100). Bit 0 of `options`: ISAM search keys are used as given. The last
// six words are ignored. The node buffers are all the memory index nodes
// take: up to a quarter of them (none when there are fewer than 32) may hold,
// while nodes of compressed indexes are in use, the decoded forms those
// nodes are searched through (8 bytes per element), and go back to holding
// nodes when no form needs them. Returns 0, E_INIT_NO_SPACE (10: not enough memory;
// everything released), E_INIT_BAD_PARAMETERS (11: bad counts; nothing
// allocated), E_USER_ALLOC (82: no memory for the default block),
// E_ALREADY_INITIALIZED (125: already initialised), E_BLOCK_EXISTS (518).
int16_t INTREEX(int16_t node_buffers, int16_t files, int16_t sectors, int16_t data_pages, int16_t options,
                int16_t unused6, int16_t unused7, int16_t unused8, int16_t unused9, int16_t unused10,
                int16_t unused11);
// Closes every file, frees batches, sets, locks, buffers and tables. The
// default block is freed as well (no block is then current); any other block
// stays current. Returns 0, or E_USER_NOT_ACTIVE (410) when the engine is not
// initialised.
int16_t STPUSR(void);
// There is no server: ignores its five words and returns 0.
int16_t STPSRV(int16_t a, int16_t b, int16_t c, int16_t d, int16_t e);

// ---- errors ------------------------------------------------------------------------
// Shows the most relevant error word (error_code, else isam_error, else
// system_io_code) with its message text in a box owned by `window`. Returns
// 0 when all three are 0 (nothing shown), else 1.
int16_t VIEWQUARNERROR(uint16_t window);
// isam_error = error, isam_file = file; returns error.
int16_t _IERR(int16_t error, int16_t file);
// Ends the process as the system's exit does; `code` is not used.
LX_NORETURN void _QNRT_EXIT(int16_t code);
// Formats like wvsprintf (at most 259 characters) and shows the text in a
// box with the system's default caption and an OK button; returns the
// button. A null format shows an empty text.
int16_t _QNRT_PRINTF(const char* format, ...);
// Formats like wvsprintf into `buffer`, which must hold 1024 bytes or the
// whole result; returns the length. A null buffer or format gives 0.
int16_t _QNRT_SPRINTF(char* buffer, const char* format, ...);

// ---- memory ------------------------------------------------------------------------
// count x size zero-filled bytes in a locked moveable global block (count or
// size 0: 1 byte). Null when memory is short.
void* _MBALLC(uint16_t count, uint16_t size);
// count x size zero-filled bytes in a fixed global block; null when memory is
// short or the product passes 2^31.
void* _MBLLLC(uint16_t count, uint32_t size);
// Frees a block from _MBALLC/_MBLLLC; null is ignored (0). Returns 0, or the
// handle when the system does not know the block.
uint16_t _MBFREE(void* block);
uint16_t _MBFREEL(void* block);
// Frees *block (if non-null) and sets it to null; returns 0.
int16_t _MBFREN(void** block);
int16_t _MBFRENL(void** block);

// ---- run time ----------------------------------------------------------------------
// A text stream of the run time (read with the engine's token reader).
typedef struct QNRT_STREAM QNRT_STREAM;
// Opens `name` (at most 254 characters are used) with an fopen-style `mode`
// (at most 7 characters; "r", "w", "a", optionally with "+", "b" or "t").
// Without "b" the stream is text: reading ends at a ^Z byte (0x1A). Null on
// failure, on a null name or mode, or on an unknown mode.
QNRT_STREAM* _QNRT_FOPEN(const char* name, const char* mode);
// Closes a stream from _QNRT_FOPEN and frees it; null is ignored. Returns
// 0, or -1 when the system reported a failure (the stream is freed anyway).
int16_t _QNRT_FCLOSE(QNRT_STREAM* stream);
// Stores the name of a file that does not exist yet in `buffer` (size bytes).
// Returns 0, E_BUFFER_TOO_SMALL (153: buffer too small or null) or
// E_SYSTEM_FAILURE (155: no name to be had).
int16_t TMPNAME(char* buffer, int32_t size);

// ---- files ---------------------------------------------------------------------------
// File numbers, lengths and modes are signed 16-bit values; names are
// NUL-terminated, at most 254 characters are used. Each call returns its
// error code, also left in error_code. A name with '!' after its first
// character names a member of an open superfile host (host!member).
//
// Creates data file `filno`: fixed-length records of `datlen` bytes, or a
// variable-length file (filmod FM_VARIABLE; `datlen` is then the fixed part)
// or a superfile host (FM_SUPERFILE). `xtdsiz` is the growth step in bytes
// (0 = grow only as needed). Returns 0, E_FILE_NUMBER_RANGE (22),
// E_FILE_NUMBER_IN_USE (46), E_DATA_EXISTS (19: the file exists; it is not
// touched), E_CREATE_DATA_FAILED (17: other create failure, system_io_code
// set), E_RECORD_TOO_SHORT (21: fixed record length below 5, or any
// negative one),
// E_KEY_TOO_LONG_FOR_NODE (20: variable-length node area below 48 bytes),
// E_USER_ALLOC (82), the I/O error of writing the new file (which then stays
// open), E_HOST_NOT_OPEN (413), E_NESTED_SUPERFILE (414).
int16_t CREDAT(int16_t filno, const char* filnam, int16_t datlen, int16_t xtdsiz, int16_t filmod);
// As CREDAT; the further arguments carry nothing.
int16_t CREDATX(int16_t filno, const char* filnam, int16_t datlen, int16_t xtdsiz, int16_t filmod,
                int32_t reserved1, int32_t reserved2, int32_t reserved3);
// Creates index file `keyno` with `nomemb` additional members (file numbers
// keyno+1 .. keyno+nomemb, reserved until defined). Returns 0,
// E_BAD_MEMBER_INFO (23: member count outside 0..31), E_FILE_NUMBER_RANGE
// (22), E_FILE_NUMBER_IN_USE (46), E_KEY_TOO_LONG_FOR_NODE (20: fewer than
// three keys fit a node), E_KEY_TOO_LONG (45: key length 256 or more),
// E_BAD_KEY_TYPE (52: key type bits 0x01/0x02), E_MODE_CONFLICT (53:
// transaction filmod), E_INDEX_EXISTS (18: exists), E_CREATE_INDEX_FAILED
// (16: other create failure), E_USER_ALLOC (82), an I/O error,
// E_HOST_NOT_OPEN (413).
int16_t CREIDX(int16_t keyno, const char* filnam, int16_t keylen, int16_t keytyp, int16_t keydup,
               int16_t nomemb, int16_t xtdsiz, int16_t filmod);
int16_t CREIDXX(int16_t keyno, const char* filnam, int16_t keylen, int16_t keytyp, int16_t keydup,
                int16_t nomemb, int16_t xtdsiz, int16_t filmod, int32_t reserved1, int32_t reserved2,
                int32_t reserved3);
// Opens an existing data or index file (an index with members takes filno ..
// filno + member count). Returns 0, E_NULL_FILE_NAME (130: null or empty
// name), E_FILE_NUMBER_RANGE (22), E_FILE_NUMBER_IN_USE (46), E_OPEN_FAILED
// (12: the system refused; system_io_code set), E_READ (36: shorter than its
// header), the header checks' E_UNKNOWN_FILE_TYPE (13), E_NODE_SIZE_TOO_LARGE
// (40), E_WRONG_FILE_TYPE (48), E_PAGE_SIZE (417), E_MAX_NAME (418),
// E_VERSION (43), E_KEY_TOO_LONG (45), E_COMPACTED (15), E_BAD_MEMBER_INFO
// (23), E_MODE_CONFLICT (53), E_BAD_KEY_TYPE (52), E_CORRUPT_AT_OPEN (14: not
// closed cleanly and no FM_OPEN_DIRTY), E_NO_FCB (165), E_USER_ALLOC (82),
// E_HOST_NOT_OPEN (413).
int16_t OPNFIL(int16_t filno, const char* filnam, int16_t filmod);
int16_t OPNFILX(int16_t filno, const char* filnam, int16_t filmod, int32_t reserved);
// Closes a file and its members (`filmod` is not used). Returns 0,
// E_FILE_NUMBER_RANGE (22), E_FILE_NOT_ACTIVE (26), E_BAD_MEMBER_INFO (23: an
// additional member), E_REACQUIRE (38), E_CLOSE_FAILED (24), or the write
// error of flushing the file; after an error the file is still open and may
// be closed again.
int16_t CLSFIL(int16_t filno, int16_t filmod);
// Closes and deletes an exclusively opened file: 0, E_FILE_NUMBER_RANGE (22),
// E_FILE_NOT_ACTIVE (26), E_DELETE_NEEDS_EXCLUSIVE (56: shared, read-only or
// a superfile directory), a close error, E_DELETE_FILE (55: system_io_code
// set).
int16_t DELFIL(int16_t filno);
// Releases the operating-system handle of the least recently acquired file
// that does not hold a permanent handle; the file stays open and takes a
// handle again on its next use. Returns 1 if one was released, else 0.
int16_t _VTCLOSE(void);

// ---- fixed-length records --------------------------------------------------------------
// Position of a free record slot (the newest deleted one, else new space at
// the end of the file); counts the record and hands out the next serial
// number. 0 on failure with error_code: E_READ_ONLY (54),
// E_TRAN_MODE_CONFLICT (99), E_WRONG_FILE_TYPE (48), E_SERIAL_OVERFLOW (44:
// serial number wrapped), E_DELETE_FLAG_NOT_SET (31: a chain head that is not
// a slot, or a chain slot without its delete mark), E_NO_MORE_RECORDS (39),
// an I/O error.
uint32_t NEWREC(int16_t datno);
// Puts the slot at `recbyt` on the delete chain: 0, E_READ_ONLY (54),
// E_TRAN_MODE_CONFLICT (99), E_ZERO_POSITION_DATA (29: position 0 or inside
// the header), E_POSITION_PAST_END (30: past logical end, or not at the start
// of a slot), E_WRONG_FILE_TYPE (48), E_DELETE_TWICE (32: the slot is on
// the delete chain already), E_NOT_DATA_RECORD (114: the first slot of a
// resource, in a file with resources enabled), an I/O error.
int16_t RETREC(int16_t datno, uint32_t recbyt);
// Reads the record at `recbyt`: 0, E_WRONG_FILE_TYPE (48: an index),
// E_ZERO_POSITION_DATA (29: position 0 or inside the header),
// E_POSITION_PAST_END (30: past logical end, or in a fixed-length file outside
// a superfile not at the start of a slot), E_NULL_BUFFER (33: null buffer),
// E_READ (36),
// other I/O errors.
int16_t REDREC(int16_t datno, uint32_t recbyt, void* recptr);
// Writes the record at `recbyt`: 0, E_WRONG_FILE_TYPE (48: an index),
// E_READ_ONLY (54), E_TRAN_MODE_CONFLICT (99), E_ZERO_POSITION_DATA (29:
// position 0 or inside the header), E_POSITION_PAST_END (30: past logical end,
// or not at the start of a slot), E_NULL_BUFFER (33), an I/O error.
int16_t WRTREC(int16_t datno, uint32_t recbyt, const void* recptr);
// Live records of a fixed-length data file; 0 with E_WRONG_FILE_TYPE (48) for
// other files.
uint32_t DATENT(int16_t datno);
// The last serial number handed out; 0 when the lookup fails.
uint32_t SERIALNUM(int16_t datno);
// There are no record locks: always 0, error_code 0.
int16_t LOKREC(int16_t datno, int16_t lokmod, uint32_t recbyt);

// ---- keys ---------------------------------------------------------------------------
// Index calls take the index file number `keyno`. Keys are key_length bytes;
// in an index with duplicates the last 4 bytes are the record position, high
// byte first, and every comparison covers them. Output buffers must hold
// key_length bytes. Searches return the record position stored with the key
// found, or 0: nothing found (error_code 0) or an error (error_code set:
// E_FILE_NUMBER_RANGE (22), E_FILE_NOT_ACTIVE (26), E_NOT_INITIALIZED (47)
// from the lookup, E_WRONG_FILE_TYPE (48) for a fixed-length data file,
// E_NULL_TARGET (80) for a null key pointer, node and I/O errors). A
// variable-length data file's number searches its free-space index. Each
// index keeps a traversal position for NXTKEY/PRVKEY that survives changes
// to the tree.
//
// The key equal to `target`; the position moves to where it is or would be.
uint32_t EQLKEY(int16_t keyno, const void* target);
// The first key >= / > target, the last key < / <= target; the key found is
// copied to `idxval` and becomes the traversal position.
uint32_t GTEKEY(int16_t keyno, const void* target, void* idxval);
uint32_t GTKEY(int16_t keyno, const void* target, void* idxval);
uint32_t LTKEY(int16_t keyno, const void* target, void* idxval);
uint32_t LTEKEY(int16_t keyno, const void* target, void* idxval);
// The first / last key of the index (none: the position is cleared).
uint32_t FRSKEY(int16_t keyno, void* idxval);
uint32_t LSTKEY(int16_t keyno, void* idxval);
// The key after / before the traversal position; past the end the position
// stays on the last (first) key. 0 without error when there is none;
// E_PREDECESSOR_RETRIES (34) when a left neighbour does not link back.
uint32_t NXTKEY(int16_t keyno, void* idxval);
uint32_t PRVKEY(int16_t keyno, void* idxval);
// Copies the key of the traversal position (zeros without one) into `buffer`
// and returns it; null with E_WRONG_FILE_TYPE (48) when keyno is not an
// index.
void* GETCURKL(int16_t keyno, void* buffer);
// Writes every key of index member `member` of the file named at offset 20 of
// `block` to a new file named at offset 275: per key its bytes without the
// record-position suffix, then the record position (4 bytes, little-endian).
// Opens the index (and a superfile host first) at free file numbers and
// closes them again. Returns the number of keys, or 0: E_DATA_EXISTS (19: the
// output exists), E_CREATE_DATA_FAILED (17), E_WRONG_FILE_TYPE (48: not an
// index), E_BAD_MEMBER_INFO (23: bad member), E_NULL_TARGET (80), open, read
// and write errors.
int32_t QNDIDX(int16_t member, const void* block);
// Adds `target` with record position `recbyt` (not 0). `typadd`: 0x40
// replaces the position of an existing key (unique indexes), 0x20 skips the
// write check and the first-change marker, 0x10 is required for a superfile
// directory; the rest is the split rule (0 middle, 1 ascending keys, other
// descending keys). Returns 0, E_WRONG_FILE_TYPE (48: not an index; a
// variable-length data file's free-space index is its own to change),
// E_KEY_EXISTS (2: the key exists),
// E_ZERO_POSITION_ADDKEY (28: recbyt 0), E_SUPERFILE_ADDKEY (415),
// E_READ_ONLY (54), E_TRAN_MODE_CONFLICT (99), E_BAD_DELETED_NODE_LINK (25:
// damaged deleted-node list), E_NO_MORE_RECORDS (39), node and I/O errors.
int16_t ADDKEY(int16_t keyno, const void* target, uint32_t recbyt, int16_t typadd);
// Removes `target` if it is stored with `recbyt`: 0, E_WRONG_FILE_TYPE (48:
// not an index), E_KEY_NOT_FOUND_FOR_DELETE (4: not found),
// E_DELETE_POINTER_MISMATCH (3:
// other record position), E_READ_ONLY (54), E_TRAN_MODE_CONFLICT (99), node
// and I/O errors.
int16_t DELCHK(int16_t keyno, const void* target, uint32_t recbyt);
// Removes `target` (indexes without duplicates) and returns the record
// position it carried, or 0: E_WRONG_FILE_TYPE (48: not an index),
// E_DELETE_NEEDS_VERIFY (5: duplicates),
// E_SUPERFILE_DELBLD (416: superfile directory), E_KEY_NOT_FOUND_FOR_DELETE
// (4: not found), other errors as DELCHK.
uint32_t DELBLD(int16_t keyno, const void* target);
// Bulk loading from keys in strictly ascending order, filling every node:
// mode 0 starts a load with its first key (into an empty index, or behind
// the keys of one that holds smaller keys), 1 adds a key, 2 finishes the
// load (`target` is not read); a close of the index finishes it too. One
// load at a time; while it is active ADDKEY, DELCHK and DELBLD on the index
// give E_LOAD_BAD_KEY_NUMBER. Returns 0, E_NEEDS_EXCLUSIVE (62: shared or
// read-only), E_WRONG_FILE_TYPE (48: not an index), E_LOAD_BAD_KEY_NUMBER
// (58: mode 0 during a load, mode 1 or 2 without one or for another index,
// mode 1 after a finish failed), E_LOAD_OUT_OF_ORDER (59: the key is not
// greater than the last one; it is skipped and the load goes on),
// E_BAD_DELETED_NODE_LINK (25: mode 0 found the index's links damaged),
// E_BAD_MODE (116), E_NULL_TARGET (80), node and I/O errors (the load stays
// active).
int16_t LOADKEY(int16_t keyno, const void* target, uint32_t recbyt, int16_t mode);
// The header's entry count: the keys of an index, the free chunks of a
// variable-length file's space index; 0 with E_WRONG_FILE_TYPE (48) for a
// fixed-length data file.
uint32_t IDXENT(int16_t keyno);
// The key about `percent` (0..100) of the way through the index, found down
// one path by sharing the percentage among each node's elements; the key
// goes to `idxval`, the traversal position does not change. Returns its
// record position, or 0: an empty index, E_PERCENT_RANGE (60),
// E_NULL_TARGET (80), node and I/O errors.
uint32_t FRCKEY(int16_t keyno, void* idxval, int16_t percent);
// An estimate of the number of keys between key1 and key2 (either order)
// from at most ten FRCKEY probes; never negative, at most 2^31 - 1. 0 on
// failure (the errors of IDXENT and FRCKEY).
int32_t ESTKEY(int16_t keyno, const void* key1, const void* key2);
// Defines additional member `membno` (1 .. member count) of index file
// `keyno` with its key length, key type and duplicate flag. Returns 0,
// E_WRONG_FILE_TYPE (48: not an index), E_BAD_MEMBER_INFO (23: bad member
// number), E_FILE_NUMBER_IN_USE (46: member not reserved), E_USER_ALLOC (82),
// E_KEY_TOO_LONG_FOR_NODE (20), E_KEY_TOO_LONG (45: key length outside
// 1..255, or below 4 with duplicates), E_BAD_KEY_TYPE (52), E_MODE_CONFLICT
// (53), E_READ_ONLY (54), the header's write error.
int16_t CREMEM(int16_t keyno, int16_t keylen, int16_t keytyp, int16_t keydup, int16_t membno);

// ---- variable-length records ----------------------------------------------------------
// Records of a variable-length data file are chunks of file space behind a
// 10-byte header (18 in a superfile); free chunks are reused best fit.
//
// Position of a chunk that holds `varlen` data bytes (a free chunk reused,
// else new space at the end of the file); counts a serial number. 0 on
// failure with error_code: E_READ_ONLY (54), E_TRAN_MODE_CONFLICT (99),
// E_WRONG_FILE_TYPE (48: not a variable-length file),
// E_VARIABLE_RECORD_TOO_LONG (140: length overflows), E_FREE_SPACE_UPDATE
// (146: free-space index), E_SPACE_NOT_DELETED (147: free chunk damaged),
// E_SERIAL_OVERFLOW (44), E_NO_MORE_RECORDS (39), I/O errors.
uint32_t NEWVREC(int16_t datno, uint32_t varlen);
// Returns the chunk at `recbyt` to free space (merged with a free chunk that
// follows): 0, E_READ_ONLY (54), E_TRAN_MODE_CONFLICT (99), E_WRONG_FILE_TYPE
// (48), E_ZERO_POSITION_DATA (29: position 0 or inside the header),
// E_POSITION_PAST_END (30),
// E_BAD_VARIABLE_MARK (123: bad header), E_DELETE_TWICE (32: free already),
// E_VREC_NOT_ACTIVE (158: not a record), E_FREE_SPACE_UPDATE (146), I/O
// errors.
int16_t RETVREC(int16_t datno, uint32_t recbyt);
// Writes `varlen` bytes as the record at `recbyt`; a large unused tail
// becomes free space. 0, E_WRONG_FILE_TYPE (48: not a variable-length
// file), E_READ_ONLY (54), E_TRAN_MODE_CONFLICT (99), E_ZERO_POSITION (159:
// recbyt 0), E_ZERO_POSITION_DATA (29: inside the header), E_NULL_BUFFER
// (33), E_POSITION_PAST_END
// (30), E_BAD_VARIABLE_MARK (123), E_VREC_NOT_ACTIVE (158: not an allocated
// record), E_VREC_NO_FIT (148: does not fit), I/O errors.
int16_t WRTVREC(int16_t datno, uint32_t recbyt, const void* recptr, uint32_t varlen);
// Reads the record at `recbyt` into `recptr` (`bufsiz` bytes): 0,
// E_WRONG_FILE_TYPE (48: not a variable-length file), E_ZERO_POSITION_DATA
// (29: position 0 or inside the header), E_NULL_BUFFER (33),
// E_POSITION_PAST_END (30),
// E_BAD_VARIABLE_MARK (123), E_BUFFER_TOO_SMALL (153: buffer too small;
// nothing read), E_VREC_ZERO_LENGTH (154: empty record), E_VREC_NOT_ACTIVE
// (158: not active), I/O errors.
int16_t RDVREC(int16_t datno, uint32_t recbyt, void* recptr, uint32_t bufsiz);
// Data length of the record at `recbyt`; 0 on failure (E_WRONG_FILE_TYPE
// (48), E_ZERO_POSITION_DATA (29: position 0 or inside the header),
// E_POSITION_PAST_END (30),
// E_BAD_VARIABLE_MARK (123), E_VREC_NOT_ACTIVE (158)).
uint32_t GTVLEN(int16_t datno, uint32_t recbyt);
// Ignores its arguments, clears error_code, returns 0.
uint32_t TSTVREC(int16_t datno, uint32_t recbyt);

// ---- resources ----------------------------------------------------------------------------
// Named, numbered blocks of bytes inside a data or index file. The data of
// a resource begin with its id: type (4 bytes, unsigned; 0 is the
// engine's), number (4), name (NUL-terminated, at most 63 characters).
//
// Enables resources on a file opened exclusively (done at creation unless
// filmod 0x0800): 0, E_RESOURCES_ENABLED (400: enabled already),
// E_RESOURCES_NEED_EXCLUSIVE (402: shared or read-only), E_READ_ONLY (54),
// E_TRAN_MODE_CONFLICT (99).
int16_t ENARES(int16_t filno);
// Adds a resource of `varlen` bytes. A number of 0xFFFFFFFF becomes the next
// free number of that type (0 for the first) and is written back into the
// caller's data. 0, E_NULL_BUFFER (33), E_RESOURCES_NOT_ENABLED (401),
// E_EMPTY_RESOURCE_ID (403: id (0, 0) or fewer than 8 bytes),
// E_RESOURCE_EXISTS (405: id present), E_NOT_RESOURCE (407: damaged ring),
// E_READ_ONLY (54), E_TRAN_MODE_CONFLICT (99), I/O errors.
int16_t ADDRES(int16_t filno, void* resptr, uint32_t varlen);
// Replaces the resource with the same type and number: 0, E_NULL_BUFFER (33),
// E_RESOURCES_NOT_ENABLED (401), E_EMPTY_RESOURCE_ID (403), E_NOT_RESOURCE
// (407), E_RESOURCE_NOT_FOUND (408: not found), E_READ_ONLY (54),
// E_TRAN_MODE_CONFLICT (99), I/O errors.
int16_t UPDRES(int16_t filno, const void* resptr, uint32_t varlen);
// Deletes the resource with the type and number at `resid`: 0, E_NULL_BUFFER
// (33), E_RESOURCES_NOT_ENABLED (401), E_EMPTY_RESOURCE_ID (403),
// E_NOT_RESOURCE (407), E_RESOURCE_NOT_FOUND (408), E_READ_ONLY (54),
// E_TRAN_MODE_CONFLICT (99), I/O errors.
int16_t DELRES(int16_t filno, const void* resid);
// Finds a resource and copies its data (id first) into `resptr`; returns its
// position, 0 on failure. Modes: 2 by type and number, 4 first of a type, 8
// first whose type is not 0, 16 by name (`resid` is the name), 32 the record
// at the position in resid's first 4 bytes, 128 the first after a type and
// number; +0x40 copies type, number and length (12 bytes) instead; bits
// 0x0001 and 0x0100 are ignored. error_code: E_OUTPUT_BUFFER_SMALL (404:
// buffer too small: as much as fits was copied and the position is returned),
// E_NULL_BUFFER (33), E_RESOURCES_NOT_ENABLED (401), E_EMPTY_RESOURCE_ID
// (403), E_RESOURCE_MODE (406: bad mode), E_NOT_RESOURCE (407),
// E_RESOURCE_NOT_FOUND (408).
uint32_t GETRES(int16_t filno, const void* resid, void* resptr, uint32_t bufsiz, int16_t resmode);

// ---- alternate collating sequence ----------------------------------------------------------
// Stores the 512-byte table (256 16-bit entries; entry b's low byte replaces
// byte b in key segments that ask for it) with index `keyno`, or an empty one
// for a null table, and keeps a copy with the open index. Returns 0,
// E_WRONG_FILE_TYPE (48: not an index), E_RESOURCES_NOT_ENABLED (401),
// E_DEF_MEMORY (435), E_READ_ONLY (54), E_TRAN_MODE_CONFLICT (99), I/O
// errors.
int16_t SETALTSEQ(int16_t keyno, const void* table);
// Reads the index's table (512 bytes) into `buffer`: 0, E_WRONG_FILE_TYPE
// (48), E_DEF_NULL (437: null buffer), E_RESOURCES_NOT_ENABLED (401),
// E_RESOURCE_NOT_FOUND (408), E_DEF_EMPTY (438: none stored), E_DEF_TOO_LONG
// (434), I/O errors.
int16_t GETALTSEQ(int16_t keyno, void* buffer);

// ---- ISAM definitions ------------------------------------------------------------------
// The records a caller describes an ISAM file set with. Fields are in their
// documented order; pointers are native. The copy stored inside a data file
// has its own 16-bit byte layout (engine/isam/isam_stored.h).
typedef struct KSEG {
    int16_t offset;   // byte offset in the record, or a field ordinal / number (modes 4, 5, 12-15)
    int16_t length;   // bytes the segment contributes to the key
    int16_t mode;     // segment mode and flags
} KSEG;
typedef struct IKEY {
    int16_t key_length;     // with the 4-byte position suffix when duplicates are allowed
    int16_t key_type;       // key type and compression bits
    int16_t duplicates;     // 1 = duplicate values allowed
    int16_t null_key;       // 1 = a key made only of empty_char bytes is not stored
    int16_t empty_char;     // low byte used
    int16_t segment_count;  // 1..12
    KSEG* segments;         // required
    char* index_name;       // symbolic name, or null
    char* index_file;       // non-null starts a new index file; null = next member of the current one
    uint16_t* alt_sequence; // 256-entry alternate collating table, or null
    uint8_t* pad_bytes;     // pad byte and field delimiter for SETVARBYTS, or null
} IKEY;
typedef struct IFIL {
    char* file_name;        // without extension; required
    int16_t data_file_no;   // -1 = the engine chooses
    int16_t record_length;  // fixed part for a variable-length file
    int16_t data_extent;
    int16_t data_mode;      // filmod of the data file
    int16_t index_count;    // 0..32
    int16_t index_extent;
    int16_t index_mode;
    IKEY* indexes;
    char* first_field;      // or null
    char* last_field;       // or null
    int16_t open_file_no;   // out: the data file number used, -1 while not open
} IFIL;

// Data-mode bits this layer tests besides those of the files.
enum {
    IFIL_DATA_OPEN = 0x2000,      // OPNIFIL: the data file is open already under open_file_no
};

// Each returns isam_error (0 = success), also left with isam_file.
int16_t CREIFIL(IFIL* ifil);
int16_t CREIFILX(IFIL* ifil, const char* data_ext, const char* index_ext, int32_t permission_mask,
                 const char* group_id, const char* file_password);
int16_t OPNIFIL(IFIL* ifil);
int16_t OPNIFILX(IFIL* ifil, const char* data_ext, const char* index_ext, const char* file_password);
// Opens the set from the description stored in data file `name` (with its
// extension). Returns the data file number, or -1 with isam_error set.
int16_t OPNRFIL(int16_t datno, const char* name, int16_t mode);
int16_t OPNRFILX(int16_t datno, const char* name, int16_t mode, const char* file_password);
int16_t CLIFIL(IFIL* ifil);
int16_t DELIFIL(IFIL* ifil);
int16_t CLRFIL(int16_t datno);
int16_t DELRFIL(int16_t datno);
// Size of the description in its native form (IFIL, IKEY and KSEG records
// followed by the strings and tables they point to, pointers fixed up into
// the buffer); the buffer is filled only when it is at least that long. 0
// on failure.
int32_t GETIFIL(int16_t datno, int32_t buffer_length, void* buffer);
int16_t INTISAM(int16_t buffers, int16_t files, int16_t sectors);
int16_t INTISAMX(int16_t buffers, int16_t files, int16_t sectors, int16_t data_buffers, int16_t init_options,
                 void* p1, void* p2, void* p3);
int16_t CLISAM(void);
// ---- rebuild -----------------------------------------------------------------------
// Repairs the closed set `ifil` describes: the data file's header, delete
// chain (free space and its index in a variable-length file), live count
// and resource ring from a scan of its records, every
// index file deleted, created and loaded again from the records. Returns
// isam_error (also in error_code), with isam_file: 0, E_KEY_EXISTS (2: keys
// refused as duplicates), E_BAD_IFIL (198: a plausible header record length
// other than the description's), E_RECORD_TOO_SHORT (21), E_PARAM_TOO_MANY_KEYS
// (107), E_INDEX_COUNT (124: a kept index file with another member count),
// E_VERSION (43), E_WRONG_FILE_TYPE (48), E_FIXED_VS_VARIABLE (122),
// E_OPEN_FAILED (12), E_FILE_NUMBER_IN_USE (46), E_NODE_SIZE_TOO_LARGE (40:
// a variable-length data file's node size that cannot be its own), the
// sort's 471-496, or the error of a file,
// record or key call underneath. The set is closed afterwards; with
// open_file_no -99 the description is stored in the data file again.
int16_t RBLIFIL(IFIL* ifil);
int16_t RBLIFILX(IFIL* ifil, const char* data_ext, const char* index_ext, int32_t permission_mask,
                 const char* group_id, const char* file_password);
// Repairs the closed superfile host `host_name` (at most 254 bytes of it are
// used): its header, every chunk, each member's record chain, counts and
// free space, the directory made again from the members' header areas, and
// the resource rings. Index members are left empty (rebuild each set with
// RBLIFIL afterwards). `file_password` is not used. Returns error_code (also
// in isam_error): 0, E_NULL_FILE_NAME (130), E_OPEN_FAILED (12),
// E_FILE_NUMBER_IN_USE (46: the host is open), E_VERSION (43),
// E_WRONG_FILE_TYPE (48: not a host), E_NODE_SIZE_TOO_LARGE (40),
// E_PAGE_SIZE (417), E_MAX_NAME (418), E_KEY_EXISTS (2: two members of one
// name), E_NO_DIRECTORY (462), E_REBUILD_RECORD_TOO_LONG (120: no memory),
// 485 (too few free file numbers), or the error of a file, record or key call
// underneath. Every refusal but the last kind comes before anything is
// written.
int16_t QNSBLDX(const char* host_name, const char* file_password);
// Adds the indexes `ifil->indexes` describes (index_count of them) to the
// open set whose data file is ifil->data_file_no and loads them from its
// records; the first names its own file (used as given), later unnamed ones
// become its members. ifil->open_file_no: in, the key number wanted for the
// first (-1: any); out, the one used (-1 after a failure). PRMIIDX also
// records them in the stored description; TMPIIDX and TMPIIDXX (whose last
// three arguments are not used) keep them only until the set is closed.
// Returns isam_error: 0, E_IIDX_COUNT (465), E_IIDX_NOT_ISAM (466),
// E_IIDX_NULL_NAME (467), E_PARAM_TOO_MANY_KEYS (107), E_IFIL_MEMORY (197),
// E_KEY_EXISTS (2: equal keys in an index without duplicates),
// E_UNSUPPORTED (422: a variable-length data file), or the error of a file,
// key or sort call underneath. After a failure the set is as it was.
int16_t PRMIIDX(IFIL* ifil);
int16_t TMPIIDX(IFIL* ifil);
int16_t TMPIIDXX(IFIL* ifil, int32_t permission_mask, const char* group_id, const char* file_password);

// ---- parameter files -------------------------------------------------------------------
// Start the engine with the sizes the text file `file_name` gives and create
// (CREISAM) or open (OPNISAM) every file it lists, at its file numbers. Each
// returns isam_error (0 = success), with isam_file: E_PARAM_OPEN (102),
// E_PARAM_HEADER (103), E_PARAM_TOO_MANY_FILES (104), E_SORT_KEY_ROOM (182),
// E_ALREADY_INITIALIZED (125), E_PARAM_DATA_RECORD (106),
// E_PARAM_TOO_MANY_KEYS (107), E_PARAM_MEMBER_KEY_NUMBER (108),
// E_PARAM_TOO_MANY_SEGMENTS (109: a segment count outside 1..12),
// E_PARAM_SEGMENT_RECORD (110), E_PARAM_INDEX_RECORD (111),
// E_SEGMENT_LENGTH (115), E_MEMBER_RECORD (117), E_PARAM_KEY_NAME (180),
// E_KEY_NAME_MEMORY (181), E_PARAM_FIELD_NAME (183), E_FIELD_NAME_MEMORY
// (195), E_FILE_NUMBER_RANGE (22), E_FILE_NUMBER_IN_USE (46), or an error of
// CREDAT, CREIDX, CREMEM, OPNFIL on the file concerned. After a failure
// past the engine's start, the files the call created are deleted (opened:
// closed) and the engine is not initialised; the state block stays current.
// CREISAM and OPNISAM pass init_options 33; the further arguments are not used.
int16_t CREISAM(const char* file_name);
int16_t CREISAMX(const char* file_name, int16_t init_options, void* p1, void* p2, void* p3, void* p4, void* p5,
                 void* p6);
int16_t OPNISAM(const char* file_name);
int16_t OPNISAMX(const char* file_name, int16_t init_options, void* p1, void* p2, void* p3, void* p4);

// ---- transactions and ISAM locks ----------------------------------------------------------
// Bookkeeping only: nothing is logged or undone, and a lock never blocks or
// refuses a read or a write. LKISAM sets the ISAM lock mode (0 off and
// release, 1 release and stay on, 2 3 4 11 12 13 on, 5 suspend, 6 7 8 14
// resume as 2 4 3 11); isam_error: 0, E_ISAM_NOT_INITIALIZED (464: not
// started through INTISAM or a parameter file), E_LKISAM_PENDING (112:
// enabling while ISAM locks are held).
int16_t LKISAM(int16_t mode);
// 1, or 0 with error_code E_TRAN_PENDING (70) or LKISAM's error (the low
// four bits of `mode` go to LKISAM, 5 as 11).
int32_t TRANBEG(int16_t mode);
// Ends the transaction; mode 0 releases the ISAM locks. 0, E_NO_TRAN (71), or
// LKISAM's error.
int16_t TRANEND(int16_t mode);
// Ends the transaction and releases the ISAM locks: 0, E_NO_TRAN (71).
int16_t TRANABT(void);
// The new save point's number, or 0 with error_code E_NO_TRAN (71: no
// transaction, or 32,767 save points already).
int16_t TRANSAV(void);
// Back to save point `savepoint` (negative: counted back from the last, -1
// the last). error_code: 0 or E_NO_TRAN (71).
int16_t TRANRST(int16_t savepoint);
int16_t TRANCLR(void);

// ---- field descriptions -----------------------------------------------------------------
typedef struct DODA {
    char* name;          // field name, or null
    uint32_t position;   // filled by GETDODA mode 4
    int16_t type;        // field type (low byte)
    int16_t length;      // 0 = the type's default
    int16_t last_mark;   // -1 in the record after the last field (GETDODA mode 4)
    uint8_t unused[14];
} DODA;
int16_t PUTDODA(int16_t datno, const DODA* doda, int16_t field_count);
// Size needed (mode 4: native DODA records) or copied; 0 on failure.
int32_t GETDODA(int16_t datno, int32_t buffer_length, void* buffer, int16_t mode);

// ---- key assembly --------------------------------------------------------------------------
// Builds the key of index `keyno` from `record` (record_length valid bytes;
// the record's last byte is changed and restored while fields are scanned).
// Returns the key length without the position suffix, or 0 (a null key
// with isam_error 0, or a failure with isam_error set).
int16_t FRMKEY(int16_t keyno, void* record, uint8_t* key, uint32_t position, int32_t record_length);
// Transforms a target in record form into key form in place (duplicate
// indexes: four zero bytes appended). The target, or null.
void* TFRMKEY(int16_t keyno, void* target);
// Transforms one segment in place. 0, or E_NO_SCHEMA (199), E_SEGMENT_SCHEMA
// (433) or E_BAD_SEGMENT_MODE (446), left in error_code.
int16_t QNTSEG(int16_t offset, int16_t mode, int16_t length, uint8_t* segment, const uint8_t* alt_table,
               const uint8_t* field_block);
// Bytes up to and including the first `delimiter` within `max_length`; 0 if none.
int32_t QNCDELM(const void* pointer, int16_t delimiter, int32_t max_length);
// Digit `index` of a packed digit array: low nibble of byte index/2 for even index.
int16_t _ND_DIG(const uint8_t* pointer, int16_t index);
// bytes: pad byte, field delimiter. Returns error_code.
int16_t SETVARBYTS(int16_t file_no, const uint8_t* bytes);
int32_t _QNLFSEGGET(int16_t keyno, int16_t segno);
int16_t _QNLFSEGPUT(int16_t keyno, int16_t segno, int16_t a, int16_t b, int16_t c);

// ---- ISAM records --------------------------------------------------------------------------
// Each returns isam_error unless said otherwise.
int16_t ADDREC(int16_t datno, void* record);
int16_t RWTREC(int16_t datno, void* record);
int16_t DELREC(int16_t datno);
int16_t EQLREC(int16_t keyno, void* target, void* record);
int16_t GTEREC(int16_t keyno, void* target, void* record);
int16_t GTREC(int16_t keyno, void* target, void* record);
int16_t LTEREC(int16_t keyno, void* target, void* record);
int16_t LTREC(int16_t keyno, void* target, void* record);
int16_t FRSREC(int16_t filno, void* record);
int16_t LSTREC(int16_t filno, void* record);
int16_t NXTREC(int16_t filno, void* record);
int16_t PRVREC(int16_t filno, void* record);
int16_t RRDREC(int16_t datno, void* record);
int16_t RESET_CUR(int16_t keyno, uint32_t position, void* record);
int16_t SETCURI(int16_t datno, uint32_t position, void* record, int32_t record_length);
int32_t UPDCURI(int16_t datno, int16_t mode);
int16_t SETFNDVAL(const void* value, int32_t length);
uint32_t GETCURP(int16_t datno);
void* GETCURK(int16_t keyno, void* buffer, int32_t* length_out);
// Variable-length records through the ISAM layer.
int16_t ADDVREC(int16_t datno, void* record, uint32_t varlen);
int16_t DELVREC(int16_t datno);
int16_t RWTVREC(int16_t datno, void* record, uint32_t varlen);
int16_t REDVREC(int16_t datno, void* record, uint32_t bufsiz);
uint32_t GETVLEN(int16_t datno);

// ---- sets ------------------------------------------------------------------------------
// Each returns isam_error. A prefix length above the index's key length is
// cut to it; a negative one gives E_BAD_MODE (116).
// Allocates `count` saved-set slots: 0, E_SET_REALLOCATE (184: allocated
// already), E_SET_MEMORY (185: no memory, or a negative count).
int16_t ALCSET(int16_t count);
// Saves the active set into its slot and loads slot `set_no`: 0 or
// E_SET_NUMBER_RANGE (186).
int16_t CHGSET(int16_t set_no);
// Frees the slots; no set is positioned. Returns 0.
int16_t FRESET(void);
// The set of index `keyno` whose keys begin with the first `prefix_length`
// bytes of `target` (in record form, transformed in place unless option bit
// 0 is set): its first (FRSSET) or last (LSTSET) record is read into
// `record` and made current. E_NO_KEY (101) when no key has the prefix.
int16_t FRSSET(int16_t keyno, void* target, void* record, int16_t prefix_length);
int16_t LSTSET(int16_t keyno, void* target, void* record, int16_t prefix_length);
// The set around the current record: the keys sharing the first
// `prefix_length` bytes of its key in `keyno`. E_NO_CURRENT_RECORD (100).
int16_t MIDSET(int16_t keyno, void* record, int16_t prefix_length);
// The next (previous) record of the active set; E_NO_KEY (101) at its edge,
// E_NXTSET_BEFORE_FRSSET (118) when the set is not positioned in `keyno`.
int16_t NXTSET(int16_t keyno, void* record);
int16_t PRVSET(int16_t keyno, void* record);

// ---- batches ---------------------------------------------------------------------------
// BATSET's mode word: an operation, a return kind, a selection and flags.
enum {
    BAT_OPERATION_MASK = 0x0007,
    BAT_CANCEL = 1,              // cancel the active batch
    BAT_NEXT = 2,                // more results of the active batch
    BAT_RETRIEVE = 3,            // start a batch
    BAT_DELETE = 4,              // start a batch that deletes, or delete the active retrieval batch's records
    BAT_VERIFY = 0x0010,         // rebuild each record's key and drop records whose key differs
    BAT_KIND_MASK = 0x00E0,
    BAT_RECORDS = 0x0020,        // results: position, (length,) record
    BAT_POSITIONS = 0x0040,      // results: position
    BAT_KEYS = 0x0080,           // results: position, key in record form
    BAT_INCOMPLETE = 0x2000,
    BAT_SELECTION_MASK = 0x4700,
    BAT_PREFIX = 0x0000,         // keys beginning with the request's prefix
    BAT_RANGE = 0x0100,          // every key from the target on, one bufferful per call
    BAT_POSITION_LIST = 0x0200,  // the request's list of positions (file: the data file)
    BAT_KEY_LIST = 0x0400,       // the request's list of key values
    BAT_FILTER = 0x4000,         // not supported: E_FILTER_UNSUPPORTED (421)
};
// Offsets of BATSET's request block (little-endian): the counts out, then
// the prefix length and target (prefix and range selections) or the list
// (listed positions or keys; its entry count in at BATRQ_MATCHED).
enum {
    BATRQ_MATCHED = 0,   // 32-bit: in, entries listed; out, records that matched
    BATRQ_KEPT = 4,      // 32-bit out: records kept
    BATRQ_PLACED = 8,    // 32-bit out: results placed by this call (records deleted, for a deletion)
    BATRQ_PREFIX = 12,   // 16-bit: significant key bytes
    BATRQ_TARGET = 14,   // key_length bytes: the target
    BATRQ_LIST = 12,     // n x 4 positions, or n x key_length keys
};
// Starts, continues, cancels or deletes a batch on `file`; the request block
// and the result formats are described in docs/reference/batches.md.
// Returns isam_error (also left in error_code): 0, E_NO_KEY (101), 48, 116,
// 421 ... 430, or the errors of reading and deleting records.
int16_t BATSET(int16_t file, void* request, void* buffer, uint32_t buffer_size, int16_t mode);
// Allocates `count` batch slots; the active batch becomes slot 0. 0, 184,
// 185 (no memory, or a negative count).
int16_t ALCBAT(int16_t count);
// Saves the active batch into its slot and makes slot `batch_no` active: 0
// or 186.
int16_t CHGBAT(int16_t batch_no);
// Cancels every batch and frees the slots. Returns 0.
int16_t FREBAT(void);

// ---- file information ----------------------------------------------------------------------
// Value `info` of an open file; -1 on failure (E_BAD_MODE (116) for an
// unknown number).
int32_t GETFIL(int16_t filno, int16_t info);
// Name `nameno` (0 file, 1 first field, 2 last field, 3 index name) into buffer.
int16_t GETNAM(int16_t filno, char* buffer, int32_t buffer_size, int16_t nameno);
int16_t PUTFIL(int16_t filno, int16_t filmod);
// Lowest f with f .. f + count - 1 free, or -1.
int16_t AVLFILNUM(int16_t count);
int16_t SECURITY(int16_t a, int16_t b, int16_t c, int16_t d, int16_t e, int16_t f);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
