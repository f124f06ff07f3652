/* people.c: the record manager from C. Creates an ISAM set of people with
 * two indexes (by id, unique; by name, upper-cased, duplicates allowed),
 * adds records, finds one by id, walks the set in name order and from a
 * name on, shows the error a duplicate id gets, deletes a record, closes
 * the set, opens it again from the description stored in its data file and
 * counts its records in physical order.
 *
 *   people [DIR]     the set's files are DIR/people.dat and DIR/people.idx
 *                    (DIR defaults to the current directory; both files
 *                    must not exist yet)
 *
 * Build:  cc people.c $(pkg-config --cflags --libs lxdsqarn)
 *    or:  find_package(lxdsqarn) and link lxdsqarn::lxdsqarn (CMakeLists.txt)
 */
#include <lxdsqarn.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* The record: 24 bytes. A record whose first byte is 0xFF counts as
 * deleted, so the name comes first: text never starts with that byte.
 * The id is kept in the host's byte order, which on every host this
 * library runs on is little-endian, as key segment mode 1 reads it. */
struct person {
    char name[16]; /* NUL-padded */
    uint32_t id;
    int16_t age;
    int16_t unused;
};

enum {
    SEG_BYTES = 0,    /* segment modes: bytes as they are */
    SEG_UNSIGNED = 1, /* unsigned little-endian integer */
    SEG_UPPER = 2,    /* text compared without case */
};

static void fill(struct person* p, uint32_t id, const char* name, int age) {
    memset(p, 0, sizeof *p);
    strncpy(p->name, name, sizeof p->name - 1);
    p->id = id;
    p->age = (int16_t)age;
}

static void show(const char* what, const struct person* p) {
    printf("%s%-8s id %u age %d\n", what, p->name, (unsigned)p->id, p->age);
}

/* The isam_error and isam_file words of the current state block. */
static void show_error(const char* call) {
    const QNGV_HEAD* head = (const QNGV_HEAD*)GETQUARNGV();
    printf("%s: error %d on file %d\n", call, head->isam_error, head->isam_file);
}

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : ".";
    char name[256];
    snprintf(name, sizeof name, "%s/people", dir);

    /* 16 node buffers, 10 files, nodes of 4 x 128 bytes, 16 data pages.
     * Option 0: search targets are given in record form and the engine
     * turns them into keys (option 1 would take them as keys, as
     * built by TFRMKEY). */
    if (INTISAMX(16, 10, 4, 16, 0, NULL, NULL, NULL) != 0) {
        show_error("INTISAMX");
        return 1;
    }

    KSEG by_id[] = {{offsetof(struct person, id), 4, SEG_UNSIGNED}};
    KSEG by_name[] = {{offsetof(struct person, name), 16, SEG_UPPER}};
    IKEY keys[2];
    memset(keys, 0, sizeof keys);
    keys[0].key_length = 4;
    keys[0].segment_count = 1;
    keys[0].segments = by_id;
    keys[1].key_length = 16 + 4; /* duplicates: the record position is appended */
    keys[1].duplicates = 1;
    keys[1].segment_count = 1;
    keys[1].segments = by_name;
    /* Both index_file fields are null: one index file, people.idx, holds
     * both indexes (the second as its member). */

    IFIL set;
    memset(&set, 0, sizeof set);
    set.file_name = name;
    set.data_file_no = -1; /* the engine chooses the file numbers */
    set.record_length = (int16_t)sizeof(struct person);
    set.index_count = 2;
    set.indexes = keys;
    if (CREIFIL(&set) != 0) {
        show_error("CREIFIL");
        return 1;
    }
    const int16_t data = set.open_file_no; /* the data file; indexes are data + 1, data + 2 */
    const int16_t id_index = (int16_t)(data + 1), name_index = (int16_t)(data + 2);
    printf("created people.dat: data file %d, indexes %d and %d\n", data, id_index, name_index);

    static const struct {
        uint32_t id;
        const char* name;
        int age;
    } people[] = {
        {1, "Grace", 85}, {2, "Alan", 41}, {3, "Ada", 36}, {4, "edsger", 72}, {5, "Barbara", 85}, {6, "ada", 20},
    };
    struct person p;
    for (size_t i = 0; i < sizeof people / sizeof people[0]; ++i) {
        fill(&p, people[i].id, people[i].name, people[i].age);
        if (ADDREC(data, &p) != 0) {
            show_error("ADDREC");
            return 1;
        }
    }
    printf("added %u records\n", (unsigned)DATENT(data));

    /* A second record with id 2: the unique index refuses it, and nothing
     * of the record stays behind. */
    fill(&p, 2, "Linus", 54);
    if (ADDREC(data, &p) == E_KEY_EXISTS) show_error("ADDREC id 2 again");

    /* Find by id: the target is the id in record form. */
    uint32_t target_id = 4;
    if (EQLREC(id_index, &target_id, &p) != 0) {
        show_error("EQLREC");
        return 1;
    }
    show("id 4:    ", &p);

    printf("by name:\n");
    int rc;
    for (rc = FRSREC(name_index, &p); rc == 0; rc = NXTREC(name_index, &p)) show("  ", &p);
    if (rc != E_NO_KEY) show_error("NXTREC"); /* 101: the end of the index */

    /* From "B" on: the target is the name segment in record form, with room
     * for the 4-byte position the engine appends in a duplicate index. */
    char target_name[16 + 4];
    memset(target_name, 0, sizeof target_name);
    strcpy(target_name, "b");
    printf("from b:\n");
    for (rc = GTEREC(name_index, target_name, &p); rc == 0; rc = NXTREC(name_index, &p)) show("  ", &p);

    /* Delete Alan: find him, then DELREC removes the current record and its keys. */
    target_id = 2;
    if (EQLREC(id_index, &target_id, &p) != 0 || DELREC(data) != 0) {
        show_error("DELREC");
        return 1;
    }
    printf("deleted id 2, %u records left\n", (unsigned)DATENT(data));

    if (CLIFIL(&set) != 0) {
        show_error("CLIFIL");
        return 1;
    }

    /* Open again knowing only the data file's name: the set's description
     * is stored inside it. */
    char data_name[260];
    snprintf(data_name, sizeof data_name, "%s.dat", name);
    int16_t again = OPNRFIL(-1, data_name, FM_EXCLUSIVE);
    if (again < 0) {
        show_error("OPNRFIL");
        return 1;
    }
    int count = 0;
    for (rc = FRSREC(again, &p); rc == 0; rc = NXTREC(again, &p)) ++count; /* physical order */
    printf("reopened as data file %d: %d records in physical order\n", again, count);

    if (CLRFIL(again) != 0 || CLISAM() != 0) {
        show_error("close");
        return 1;
    }
    printf("closed\n");
    return 0;
}
