// superfile_fixture.h: the file fixture plus a look at a superfile host's
// bytes on disk: its header and every chunk from its first record to its
// logical end, and a member's header area by name.
#pragma once
#include "engine/core/chunk.h"
#include "engine/core/superfile.h"
#include "tests/engine/core/file_fixture.h"

#include <map>
#include <string>
#include <vector>

class SuperfileTest : public FileTest {
public:
    struct chunk {
        uint32_t position;
        vrec_header h;
    };

    static uint32_t u32_at(const std::string& bytes, size_t at) {
        return get_u32(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
    }

    // The chunks of a closed host, in file order. They must tile the host
    // from its first record (at node_size) to its logical end exactly, each
    // with a known mark and a length that holds its header and data.
    static std::vector<chunk> host_chunks(const std::string& bytes) {
        std::vector<chunk> out;
        file_header h{};
        EXPECT_GE(bytes.size(), size_t(FH_SIZE));
        if (bytes.size() < FH_SIZE) return out;
        header_decode(reinterpret_cast<const uint8_t*>(bytes.data()), &h);
        EXPECT_EQ(SUPERFILE_HOST, h.superfile_kind);
        EXPECT_LT(h.logical_end, bytes.size());
        uint64_t p = h.node_size;
        const uint64_t end = uint64_t(h.logical_end) + 1;
        while (p < end) {
            if (p + VH_LONG_SIZE > end) {
                ADD_FAILURE() << "a chunk header at " << p << " runs past the end " << end;
                break;
            }
            chunk c{uint32_t(p), {}};
            vrec_decode(reinterpret_cast<const uint8_t*>(bytes.data()) + p, VH_LONG_SIZE, &c.h);
            if (!vrec_mark_known(c.h.mark) || c.h.total < VH_LONG_SIZE || p + c.h.total > end ||
                c.h.used > c.h.total - VH_LONG_SIZE) {
                ADD_FAILURE() << "chunk at " << p << ": mark " << std::hex << c.h.mark << std::dec << ", total "
                              << c.h.total << ", used " << c.h.used;
                break;
            }
            out.push_back(c);
            p += c.h.total;
        }
        EXPECT_EQ(end, p) << "the chunks do not end at the host's logical end";
        return out;
    }

    // area_of for the hosts of 128-byte names that the damage cases build.
    static uint32_t area_of_for_layout(const std::string& bytes, const std::string& name) {
        return area_of(bytes, name, 128);
    }

    // The position of the header area that holds member `name` (padded with
    // blanks to max_name bytes), or 0.
    static uint32_t area_of(const std::string& bytes, const std::string& name, uint32_t max_name) {
        std::string key = name;
        key.resize(max_name, ' ');
        for (const chunk& c : host_chunks(bytes))
            if (c.h.member == 0 && c.h.mark == VMARK_ACTIVE && c.h.used >= max_name + FH_SIZE &&
                bytes.compare(c.position + VH_LONG_SIZE, max_name, key) == 0)
                return c.position;
        return 0;
    }
};
