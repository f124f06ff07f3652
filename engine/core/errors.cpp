// errors.cpp: error words, the message table, VIEWQUARNERROR, _IERR, the
// formatted message boxes and the fatal stops.
#include "engine/core/errors.h"

#include "engine/core/lxdsqarn.h"
#include "engine/core/state.h"

#include <cstdarg>
#include <cstring>

// Texts exactly as the system has always shown them, blanks included.
const kernel_string error_messages[] = {
    {E_KEY_EXISTS, " key value already exists "},
    {E_DELETE_POINTER_MISMATCH, " could not delete since pntr's don't match "},
    {E_KEY_NOT_FOUND_FOR_DELETE, " could not find key to delete "},
    {E_DELETE_NEEDS_VERIFY, " cannot call delete w/o verification with duplicate keys "},
    {E_JUMP_TABLE, " quarn(...) jump table error "},
    {E_TERMINATE_USER, " terminate user "},
    {E_INIT_NO_SPACE, " INTREE parameters require too much space "},
    {E_INIT_BAD_PARAMETERS, " bad INTREE parameters "},
    {E_OPEN_FAILED, " could not open file: not there or locked "},
    {E_UNKNOWN_FILE_TYPE, " unknown file type "},
    {E_CORRUPT_AT_OPEN, " file corrupt at open "},
    {E_COMPACTED, " file has been compacted "},
    {E_CREATE_INDEX_FAILED, " could not create index file "},
    {E_CREATE_DATA_FAILED, " could not create data file "},
    {E_INDEX_EXISTS, " tried to create existing index file "},
    {E_DATA_EXISTS, " tried to create existing data file "},
    {E_KEY_TOO_LONG_FOR_NODE, " key length too large for node size "},
    {E_RECORD_TOO_SHORT, " record length too small "},
    {E_FILE_NUMBER_RANGE, " file number out of range "},
    {E_BAD_MEMBER_INFO, " illegal index member info "},
    {E_CLOSE_FAILED, " could not close file "},
    {E_BAD_DELETED_NODE_LINK, " bad link in deleted node list. REBUILD "},
    {E_FILE_NOT_ACTIVE, " file number not active "},
    {E_POSITION_BEFORE_DATA, " drn before beginning of data records "},
    {E_ZERO_POSITION_ADDKEY, " zero drn in ADDKEY "},
    {E_ZERO_POSITION_DATA, " zero drn in data file routine "},
    {E_POSITION_PAST_END, " drn exceeds logical end of file "},
    {E_DELETE_FLAG_NOT_SET, " flag not set on record in delete chain "},
    {E_DELETE_TWICE, " attempt to delete record twice in a row "},
    {E_NULL_BUFFER, " attempt to use NULL ptr in read/write "},
    {E_PREDECESSOR_RETRIES, " predecessor repeat attempts exhausted "},
    {E_SEEK, " seek error:  check sysiocod value  "},
    {E_READ, " read error:  check sysiocod error  "},
    {E_WRITE, " write error: check sysiocod error "},
    {E_REACQUIRE, " could not convert virtual open to actual "},
    {E_NO_MORE_RECORDS, " no more records availble "},
    {E_NODE_SIZE_TOO_LARGE, " index node size too large "},
    {E_RECORD_UNLOCK, " could not unlock data record "},
    {E_RECORD_LOCK, " could not obtain data record lock "},
    {E_VERSION, " version incompatibility "},
    {E_SERIAL_OVERFLOW, " data file serial number overflow "},
    {E_KEY_TOO_LONG, " key length exceeds MAXLEN parameter "},
    {E_FILE_NUMBER_IN_USE, " file number already in use. "},
    {E_NOT_INITIALIZED, " quarn has not been initialized     "},
    {E_WRONG_FILE_TYPE, " operation incompatible with type of file "},
    {E_SAVE, " could not save file  "},
    {E_NODE_LOCK, " could not lock node "},
    {E_NODE_UNLOCK, " could not unlock node "},
    {E_BAD_KEY_TYPE, " variable length keys disabled OR invalid key type "},
    {E_MODE_CONFLICT, " file mode inconsistent with quarn config  "},
    {E_READ_ONLY, " attempt to write a read only file "},
    {E_DELETE_FILE, " file deletion failed  "},
    {E_DELETE_NEEDS_EXCLUSIVE, " file must be opened exclusive for delete   "},
    {E_LOCK_NOT_HELD, " proper lock is not held (CHECKLOCK/READ)   "},
    {E_LOAD_BAD_KEY_NUMBER, " LOADKEY called with incorrect key number. You cannot continue."},
    {E_LOAD_OUT_OF_ORDER, " LOADKEY called with key out of order. You may skip this key & continue. "},
    {E_PERCENT_RANGE, " percent out of range "},
    {E_NULL_FCB, " NULL fcb detected during I/O "},
    {E_NEEDS_EXCLUSIVE, " File must be opened exclusively "},
    {E_LOG_SERIAL, " start file / log file serial number error  "},
    {E_LOG_NAME_TOO_LONG, " file name too long in log file "},
    {E_TRAN_NO_MEMORY, " not enough memory during tran processing "},
    {E_LOG_NO_CHECKPOINT, " log file entry failed to find checkpoint "},
    {E_RENAME, " could not rename file"},
    {E_POOL_ALLOC, " could not allocate memory for control list "},
    {E_NODE_NOT_OF_INDEX, " node does not belong to index "},
    {E_TRAN_PENDING, " transaction already pending "},
    {E_NO_TRAN, " no active transaction "},
    {E_NO_SHADOW_SPACE, " no space for shadow buffer "},
    {E_LOGFIL_SHADOW, " LOGFIL encountered during shadow only "},
    {E_RECOVERY_TWO_TRANS, " recovery: two active tran for user "},
    {E_RECOVERY_BAD_OWNER, " recovery: bad tran owner "},
    {E_RECOVERY_BAD_TYPE, " recovery: bad tran type "},
    {E_RECOVERY_NAME_TOO_LONG, " recovery: file name too long "},
    {E_TRAN_ABANDONED, " transaction abandoned: too many log extents or dynamic dump wait exhausted"},
    {E_LOG_FILE_OP, " could not log file opn/cre/cls/del "},
    {E_NULL_TARGET, " NULL target or bad keyno "},
    {E_TRAN_ALLOC, " transaction allocation error "},
    {E_USER_ALLOC, " user allocation error "},
    {E_ISAM_ALLOC, " isam allocation error "},
    {E_MAX_USERS, " maximum users exceeded "},
    {E_REDUCE_LOCK, " reduce lock to read lock after update "},
    {E_DEADLOCK, " dead lock detected "},
    {E_NOT_QUIET, " system not quiet: files in use "},
    {E_LIST_ALLOC, " linked list memory allocation error "},
    {E_TRAN_ALLOC_MEMORY, " memory allocation during tran processing "},
    {E_QUEUE_CREATE, " could not create queue "},
    {E_QUEUE_WRITE, " queue write error "},
    {E_QUEUE_MEMORY, " queue memory error during write "},
    {E_QUEUE_READ, " queue read error "},
    {E_PENDING_ERROR, " pending error: cannot save or commit tran "},
    {E_TASK_START, " could not start task "},
    {E_START_FILE_OPEN, " start-file/log open error "},
    {E_BAD_USER_HANDLE, " bad user handle "},
    {E_BAD_TRAN_MODE, " bad transaction mode "},
    {E_TRAN_MODE_CONFLICT, " transaction type / filmod conflict "},
    {E_NO_CURRENT_RECORD, " no current record for isam datno  "},
    {E_NO_KEY, " could not find isam keyno request "},
    {E_PARAM_OPEN, " could not open ISAM parameter file "},
    {E_PARAM_HEADER, " could not read first 5 parameters in ISAM parameter file "},
    {E_PARAM_TOO_MANY_FILES, " too many files in ISAM parameter file "},
    {E_UNDO_FAILED, " could noy undo ISAM update. Rebuild Files "},
    {E_PARAM_DATA_RECORD, " could not read data file record in ISAM parameter file "},
    {E_PARAM_TOO_MANY_KEYS, " too many keys for data file in ISAM parameter file "},
    {E_PARAM_MEMBER_KEY_NUMBER, " incorrect keyno for index member in parameter file "},
    {E_PARAM_TOO_MANY_SEGMENTS, " too many key segments defined in ISAM parameter file "},
    {E_PARAM_SEGMENT_RECORD, " could not read segment record in ISAM parameter file "},
    {E_PARAM_INDEX_RECORD, " could not read index file record in ISAM parameter file "},
    {E_LKISAM_PENDING, " LKISAM(ENABLE) found pending locks "},
    {E_LOCK_TABLE_MEMORY, " no memory for user lock table "},
    {E_NOT_DATA_RECORD, " 1st byte of data record equals delete flag or bad variable length record mark "},
    {E_SEGMENT_LENGTH, " key segments do not match key length "},
    {E_BAD_MODE, " bad mode parameter"},
    {E_MEMBER_RECORD, " could not read index member record "},
    {E_NXTSET_BEFORE_FRSSET, " NXTSET called before FRSSET for keyno "},
    {E_FRSSET_KEY_TYPE, " FRSSET called for index with wrong keytyp "},
    {E_REBUILD_RECORD_TOO_LONG, " data record length exceeds rebuild max  "},
    {E_SORT_AREA, " not enough space for sort area.      "},
    {E_FIXED_VS_VARIABLE, " attempt to change fixed vs variable len "},
    {E_BAD_VARIABLE_MARK, " var length header has bad record mark   "},
    {E_INDEX_COUNT, " # of indices does not match (OPNIFIL)   "},
    {E_ALREADY_INITIALIZED, " quarn already initialized "},
    {E_DIRECTORY_PATH, " bad directory path get "},
    {E_SEND_REQUEST, " could not send request "},
    {E_RECEIVE_ANSWER, " could not receive answer "},
    {E_NOT_INITIALIZED_SERVER, " quarn not initialized"},
    {E_NULL_FILE_NAME, " null file name pointer in OPNFIL "},
    {E_NAME_EXCEEDS_MESSAGE, " file name length exceeds msg size "},
    {E_NO_MESSAGE_BUFFER, " no room for application message buffer "},
    {E_SERVER_NOT_ACTIVE, " server is not active      "},
    {E_SERVER_MESSAGE_ID, " could not get servers message id "},
    {E_APPLICATION_ID, " could not allocate application id "},
    {E_APPLICATION_MESSAGE_STATUS, " could not get application msg status"},
    {E_APPLICATION_MESSAGE_SIZE, " could not set message appl msg size "},
    {E_APPLICATION_MESSAGE_REMOVE, " could not get rid of application msg"},
    {E_BAD_FILE_NAME, " badly formed file name "},
    {E_VARIABLE_RECORD_TOO_LONG, " variable record length too long "},
    {E_MESSAGE_SIZE, " required message size exceeds maximum"},
    {E_MAXLEN_EXCEEDS_SERVER, " application MAXLEN > server's MAXLEN      "},
    {E_NO_COMM_HANDLER, " communications handler not installed      "},
    {E_OUTPUT_QUEUE, " application could not id output queue"},
    {E_NO_COMM, " could not find COMM software "},
    {E_FREE_SPACE_UPDATE, " could not update free space info "},
    {E_SPACE_NOT_DELETED, " space to be reused is not marked deleted "},
    {E_VREC_NO_FIT, " WRTVREC cannot fit record at recbyt "},
    {E_VREC_TOO_SHORT, " varlen less than minimum in ADDVREC "},
    {E_SERVER_SHUTTING_DOWN, " server is shutting down"},
    {E_SHUTDOWN_PENDING, " could not shut down. transactions pending"},
    {E_LOG_EXTEND, " could not extend logfile "},
    {E_BUFFER_TOO_SMALL, " buffer too small "},
    {E_VREC_ZERO_LENGTH, " zero length record in REDVREC "},
    {E_SYSTEM_FAILURE, " native system failure "},
    {E_VREC_NOT_ACTIVE, " REDVREC record not marked active "},
    {E_ZERO_POSITION, " zero recbyt value "},
    {E_INTERFERENCE, " multi-user interefernce: index information updated by the time user got to actual data record. "},
    {E_USER_INACTIVE, " user appears inactive"},
    {E_SERVER_GONE, " server has gone away      "},
    {E_SERVER_LOCK_TABLE, " no more room in server lock table "},
    {E_SERVER_FILE_NUMBER_RANGE, " file number out of range"},
    {E_NO_FCB, " no file control block available "},
    {E_SERVER_NO_FCB, " no more qn file control blocks in server "},
    {E_READ_REQUEST, " could not read request"},
    {E_SEND_ANSWER, " could not send answer "},
    {E_RECOVERY_CREATE_OPEN, " create file already opened (in recovery) "},
    {E_BAD_FUNCTION, " bad function number "},
    {E_APPLICATION_MESSAGE_TOO_BIG, " application msg size exceeds server size "},
    {E_SERVER_MESSAGE_BUFFER, " could not allocate server msg buffer          "},
    {E_IDENTIFY_SERVER, " could not identify server "},
    {E_SERVER_MESSAGE_ID_GET, " could not get server message id "},
    {E_SERVER_USER_AREA, " server could not allocate user msg area  "},
    {E_SERVER_MESSAGE_STATUS, " could not get server msg status "},
    {E_SERVER_MESSAGE_SIZE, " could not set message server msg size "},
    {E_UNEXPECTED_FILE_NUMBER, " unexpected file# assigned to [si] in rcv "},
    {E_SERVER_FULL, " server is at full user capacity"},
    {E_PARAM_KEY_NAME, " could not read symbolic key name  "},
    {E_KEY_NAME_MEMORY, " could not get mem for key symb name "},
    {E_SORT_KEY_ROOM, " no room for sort key. increase MAXFIL  "},
    {E_PARAM_FIELD_NAME, " could not read file field number values"},
    {E_SET_REALLOCATE, " attempt to reallocate set space"},
    {E_SET_MEMORY, " not enough memory for multiple sets "},
    {E_SET_NUMBER_RANGE, " set number out of range"},
    {E_ZQREAD_NULL_BUFFER, " null buffer in zqread"},
    {E_ZQREAD_NULL_TARGET, " null target buffer in zqread "},
    {E_JOIN_SKIP, " join_to skip      "},
    {E_JOIN_ERROR, " join_to error"},
    {E_JOIN_NULL_FILL, " join_to null fill "},
    {E_DETAIL_SKIP, " detail_for skip"},
    {E_DETAIL_ERROR, " detail_for error "},
    {E_DETAIL_NULL_FILL, " detail_for null fill "},
    {E_FIELD_NAME_MEMORY, " could not get mem for dat symb name"},
    {E_ZQREAD_RETRY, " exceeded RETRY_LIMIT in ZQREAD  "},
    {E_IFIL_MEMORY, " could net get memory for ifil block"},
    {E_BAD_IFIL, " improper ifil block"},
    {E_NO_SCHEMA, " schema not defined for data file  "},
    {E_SORT_BASE, " sort base: errors SORT_ERR + 101 thru 126"},
    {E_RESOURCES_ENABLED, " resource already enabled"},
    {E_RESOURCES_NOT_ENABLED, " resources not enabled"},
    {E_RESOURCES_NEED_EXCLUSIVE, " file must be exclusive to enable res"},
    {E_EMPTY_RESOURCE_ID, " empty resource id"},
    {E_OUTPUT_BUFFER_SMALL, " output buffer to small"},
    {E_RESOURCE_EXISTS, " resource id already added"},
    {E_RESOURCE_MODE, " bad resource search mode"},
    {E_NOT_RESOURCE, " attempt to get non-resource info"},
    {E_RESOURCE_NOT_FOUND, " resource not found        "},
    {E_NOT_IN_USE, " not in use: available"},
    {E_USER_NOT_ACTIVE, " user not active"},
    {E_NOT_SUPERFILE, " not a superfile"},
    {E_PROMOTE_PENDING, " WRL to WXL commit promote pending(CIL)   "},
    {E_HOST_NOT_OPEN, " superfile host not opened"},
    {E_NESTED_SUPERFILE, " cannot nest superfiles"},
    {E_SUPERFILE_ADDKEY, " illegal ADDKEY to superfile"},
    {E_SUPERFILE_DELBLD, " illegal DELBLD to superfile"},
    {E_PAGE_SIZE, " cache page size error "},
    {E_MAX_NAME, " max name inconsistency "},
    {E_HOST_NO_RECOVERY, " host superfile does not support recovery "},
    {E_KEY_UPDATE_PENDING_TRAN, " key update with pending transaction "},
    {E_FILTER_UNSUPPORTED, " filter not supported yet"},
    {E_UNSUPPORTED, " other functions not sup "},
    {E_INCOMPLETE, " incomplete        "},
    {E_ADD_LIST, " add list err      "},
    {E_BATCH_IN_PROGRESS, " batch in progress"},
    {E_NO_BATCH, " no batch active   "},
    {E_STATUS_RETURNED, " status info already returned      "},
    {E_BATCH_CANCELLED, " no more info, batch cancelled"},
    {E_BUFSIZ_SMALL, " bufsiz too small for record       "},
    {E_BAD_REQUEST, " request is empty or inconsistent "},
    {E_LOCK_DENIED, " aggregate/serialization lock denied "},
    {E_DODA_STRING_LENGTH, " fixed length string requires len in DODA "},
    {E_SEGMENT_SCHEMA, " segment def inconsistent with schema "},
    {E_DEF_TOO_LONG, " very long def block not supported"},
    {E_DEF_MEMORY, " file def memory error"},
    {E_BAD_DEF_NUMBER, " bad def number"},
    {E_DEF_NULL, " defptr NULL during GETDEFBLK      "},
    {E_DEF_EMPTY, " requested def blk is empty        "},
    {E_DEF_CONVERSION, " no conversion routine for Def'n Block "},
    {E_DUMP_IN_PROGRESS, " dynamic dump already in progress  "},
    {E_DUMP_MEMORY, " no memory for dynamic dump file buffer "},
    {E_DUMP_FILES, " one or more files not available for dump "},
    {E_FILE_LENGTH, " file length discrepancy"},
    {E_DUMP_CREATE, " could not create file during dump rcv "},
    {E_KEY_DATA_SHORT, " not enough data to assemble key value"},
    {E_BAD_SEGMENT_MODE, " bad key segment mode"},
    {E_OWNER_ONLY, " only the file's owner can perform op"},
    {E_SET_DEF_DENIED, " permission to set file definition denied "},
    {E_ADMIN_OPEN, " ADMIN has opened file. Cannot delete file"},
    {E_BAD_USER_ID, " invalid user id"},
    {E_BAD_PASSWORD, " invalid password "},
    {E_USER_INFO, " server could not process user/acct info  "},
    {E_NO_SERVER, " no such server "},
    {E_NOT_IN_GROUP, " user does not belong to group "},
    {E_GROUP_DENIED, " group access denied"},
    {E_FILE_PASSWORD, " file password invalid "},
    {E_WRITE_DENIED, " write permission not granted      "},
    {E_DELETE_DENIED, " file delete permission denied"},
    {E_RESOURCE_NOT_ENABLED, " resource not enabled"},
    {E_BAD_PERMISSION, " bad permission flag "},
    {E_NO_DIRECTORY, " no directory found in superfile"},
    {E_FILE_ID_UNIQUE, " file id uniqueness error "},
    {E_ISAM_NOT_INITIALIZED, " ISAM level logon not performed"},
    {E_IIDX_COUNT, " Incremental Index: dnumidx < 1"},
    {E_IIDX_NOT_ISAM, " Incremental Index: dfilno not a ISAM file"},
    {E_IIDX_NULL_NAME, " Incremental Index: aidxnam NULL for 1st  "},
    {E_IIDX_TRAN, " Incremental Index: active tran not allowed"},
    {E_NEGATIVE_IO, " negative I/O request "},
    {E_LOG_FILE_ID, " mismatch between recv log & file id "},
    {E_SQL_SERVER_INIT, " server could not init SQL engine "},
    {E_SQL_USER_INIT, " could not init SQL for a user "},
    {E_SQL_MASTER, " could not access SQL master info "},
    {E_SQL_CONTINUE, " could not continue SQL request "},
    {E_SQL_UNSUPPORTED, " server does not support SQL "},
    {E_SQL_PROFILE, " user profile does not enable SQL "},
    {E_SAVE_RESTORE_OPEN, " could open save-restore file "},
    {E_SAVE_RESTORE_PROCESS, " could not process save-restore file "},
    {E_SAVE_RESTORE_INCONSISTENT, " save restore inconsistency "},
    {E_DUPLICATE_SERVER, " duplicate server "},
    {E_CHECKPOINT_ACTIVE, " active chkpnt at start of roll-forward "},
};
// Taken from the array itself, so a row added to the table is counted without another edit.
// engine_load registers this many rows as the module's strings, and error_text uses the count as
// the upper bound of its search. New rows must go in by ascending number, because that search
// relies on the order.
const size_t error_message_count = sizeof(error_messages) / sizeof(error_messages[0]);

