// node_pool.cpp: node buffers: lookup, load with checks, write-back,
// allocation and release of nodes.
#include "engine/index/node_pool.h"

#include "engine/core/chunk.h"
#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/header.h"
#include "engine/core/page_cache.h"
#include "engine/index/index_state.h"
#include "engine/index/node.h"
#include "engine/index/varlen.h"

#include <cstddef>
#include <cstring>

namespace {

inline node_buffer* buffer_of(ring_link* link) { return static_cast<node_buffer*>(link->owner); }
// The buffer whose hash link is `link` (found without loading the owner).
inline node_buffer* buffer_of_hash(ring_link* link) {
    return reinterpret_cast<node_buffer*>(reinterpret_cast<char*>(link) - offsetof(node_buffer, hash));
}

// Bucket of a node position. The whole position is hashed (not only its low
// 16 bits), so that large files spread over all buckets: the node number is
// scattered by a multiplication and scaled to the bucket count, which costs
// no division.
inline ring_link* bucket_of(global_state* gs, uint32_t position) {
    uint32_t h = (position >> gs->node_size_log2) * 0x9E3779B1u;
    uint32_t slot = uint32_t((uint64_t(h) * uint32_t(gs->node_hash_count)) >> 32);
    return &gs->node_hash[slot];
}

// The buffer in the hash chain that holds the node at `position` of the
// physical file numbered `host_number`, for any member; null when none
// does. The pool keeps a node in at most one buffer.
inline node_buffer* held_in_bucket(global_state* gs, int host_number, uint32_t position) {
    ring_link* head = bucket_of(gs, position);
    for (ring_link* l = head->next; l != head; l = l->next) {
        node_buffer* b = buffer_of_hash(l);
        if (b->position == position && b->host_file_number == host_number) return b;
    }
    return nullptr;
}

void unhash(node_buffer* b) {
    if (ring_is_linked(&b->hash)) ring_remove(&b->hash);
}

void hash_in(global_state* gs, node_buffer* b) {
    unhash(b);
    ring_insert_before(bucket_of(gs, b->position), &b->hash);
}

// Moves b to the most recently used end. A lookup hit skips the move when
// b was moved within the last quarter of the pool's moves: hot nodes (the
// upper levels) then cost no ring writes, and no buffer moved that recently
// can reach the end that is reused first.
inline void move_to_recent(global_state* gs, node_buffer* b) {
    b->moved_at = ++index_state_of(gs)->node_clock;
    if (gs->node_lru.prev != &b->lru) ring_touch(&gs->node_lru, &b->lru);
}
inline void touch_on_hit(global_state* gs, node_buffer* b) {
    if (index_state_of(gs)->node_clock - b->moved_at < uint32_t(gs->index_buffer_count) / 4) return;
    move_to_recent(gs, b);
}

// ---- decoded forms: slots in buffers set aside for them ----

// A free slot, linked into its class's list through its first bytes.
struct free_slot {
    free_slot* next;
    free_slot* prev;
    node_buffer* slab;  // the buffer whose area holds it
};

// Slots per buffer of each class, the largest slots first.
constexpr int slots_per_slab[NODE_FORM_CLASSES] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 32};
enum : uint32_t { SLOT_LEAST = 32 };  // smaller slots are not made

// Bytes of a buffer's area (as INTREEX allocates it) and of a slot of
// class cls (0 when too small), a multiple of 16.
inline uint32_t slab_bytes(const global_state* gs) { return (gs->node_size + NODE_SPARE + 3) & ~3u; }
inline uint32_t slot_bytes(const global_state* gs, int cls) {
    uint32_t bytes = (slab_bytes(gs) / uint32_t(slots_per_slab[cls])) & ~15u;
    return bytes >= SLOT_LEAST ? bytes : 0;
}

void push_slot(index_state* work, int cls, free_slot* s, node_buffer* slab) {
    s->slab = slab;
    s->prev = nullptr;
    s->next = static_cast<free_slot*>(work->form_free[cls]);
    if (s->next) s->next->prev = s;
    work->form_free[cls] = s;
}

