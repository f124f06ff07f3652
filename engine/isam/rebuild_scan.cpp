// rebuild_scan.cpp: the data file's system handle and the resource ring of
// the rebuild's scans.
#include "engine/isam/rebuild_scan.h"

#include "engine/core/le.h"
#include "engine/core/memory.h"
#include "engine/core/page_cache.h"
#include "engine/core/resources.h"

#include <algorithm>
#include <cstring>

// Moves the handle's file pointer and takes a short write as a failure. r->length stays as it was,
// so a caller that extends the file must raise it itself, or rebuild_read refuses the new bytes.
int rebuild_write(rebuild_file* r, uint32_t position, const void* data, uint32_t bytes) {
    if (_llseek(r->f, static_cast<int32_t>(position), 0) < 0) return E_SEEK;
    if (_lwrite(r->f, data, bytes) != bytes) {
        state_current()->system_io_code = static_cast<int16_t>(kernel_last_error());
        return E_WRITE;
    }
    return 0;
}

int rebuild_read(rebuild_file* r, uint32_t position, void* data, uint32_t bytes) {
    // The sum is made in 64 bits: in 32, position 0xFFFFFFF0 plus 0x20 bytes would wrap to 0x10
    // and pass the check.
    if (uint64_t(position) + bytes > r->length) return E_READ;
    if (kernel_read_at(r->f, position, data, bytes) != bytes) {
        state_current()->system_io_code = static_cast<int16_t>(kernel_last_error());
        return E_READ;
    }
    return 0;
}

// The fixed-length repair commits once before the clean header is written and once after, so that
// the clean flag does not reach the disk ahead of the chains it vouches for.
int rebuild_commit(rebuild_file* r) { return kernel_commit(r->f) ? E_SAVE : 0; }

void rebuild_plain_header(file_header* h, uint16_t mode) {
    h->member_count = 0;
    h->member_number = 0;
    h->header_position = 0;
    h->superfile_kind = SUPERFILE_NONE;
    h->superfile_member_id = 0;
    h->directory_position = 0;
    h->member_last_record = 0;
    h->file_mode = static_cast<uint16_t>(mode & ~(FM_SHARED | FM_READ_ONLY | FM_SUPERFILE));
    // Taken from file_mode after the masking above, so the shared, read-only and superfile bits
    // are gone here too.
    h->permanent_mode = h->file_mode & FM_PERMANENT_MASK;
}

// Appends without looking for duplicates; rebuild_ring_order drops them later. When growing fails
// the old array stays with the ring, for rebuild_ring_free to release.
int rebuild_note_resource(rebuild_ring* ring, uint32_t owner, uint32_t type, uint32_t number, uint32_t length,
                          uint32_t position) {
    if (ring->count == ring->capacity) {
        const uint32_t cap = ring->capacity ? ring->capacity * 2 : 16;
        if (uint64_t(cap) * sizeof(rebuild_resource) > SIZED_MAX) return E_REBUILD_RECORD_TOO_LONG;
        auto* bigger = static_cast<rebuild_resource*>(sized_alloc(ring->gs, cap * uint32_t(sizeof(rebuild_resource))));
        if (!bigger) return E_REBUILD_RECORD_TOO_LONG;
        if (ring->found) std::memcpy(static_cast<void*>(bigger), ring->found, ring->count * sizeof(rebuild_resource));
        sized_free(ring->gs, ring->found);
        ring->found = bigger;
        ring->capacity = cap;
    }
    ring->found[ring->count++] = rebuild_resource{owner, type, number, length, position};
    return 0;
}

void rebuild_ring_order(rebuild_ring* ring) {
    rebuild_resource* f = ring->found;
    // A stable sort keeps records of equal owner, type and number in the order they were noted,
    // which the choice between duplicates below depends on.
    std::stable_sort(f, f + ring->count, [](const rebuild_resource& a, const rebuild_resource& b) {
        if (a.owner != b.owner) return a.owner < b.owner;
        return a.type != b.type ? a.type < b.type : a.number < b.number;
    });
    uint32_t n = 0;
    for (uint32_t i = 0; i < ring->count; ++i) {
        if (n > 0 && f[n - 1].owner == f[i].owner && f[n - 1].type == f[i].type && f[n - 1].number == f[i].number) {
            // The longest duplicate wins, and among equals the one noted last: lengths 40, 30, 40
            // keep the third.
            if (f[i].length >= f[n - 1].length) f[n - 1] = f[i];
            continue;
        }
        f[n++] = f[i];
    }
    ring->count = n;
}

int rebuild_link_ring(rebuild_file* file, const rebuild_resource* f, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t links[8], want[8];
        // With three records, the first gets the second as next and the third as previous; a
        // single record points to itself both ways.
        put_u32(want, f[(i + 1) % n].position);
        put_u32(want + 4, f[(i + n - 1) % n].position);
        int rc = rebuild_read(file, f[i].position + RR_NEXT, links, 8);
        // Links that are already right are not written again.
        if (!rc && std::memcmp(links, want, 8) != 0) rc = rebuild_write(file, f[i].position + RR_NEXT, want, 8);
        if (rc) return rc;
    }
    return 0;
}

int rebuild_relink(rebuild_ring* ring, rebuild_file* file, uint32_t* anchor) {
    *anchor = 0;
    if (ring->count == 0) return 0;
    // Ordering puts type 0, number 0, the anchor, in front when all records share one owner, so
    // looking at the first entry is enough.
    rebuild_ring_order(ring);
    const rebuild_resource* f = ring->found;
    // Without its anchor the ring is linked behind a new one, once the file
    // is open again (rebuild_link_behind_anchor).
    if (f[0].type != 0 || f[0].number != 0) return 0;
    int rc = rebuild_link_ring(file, f, ring->count);
    if (!rc) *anchor = f[0].position;
    return rc;
}

void rebuild_ring_free(rebuild_ring* ring) {
    sized_free(ring->gs, ring->found);
    ring->found = nullptr;
    ring->count = ring->capacity = 0;
}

// Needs the ring already ordered and free of duplicates, as rebuild_relink leaves it even when it
// finds no anchor.
int rebuild_link_behind_anchor(file_control_block* data, rebuild_ring* ring) {
    const uint32_t anchor = data->hdr.resource_anchor, n = ring->count;
    if (n == 0 || anchor == 0) return 0;
    const rebuild_resource* f = ring->found;
    // The records' links first, the anchor's, which leads to them, last.
    for (uint32_t i = 0; i <= n; ++i) {
        const uint32_t at = i < n ? f[i].position : anchor;
        uint8_t links[8];
        // With two records the chain runs anchor, first, second, anchor; the last pass, i equal to
        // n, writes the anchor's own links.
        put_u32(links, i + 1 < n ? f[i + 1].position : i < n ? anchor : f[0].position);
        put_u32(links + 4, i < n ? (i > 0 ? f[i - 1].position : anchor) : f[n - 1].position);
        if (int rc = io_transfer(IO_WRITE, data, at + RR_NEXT, links, 8, nullptr)) return rc;
    }
    return 0;
}