namespace {

// Big enough for the longest number line and the longest text, so the text
// is never cut.
constexpr size_t VIEW_TEXT_SIZE = 320;
// LoadString receives this as its buffer size, so a table text longer than 255 characters would be
// cut before VIEWQUARNERROR appends it to the number line.
constexpr size_t MESSAGE_SIZE = 256;   // a message: 255 characters and a NUL
// The limit holds for the finished message, after the arguments are filled in. A long condition or
// file name passed through core_stop uses up the same 259 characters as the fixed wording.
constexpr size_t PRINTF_SIZE = 260;    // _QNRT_PRINTF's output: 259 characters and a NUL

// The hook a debugger may break on; returns its last argument.
int16_t debugger_hook(const char* text, int16_t error) {
    (void)text;
    // The caller, internal_error_stop, ignores the result. The function matters as a place to halt
    // while the message and the error word are both still at hand as parameters.
    return error;
}

}  // namespace

// Records the error in the current state and hands the same number back, so a caller can record
// and return in one statement. Without a current state nothing is stored, but the number is still
// returned. The stored word is 16 bits wide, so numbers must fit that range for current_error to
// give back what was passed. Passing 0 clears the word; the ISAM and system words keep their
// values.
int set_error(int error) {
    global_state* gs = state_current();
    if (gs) gs->error_code = static_cast<int16_t>(error);
    return error;
}