void unlink_slot(index_state* work, int cls, free_slot* s) {
    if (s->prev) {
        s->prev->next = s->next;
    } else {
        work->form_free[cls] = s->next;
    }
    if (s->next) s->next->prev = s->prev;
}

int write_keeping_errors(global_state* gs, node_buffer* b);

// Puts a buffer that holds no slot in use back into the pool, free and
// reused first.
void return_slab(global_state* gs, node_buffer* slab) {
    index_state* work = index_state_of(gs);
    const uint32_t bytes = slot_bytes(gs, slab->form_class);
    const int count = int(slab_bytes(gs) / bytes);
    for (int j = 0; j < count; ++j) unlink_slot(work, slab->form_class, reinterpret_cast<free_slot*>(slab->data + j * bytes));
    slab->state = 'n';
    slab->form_count = 0;
    slab->file_number = -1;
    slab->host_file_number = -1;
    slab->index = nullptr;
    ring_insert_before(gs->node_lru.next, &slab->lru);
    work->form_slabs = int16_t(work->form_slabs - 1);
}

// Gives b's slot back (b keeps no form).
// Puts a slot of `slab` back on its free list, and the slab back into the
// pool when none of its slots is in use any more.
void release_slot(global_state* gs, uint16_t* slot, node_buffer* slab) {
    push_slot(index_state_of(gs), slab->form_class, reinterpret_cast<free_slot*>(slot), slab);
    slab->form_count = uint16_t(slab->form_count - 1);
    if (slab->form_count == 0) return_slab(gs, slab);
}

// A current element whose key was left to the form is forgotten (the
// buffer is leaving its node, or its form is made again).
void give_slot(global_state* gs, node_buffer* b) {
    if (!b->form) return;
    if (b->cur_pending) node_clear_decoding(b);
    node_form_drop(b);
    uint16_t* slot = b->form;
    b->form = nullptr;
    b->form_capacity = 0;
    if (b->form_in_place) {
        b->form_in_place = 0;
        return;
    }
    release_slot(gs, slot, b->form_slab);
    b->form_slab = nullptr;
}

// Takes the least recently used buffer other than `keep` out of the pool
// and carves it into free slots of class cls, under the rules node_pool.h
// gives. False when none may be taken.
bool add_slab(global_state* gs, int cls, node_buffer* keep) {
    index_state* work = index_state_of(gs);
    const int count = gs->index_buffer_count;
    if (count < FORM_MIN_BUFFERS || work->form_slabs >= count / 4) return false;
    ring_link* head = &gs->node_lru;
    ring_link* link = head->next;
    if (link != head && buffer_of(link) == keep) link = link->next;
    if (link == head) return false;
    node_buffer* v = buffer_of(link);
    if (v->file_number != -1) {
        if (work->node_clock - v->moved_at < uint32_t(count) / 2) return false;
        if (v->state == 'y' && write_keeping_errors(gs, v) != E_OK) return false;
    }
    give_slot(gs, v);
    unhash(v);
    ring_remove(&v->lru);
    v->file_number = -1;
    v->host_file_number = -1;
    v->index = nullptr;
    v->state = 's';
    v->form_count = 0;
    v->form_class = uint8_t(cls);
    work->form_slabs = int16_t(work->form_slabs + 1);
    const uint32_t bytes = slot_bytes(gs, cls);
    const int slots = int(slab_bytes(gs) / bytes);
    for (int j = slots - 1; j >= 0; --j) push_slot(work, cls, reinterpret_cast<free_slot*>(v->data + j * bytes), v);
    return true;
}

// A slot of at least `entries` entries for b (which is not taken for it),
// attached to b with its class and capacity; false when there is none.
bool take_slot(global_state* gs, node_buffer* b, int entries) {
    index_state* work = index_state_of(gs);
    int cls = 0;
    for (int c = NODE_FORM_CLASSES - 1; c >= 0; --c) {
        if (slot_bytes(gs, c) >= uint32_t(entries) * NODE_FORM_ENTRY_BYTES) {
            cls = c;
            break;
        }
    }
    // A slot of this size, else of a new buffer for this size, else a
    // larger one.
    if (!work->form_free[cls] && !add_slab(gs, cls, b)) {
        while (cls >= 0 && !work->form_free[cls]) --cls;
        if (cls < 0) return false;
    }
    free_slot* s = static_cast<free_slot*>(work->form_free[cls]);
    unlink_slot(work, cls, s);
    node_buffer* slab = s->slab;
    slab->form_count = uint16_t(slab->form_count + 1);
    b->form = reinterpret_cast<uint16_t*>(s);
    b->form_in_place = 0;
    b->form_slab = slab;
    b->form_class = uint8_t(cls);
    uint32_t capacity = slot_bytes(gs, cls) / uint32_t(NODE_FORM_ENTRY_BYTES);
    b->form_capacity = uint16_t(capacity > 0xFFFF ? 0xFFFF : capacity);
    node_form_drop(b);
    return true;
}

// Entries a form of n elements is given room for: growth by insertions
// moves it to a larger slot now and then (node_form_make_room).
inline int form_room(int n) { return n + n / 8 + 4; }

// Gives b (which holds no form) a form's room for n elements: in place
// when node_form_suits_in_place, else a slot. False when there is none.
bool take_form_room(global_state* gs, node_buffer* b, int n) {
    if (node_form_suits_in_place(b, n)) {
        node_form_put_in_place(b);
        return true;
    }
    return take_slot(gs, b, form_room(n));
}

// Frees a buffer: no node, clean, reused first.
void free_buffer(global_state* gs, node_buffer* b) {
    give_slot(gs, b);
    unhash(b);
    b->file_number = -1;
    b->host_file_number = -1;
    b->index = nullptr;
    b->state = 'n';
    ring_remove(&b->lru);
    ring_insert_before(gs->node_lru.next, &b->lru);
}

// Bytes in front of the node in its buffer: the record header of nodes
// stored as records of another file's space.
inline int record_header_bytes(const file_control_block* index) {
    return index->hdr.superfile_member_id != 0 ? int(VH_LONG_SIZE) : 0;
}

// The least recently used buffer other than `keep`, written out first if
// changed, unhashed and marked free. Null with error_code set on failure.
node_buffer* take_buffer(global_state* gs, node_buffer* keep) {
    ring_link* head = &gs->node_lru;
    ring_link* link = head->next;
    if (link != head && buffer_of(link) == keep) link = link->next;
    if (link == head) {
        set_error(E_POOL_ALLOC);
        return nullptr;
    }
    node_buffer* b = buffer_of(link);
    if (b->state == 'y' && b->file_number != -1) {
        if (node_write(gs, b) != E_OK) return nullptr;
    }
    give_slot(gs, b);
    unhash(b);
    b->file_number = -1;
    b->host_file_number = -1;
    b->index = nullptr;
    b->state = 'n';
    return b;
}

// Points the buffer at `index`'s node at `position` (layout still to set).
void assign(global_state* gs, node_buffer* b, file_control_block* index, uint32_t position) {
    file_control_block* host = fcb_host(index);
    b->position = position;
    b->index = index;
    b->file_number = index->file_number;
    b->host_file_number = host->file_number;
    b->node = b->data + record_header_bytes(index);
    b->keys = b->node + NODE_HEADER_SIZE;
    hash_in(gs, b);
    move_to_recent(gs, b);
}

inline bool member_matches(const node_buffer* b, const file_control_block* index) {
    return b->member == uint8_t(index->hdr.member_number & 0xFF);
}

// A deleted node as the deleted-node list holds it; a never-written node
// (0xFF fill) is not one.
inline bool is_released(const node_buffer* b) {
    return b->left_link == NODE_DELETED_MARK && b->right_link != NODE_DELETED_MARK;
}

}  // namespace

uint32_t index_space_end(const file_control_block* index) {
    return fcb_handle_owner(const_cast<file_control_block*>(index))->hdr.logical_end;
}