// Like set_error, but also keeps the system's own code, which read, write and seek texts tell the
// user to check. Both words are written under one state check, so they describe the same failure.
// VIEWQUARNERROR shows the system code only when the error and ISAM words are both 0, so after a
// call with a nonzero error it has to be read from the state.
int set_io_error(int error, int system_error) {
    global_state* gs = state_current();
    if (gs) {
        gs->error_code = static_cast<int16_t>(error);
        gs->system_io_code = static_cast<int16_t>(system_error);
    }
    return error;
}

// The answer 0 has two meanings: no error is recorded, or there is no current state to hold one.
// The stop functions below can therefore call this at any time and simply report 0 in the second
// case.
int current_error(void) {
    global_state* gs = state_current();
    return gs ? gs->error_code : 0;
}

// Binary search of error_messages by number, which works only while the rows ascend by id; a
// misplaced row could make its own number or others unfindable. The result points into the
// constant table, so callers must not free or change it. A number without a row gives null, which
// callers have to check before printing.
const char* error_text(int error) {
    // The candidates are the rows from lo up to but not including hi. With 8 rows and the wanted
    // one at index 5, mid is 4 (too small, lo becomes 5), then 6 (too large, hi becomes 6), then
    // 5, which matches.
    size_t lo = 0, hi = error_message_count;
    while (lo < hi) {
        // The division rounds down, so mid is below hi whenever the loop runs and the row read is
        // inside the table.
        size_t mid = (lo + hi) / 2;
        if (error_messages[mid].id == error) return error_messages[mid].text;
        // Row mid has just been ruled out, so the range starts after it. Without the + 1 a range
        // of one row, such as lo 3 and hi 4, would give mid 3 again and the loop would not end.
        if (error_messages[mid].id < error) lo = mid + 1;
        else hi = mid;
    }
    // The range is empty: no row carries this number.
    return nullptr;
}