uint32_t index_node_limit(const file_control_block* index) {
    uint32_t size = index->hdr.node_size ? index->hdr.node_size : 1;
    return index_space_end(index) / size + 2;
}

namespace {

node_buffer* load_node(global_state* gs, uint32_t position, file_control_block* index, node_buffer* keep);

node_buffer* get_keeping(global_state* gs, int intent, uint32_t position, file_control_block* index,
                         node_buffer* keep) {
    if (position == 0) internal_error_stop(STOP_NODE_ZERO);
    if (gs->node_hash_count > 0) {
        // The buffer moved last to the most recently used end is tried
        // first: a scan asks for the same leaf key after key. A buffer that
        // holds a node for this index is the one the hash chain holds.
        ring_link* recent = gs->node_lru.prev;
        if (recent != &gs->node_lru) {
            node_buffer* b = buffer_of(recent);
            if (node_pool_holds(gs, b, index, position)) {
                if (intent != NODE_PROBE) touch_on_hit(gs, b);
                return b;
            }
        }
        // The host's number: a member k lies k numbers behind its host.
        if (node_buffer* b = held_in_bucket(gs, index->file_number - index->hdr.member_number, position)) {
            if (b->file_number != index->file_number) {
                // The node is held for another member of the file: a deleted
                // node changes hands in its buffer, a live one is not ours.
                if (!node_is_deleted(b)) {
                    set_error(E_NODE_NOT_OF_INDEX);
                    return nullptr;
                }
                b->index = index;
                b->file_number = index->file_number;
                node_set_layout(b, &index->hdr, b->is_leaf == 1);
            }
            if (intent != NODE_PROBE) touch_on_hit(gs, b);
            return b;
        }
    }
    if (intent == NODE_PROBE) return nullptr;
    return load_node(gs, position, index, keep);
}

// The miss of get_keeping: the node read into the least recently used
// buffer other than `keep` and checked.
[[gnu::noinline]] node_buffer* load_node(global_state* gs, uint32_t position, file_control_block* index,
                                         node_buffer* keep) {
    file_control_block* host = fcb_host(index);
    if (!index_header_valid(&index->hdr)) {
        set_error(E_UNKNOWN_FILE_TYPE);
        return nullptr;
    }
    if (index->hdr.node_size == 0 || position % index->hdr.node_size != 0) {
        if (record_header_bytes(index) == 0 && host->hdr.file_type == FILE_TYPE_INDEX)
            internal_error_stop(STOP_NODE_POSITION);
    }

    node_buffer* b = take_buffer(gs, keep);
    if (!b) return nullptr;
    assign(gs, b, index, position);
    int head_bytes = record_header_bytes(index);
    int rc = io_transfer(IO_DIRECT_READ, host, position - uint32_t(head_bytes), b->data,
                         uint32_t(index->hdr.node_size + head_bytes), nullptr);
    if (rc != E_OK) {
        free_buffer(gs, b);
        return nullptr;
    }
    b->state = 'n';
    node_decode_header(b);
    if (!member_matches(b, index) && !is_released(b)) {
        free_buffer(gs, b);
        set_error(E_NODE_NOT_OF_INDEX);
        return nullptr;
    }
    if (!node_is_deleted(b) && b->is_leaf > 1) internal_error_stop(STOP_NODE_HEADER);
    uint8_t leaf = b->is_leaf;
    node_set_layout(b, &index->hdr, leaf == 1);
    b->is_leaf = leaf;
    int bad = node_check_loaded(b);
    if (bad != 0) internal_error_stop(int16_t(bad));
    return b;
}

// node_write that leaves error_code and system_io_code as they were (a
// write the caller did not ask for).
int write_keeping_errors(global_state* gs, node_buffer* b) {
    const int16_t error = gs->error_code;
    const int16_t system = gs->system_io_code;
    int rc = node_write(gs, b);
    gs->error_code = error;
    gs->system_io_code = system;
    return rc;
}

}  // namespace

node_buffer* node_get(global_state* gs, int intent, uint32_t position, file_control_block* index) {
    return get_keeping(gs, intent, position, index, nullptr);
}

node_buffer* node_get_keeping(global_state* gs, int intent, uint32_t position, file_control_block* index,
                              node_buffer* keep) {
    return get_keeping(gs, intent, position, index, keep);
}

void node_form_attach(global_state* gs, node_buffer* b) {
    if (index_state_of(gs)->forms_off || b->file_number == -1) return;
    const int n = b->key_count;
    if (!b->form || b->form_capacity <= n) {
        give_slot(gs, b);
        if (!take_form_room(gs, b, n)) return;
    }
    node_form_build(b, 1);
}

void node_form_make_room(global_state* gs, node_buffer* b) {
    if (!b->form || b->form_capacity > b->key_count || !node_form_in_step(b)) return;
    if (b->cur_pending) node_settle_current(b);
    if (b->form_in_place) {
        // A slot's entries have another layout: the form is built anew there.
        give_slot(gs, b);
        if (take_slot(gs, b, form_room(b->key_count + 1))) node_form_build(b, 1);
        return;
    }
    uint16_t* const old_form = b->form;
    node_buffer* const old_slab = b->form_slab;
    const int old_capacity = b->form_capacity;
    if (!take_slot(gs, b, form_room(b->key_count + 1))) return;  // b as it was
    node_form_copy(b, old_form, old_capacity);
    b->form_valid = 1;  // form_count and form_bytes are those the old slot described
    release_slot(gs, old_form, old_slab);
}

void node_forms_enable(global_state* gs, bool on) {
    index_state_of(gs)->forms_off = on ? 0 : 1;
    if (on) return;
    for (node_buffer* b = gs->node_buffers; b; b = b->next) {
        if (b->state != 's') give_slot(gs, b);
    }
}

void node_forms_measure(global_state* gs, node_forms_usage* out) {
    *out = node_forms_usage{};
    for (node_buffer* b = gs->node_buffers; b; b = b->next) {
        if (b->state == 's') {
            out->buffers++;
            out->buffer_bytes += slab_bytes(gs);
        } else if (b->form && b->form_in_place) {
            out->forms++;
            out->in_place++;
            if (node_form_in_step(b)) out->entry_bytes += uint32_t(b->key_count) * NODE_FORM_IN_PLACE_ENTRY_BYTES;
        } else if (b->form) {
            out->forms++;
            out->slot_bytes += slot_bytes(gs, b->form_class);
            if (node_form_in_step(b)) out->entry_bytes += uint32_t(b->key_count) * NODE_FORM_ENTRY_BYTES;
        }
    }
}


node_buffer* node_pool_find(global_state* gs, const file_control_block* index, uint32_t position) {
    if (gs->node_hash_count <= 0) return nullptr;
    node_buffer* b = held_in_bucket(gs, index->file_number - index->hdr.member_number, position);
    return b && b->file_number == index->file_number ? b : nullptr;
}

void node_pool_check_hint(global_state* gs, const node_buffer* b, const file_control_block* index, uint32_t position,
                          bool holds) {
    if (holds != (node_pool_find(gs, index, position) == b)) internal_error_stop(STOP_HINT_BUFFER);
}

int node_write(global_state* gs, node_buffer* b) {
    (void)gs;
    ENSURE(b->file_number != -1 && b->index != nullptr);
    file_control_block* index = b->index;
    if (!node_is_deleted(b) && !member_matches(b, index)) internal_error_stop(STOP_NODE_WRITE_MEMBER);
    node_encode_header(b);
    int head_bytes = int(b->node - b->data);
    int rc = io_transfer(IO_DIRECT_WRITE, fcb_host(index), b->position - uint32_t(head_bytes), b->data,
                         uint32_t(index->hdr.node_size + head_bytes), nullptr);
    if (rc != E_OK) return rc;
    b->state = 'n';
    return E_OK;
}