// Shows the recorded failure in a message box and returns 1, or returns 0 without a box when there
// is no state or all three error words are 0. The words are only read, so a second call shows the
// same failure until something overwrites them. The text is built in two parts: a number line from
// the state, then the table text fetched through the module's string table.
extern "C" int16_t VIEWQUARNERROR(uint16_t window) {
    global_state* gs = state_current();
    if (!gs) return 0;
    // The first nonzero word wins, in the order error, ISAM, system. With error 0, ISAM 0 and
    // system 5 the box reports 5; with error 12 and system 5 it reports 12 and the 5 is not shown.
    int number = gs->error_code ? gs->error_code : gs->isam_error ? gs->isam_error : gs->system_io_code;
    // All three words are 0, so there is nothing to report.
    if (number == 0) return 0;

    char text[VIEW_TEXT_SIZE];
    // The file form goes with the ISAM word: also when error_code holds the
    // same number, since both then describe the same failure.
    if (number == gs->isam_error)
        wsprintf_n(text, sizeof text, "Error #%d in file #%d\n", number, gs->isam_file);
    else
        wsprintf_n(text, sizeof text, "Error #%d\n", number);

    // Left uninitialised on purpose of the flow below: it is read only when LoadString reports a
    // positive length.
    char message[MESSAGE_SIZE];
    // A negative number has no string; keep it away from the identifiers.
    int length = number > 0 ? LoadString(state_module(), static_cast<UINT>(number), message, sizeof message) : 0;
    // A number without a string leaves the length at 0, and the box then shows the number line
    // alone. The test also makes the conversions to size_t below valid, since the length is
    // positive there.
    if (length > 0) {
        // The count includes the closing newline but not the NUL, so the copy starts on top of the
        // terminator and the table text begins on the second line of the box.
        size_t used = std::strlen(text);
        // One byte is held back for the terminator. For "Error #101 in file #7\n", 22 characters,
        // the room is 320 - 1 - 22 = 297, more than the 255 characters a message can have.
        size_t room = sizeof text - 1 - used;
        // The smaller of the two lengths keeps the copy inside the buffer even if the sizes above
        // are changed later.
        size_t n = static_cast<size_t>(length) < room ? static_cast<size_t>(length) : room;
        std::memcpy(text + used, message, n);
        // memcpy brought no terminator along. The index is at most used + room, which is 319, the
        // last byte of the buffer.
        text[used + n] = '\0';
    }
    // The system caption appears only when the number came from the system word, so this test must
    // name the same two words that go before it in the choice of number.
    const char* caption = (gs->error_code || gs->isam_error) ? "quarn Error" : "quarn System Error";
    // The box is modal: the call returns once the user has closed it, and only then does the
    // caller get its 1.
    MessageBox(window, text, caption, MB_OK);
    return 1;
}