int node_put(global_state* gs, node_buffer* b, bool touch) {
    ENSURE(b->file_number != -1);
    b->state = 'y';
    if (touch) move_to_recent(gs, b);
    if (b->index->hdr.file_mode & FM_WRITE_THROUGH) return node_write(gs, b);
    return E_OK;
}

node_buffer* node_new(global_state* gs, file_control_block* index, bool is_leaf, node_buffer* keep) {
    file_control_block* host = fcb_host(index);
    if (!index_header_valid(&index->hdr)) {
        set_error(E_UNKNOWN_FILE_TYPE);
        return nullptr;
    }
    bool write_through = (host->hdr.file_mode & FM_WRITE_THROUGH) != 0;
    node_buffer* b = nullptr;
    uint32_t position = 0;
    if (index->hdr.node_reuse_off != 1 && host->hdr.delete_chain_head != 0) {
        position = host->hdr.delete_chain_head;
        b = get_keeping(gs, NODE_FOR_NEIGHBOUR, position, index, keep);
        if (!b) {
            if (current_error() == E_NODE_NOT_OF_INDEX) set_error(E_BAD_DELETED_NODE_LINK);
            return nullptr;
        }
        if (!is_released(b)) {
            set_error(E_BAD_DELETED_NODE_LINK);
            return nullptr;
        }
        host->hdr.delete_chain_head = b->right_link;
        if (write_through) {
            int rc = files_write_allocation(host);
            if (rc != E_OK) {
                host->hdr.delete_chain_head = position;
                return nullptr;
            }
        }
    } else {
        b = take_buffer(gs, keep);
        if (!b) return nullptr;
        // Nodes kept as records of another file's space (a space index, an
        // index inside a superfile) get a record of that space.
        if (record_header_bytes(index) != 0 || host->hdr.file_type != FILE_TYPE_INDEX) {
            if (varlen_new_node_space(gs, index, &position) != E_OK) position = 0;
        } else {
            position = io_allocate_end(host, index->hdr.node_size, 0);
        }
        if (position == 0) {
            free_buffer(gs, b);
            return nullptr;
        }
        if (write_through) {
            int rc = files_write_allocation(host);
            if (rc != E_OK) {
                free_buffer(gs, b);
                return nullptr;
            }
        }
        assign(gs, b, index, position);
        // A node that carries its record header in its buffer writes it
        // with every transfer.
        if (record_header_bytes(index) != 0) {
            vrec_header rh;
            varlen_node_header(index, &rh);
            vrec_encode(&rh, b->data, VH_LONG_SIZE);
        }
    }
    node_make_empty(gs, b, is_leaf);
    index_state_of(gs)->new_node_pos = position;
    // The empty node's form, with room for what a split moves into it.
    if (b->compression != 0 && !index_state_of(gs)->forms_off) {
        if (b->form || take_form_room(gs, b, keep ? keep->key_count / 2 : 0)) node_form_build(b, 1);
    }
    return b;
}

void node_make_empty(global_state* gs, node_buffer* b, bool is_leaf) {
    const file_control_block* index = b->index;
    std::memset(b->node, 0, index->hdr.node_size);
    b->right_link = 0;
    b->left_link = 0;
    b->key_count = 0;
    b->bytes_used = 0;
    b->reserved_12 = 0;
    b->member = uint8_t(index->hdr.member_number & 0xFF);
    node_set_layout(b, &index->hdr, is_leaf);
    b->state = 'y';
    move_to_recent(gs, b);
}

int node_release(global_state* gs, node_buffer* b, uint32_t position) {
    if (b->position != position || b->file_number == -1) internal_error_stop(STOP_RELEASE_BUFFER);
    file_control_block* host = fcb_host(b->index);
    b->right_link = host->hdr.delete_chain_head;
    b->left_link = NODE_DELETED_MARK;
    b->key_count = 0;
    b->bytes_used = 0;
    node_clear_decoding(b);
    give_slot(gs, b);
    host->hdr.delete_chain_head = position;
    b->index = host;
    b->file_number = host->file_number;
    int rc = node_put(gs, b, true);
    if (rc != E_OK) return rc;
    if (host->hdr.file_mode & FM_WRITE_THROUGH) return files_write_allocation(host);
    return E_OK;
}

int level_search(global_state* gs, file_control_block* index, const uint8_t* target, node_buffer** b) {
    for (uint32_t steps = 0;; ++steps) {
        node_form_ensure(gs, *b);
        int r = node_search(gs, *b, target, SEARCH_LOCATE);
        if (r == NODE_IS_DELETED) return INDEX_RESTART;
        if (r != NODE_GO_RIGHT) return E_OK;
        uint32_t next = (*b)->right_link;
        if (next == 0) internal_error_stop(STOP_NO_RIGHT_NEIGHBOUR);
        if (steps > 1 && steps > index_node_limit(index)) internal_error_stop(STOP_LINK_WALK);
        node_buffer* nb = node_get_linked(gs, next, index);
        if (!nb) return current_error();
        *b = nb;
    }
}

node_buffer* node_get_linked(global_state* gs, uint32_t position, file_control_block* index) {
    node_buffer* b = node_get(gs, NODE_FOR_DESCENT, position, index);
    if (!b && current_error() == E_NODE_NOT_OF_INDEX) internal_error_stop(STOP_FOREIGN_NODE);
    return b;
}

int node_snapshot(global_state* gs, file_control_block* index, uint32_t position, uint8_t* image) {
    file_control_block* host = fcb_host(index);
    uint32_t size = index->hdr.node_size;
    if (gs->node_hash_count > 0) {
        if (node_buffer* b = held_in_bucket(gs, host->file_number, position)) {
            node_encode_header(b);
            std::memcpy(image, b->node, size);
            return E_OK;
        }
    }
    return io_transfer(IO_DIRECT_READ, host, position, image, size, nullptr);
}

int pool_close_nodes(global_state* gs, int first, int last) {
    int first_error = E_OK;
    // Writes a changed buffer; false when the write failed.
    auto write_changed = [&](node_buffer* b) {
        file_control_block* host = fcb_host(b->index);
        uint16_t mode = host->hdr.file_mode;
        if (host->hdr.update_flag == UPDATE_CLEAN && !(mode & FM_TRAN) && !(mode & FM_WRITE_THROUGH)) {
            internal_error_stop(STOP_CLOSE_UNMARKED);
        }
        int rc = node_write(gs, b);
        if (rc != E_OK && first_error == E_OK) first_error = rc;
        return rc == E_OK;
    };
    // The changed node furthest into the file goes first: the file then
    // reaches its new end at once (the file service gives a gap in front
    // its blocks), and every other node is written inside the file, through
    // its map where the file service keeps one, instead of each new node
    // growing the file with a system call of its own.
    node_buffer* furthest = nullptr;
    for (node_buffer* b = gs->node_buffers; b; b = b->next) {
        if (b->file_number < first || b->file_number > last || b->state != 'y') continue;
        if (!furthest || b->position > furthest->position) furthest = b;
    }
    if (furthest) write_changed(furthest);
    for (node_buffer* b = gs->node_buffers; b; b = b->next) {
        if (b->state == 's' || b->file_number < first || b->file_number > last) continue;
        // A buffer whose write failed keeps its changes (the furthest one
        // is not tried twice).
        if (b->state == 'y' && (b == furthest || !write_changed(b))) continue;
        free_buffer(gs, b);
    }
    if (first_error == E_OK) {
        // The index is closing: its traversal positions end with it.
        for (int f = first; f <= last && f < gs->max_files; ++f) {
            if (f < 0) continue;
            index_file_of(gs->fcb_table[f])->current_node = 0;
            index_file_of(gs->fcb_table[f])->current_index = 0;
        }
    }
    return first_error;
}

void pool_discard_nodes(global_state* gs, int first, int last) {
    for (node_buffer* b = gs->node_buffers; b; b = b->next) {
        if (b->state != 's' && b->file_number >= first && b->file_number <= last) free_buffer(gs, b);
    }
}