// Records an ISAM error with the file it concerns and returns the error, so it can stand in a
// return statement. The error word is left alone and still goes first in VIEWQUARNERROR, so a
// number left there hides a different one recorded here. Without a current state the error is
// returned unrecorded.
extern "C" int16_t _IERR(int16_t error, int16_t file) {
    global_state* gs = state_current();
    if (gs) {
        // The two words are written as a pair because VIEWQUARNERROR prints the file beside the
        // ISAM number. An error of 0 clears the ISAM word but still replaces the file number.
        gs->isam_error = error;
        gs->isam_file = file;
    }
    return error;
}

// Common end of the three stop functions. The code they pass is not used, so the values 100, 0 or
// a location make no difference to what happens here.
extern "C" void _QNRT_EXIT(int16_t code) {
    (void)code;
    // This asks Windows to end the session, not just the calling program. The result is not looked
    // at and the function is an ordinary void one, so if the request returns, control goes back
    // through the stop function to its caller.
    ExitWindows(0, 0);
}

// Formats like printf but shows the result in a message box with no owner window. The return value
// is the button MessageBox reports, not a count of characters. Arguments must match the format as
// wvsprintf reads it, where %ld and %lx stand for 32-bit values.
extern "C" int16_t _QNRT_PRINTF(const char* format, ...) {
    char out[PRINTF_SIZE];
    // With a null format nothing else writes to the buffer, and the box then shows an empty text
    // rather than whatever was on the stack.
    out[0] = '\0';
    if (format) {
        va_list args;
        va_start(args, format);
        wvsprintf_n(out, sizeof out, format, args);
        va_end(args);
    }
    // The null caption leaves the title to MessageBox's default.
    return static_cast<int16_t>(MessageBox(0, out, nullptr, MB_OK));
}

// Formats into the caller's buffer and returns the length without the NUL. The size of the buffer
// is not a parameter, so the caller must provide room for the longest possible result and its
// terminator. A null format gives an empty string and 0.
extern "C" int16_t _QNRT_SPRINTF(char* buffer, const char* format, ...) {
    // This has to come before the test of the format, whose branch writes to the buffer.
    if (!buffer) return 0;
    if (!format) {
        buffer[0] = '\0';
        return 0;
    }
    va_list args;
    va_start(args, format);
    int length = wvsprintf(buffer, format, args);
    va_end(args);
    return static_cast<int16_t>(length);
}

namespace {
internal_stop_notice stop_notice = nullptr;
}  // namespace

void set_internal_stop_notice(internal_stop_notice notice) { stop_notice = notice; }

void internal_error_stop(int16_t location) {
    if (stop_notice) stop_notice(location);
    char text[48];
    wsprintf_n(text, sizeof text, "Unexpected internal quarn(R) error #%d", location);
    _QNRT_PRINTF("\n%s", text);
    debugger_hook(text, static_cast<int16_t>(current_error()));
    _QNRT_EXIT(location);
}

void catastrophic_stop(int16_t module, int16_t line, int16_t file, uint32_t position) {
    _QNRT_PRINTF("\nqncatend: M%d L%d E%d F%d P%lxx", module, line, current_error(), file, position);
    _QNRT_EXIT(100);
}

// Stops on a failed condition named by its text and its place in the source. Both strings are
// passed as arguments, so a condition such as "n % 2 == 0" appears as written. They must not be
// null terminated late or missing: %s reads up to the NUL.
void core_stop(const char* condition, const char* file, int line) {
    // The line number can pass 16 bits; %ld takes a 32-bit value.
    _QNRT_PRINTF("\nUnexpected internal quarn(R) error: %s at %s:%ld", condition, file,
                 static_cast<int32_t>(line));
    _QNRT_EXIT(0);
}
