// A node buffer holds what its node may need: an index member of a
// superfile carries the record header in front of its node, and an
// insertion that overflows a full interior node writes one element more
// behind it before the split. Long keys, plain and compressed, are added at
// random until the tree has interior levels; every buffer's room for that
// element, and every form lying in a buffer's unused bytes, must end inside
// the block the pool gave the buffer (under AddressSanitizer a write past
// it also stops at once). The keys are checked against the ones added. A
// header outside a host that says its nodes lie behind record headers is
// refused at the open.
#include "engine/index/node.h"
#include "tests/engine/index/index_fixture.h"

#include <map>
#include <random>

namespace {

struct room_case {
    const char* label;
    int key_length, key_type, sectors;
    bool superfile;
};

// 247-byte plain keys fill a 1 KB interior node of a file of its own to 2
// bytes short of its area; compressed keys fill nodes unevenly, and short
// ones leave room for forms in place.
const room_case room_cases[] = {
    {"plain_247_superfile", 247, 0, 8, true},    {"plain_255_superfile", 255, 0, 8, true},
    {"both_255_superfile", 255, 0x0C, 8, true},  {"lead_250_superfile", 250, 0x04, 8, true},
    {"trail_240_superfile_2k", 240, 0x08, 16, true}, {"both_20_superfile", 20, 0x0C, 8, true},
    {"both_255_file", 255, 0x0C, 8, false},      {"plain_247_file", 247, 0, 8, false},
};

class NodeRoom : public IndexTest, public ::testing::WithParamInterface<room_case> {
protected:
    static constexpr int keyno = 3;
    static constexpr int host_f = 10;

    // Every buffer that holds a node of the index: the element room behind
    // its key area, and a form in place, end inside its block.
public:
    // Returns how many forms lay in place.
    static int expect_inside_blocks() {
        global_state* gs = state_current();
        const uint32_t block = gs->kinds[KIND_NODE_AREA].size;
        int nodes = 0;
        int in_place = 0;
        for (node_buffer* b = gs->node_buffers; b; b = b->next) {
            if (b->index == nullptr || b->state == 's') continue;
            ++nodes;
            const uint8_t* end = b->data + block;
            EXPECT_LE(b->keys + b->spare_end, end) << "room behind the node runs past its buffer";
            if (b->form && b->form_in_place) {
                ++in_place;
                const uint8_t* form = reinterpret_cast<const uint8_t*>(b->form);
                EXPECT_GE(form, b->keys + b->area_size + 4 + 2 + b->key_length) << "form in reach of an insertion";
                EXPECT_LE(form + size_t(b->form_capacity) * NODE_FORM_IN_PLACE_ENTRY_BYTES, end)
                    << "form in place runs past its buffer";
            }
        }
        EXPECT_GT(nodes, 0);
        return in_place;
    }
};

class NodeRoomFile : public IndexTest {};

TEST_P(NodeRoom, LongKeysSplitInsideTheirBuffers) {
    const room_case& rc = GetParam();
    init(64, rc.sectors);
    const std::string name = rc.superfile ? path("host.sup") + "!keys" : path("keys.idx");
    if (rc.superfile) {
        ASSERT_EQ(0, CREDAT(host_f, path("host.sup").c_str(), 0, 0, FM_SUPERFILE));
    }
    ASSERT_EQ(0, CREIDX(keyno, name.c_str(), int16_t(rc.key_length), int16_t(rc.key_type), 0, 0, 0,
                        int16_t(FM_NO_RESOURCES)));
    std::mt19937 rng(uint32_t(rc.key_length * 31 + rc.key_type));
    std::map<std::string, uint32_t> keys;
    int in_place = 0;
    for (int i = 0; i < 1500; ++i) {
        // A shared stem of random length, a distinct part, then pad bytes.
        std::string key(size_t(rc.key_length), ' ');
        const int stem = int(rng() % uint32_t(rc.key_length / 2));
        const int used = stem + 4 + int(rng() % uint32_t(rc.key_length - stem - 3));
        for (int j = 0; j < used; ++j) key[size_t(j)] = j < stem ? 's' : char('a' + rng() % 26);
        const uint32_t pos = uint32_t(i + 1);
        const int16_t r = ADDKEY(keyno, key.data(), pos, 0);
        if (keys.count(key)) {
            ASSERT_EQ(E_KEY_EXISTS, r);
            continue;
        }
        ASSERT_EQ(0, r) << "key " << i << ", error " << state_current()->error_code;
        keys[key] = pos;
        if (i % 100 == 99) {
            in_place += expect_inside_blocks();
            if (HasFailure()) return;
        }
    }
    expect_inside_blocks();
    if (rc.key_type != 0 && rc.key_length <= 20) {
        EXPECT_GT(in_place, 0) << "no form lay in place";
    }
    expect_sound(keyno);
    std::string found(size_t(rc.key_length), '\0');
    auto it = keys.begin();
    for (uint32_t pos = FRSKEY(keyno, found.data()); pos != 0; pos = NXTKEY(keyno, found.data()), ++it) {
        ASSERT_NE(keys.end(), it);
        ASSERT_EQ(it->first, found);
        ASSERT_EQ(it->second, pos);
    }
    EXPECT_EQ(keys.end(), it);
    ASSERT_EQ(0, CLSFIL(keyno, 0));
    if (rc.superfile) {
        ASSERT_EQ(0, CLSFIL(host_f, 0));
    }
}

// A file opened by its own name whose header names the identifier of a
// member of a host would have its nodes read and written behind record
// headers, in buffers and at positions made for nodes without them.
// (The first member's header, or an additional member's.)
TEST_F(NodeRoomFile, MemberIdentifierOutsideAHostIsRefused) {
    init(64, 8);
    for (int member = 0; member <= 1; ++member) {
        SCOPED_TRACE(member);
        create(3, "keys.idx", 247, 0, 0, 1);
        ASSERT_EQ(0, CREMEM(3, 247, 0, 0, 1));
        ASSERT_EQ(0, CLSFIL(3, 0));
        uint8_t id[4];
        put_u32(id, 5);
        patch(path("keys.idx"), header_member_position(0, member) + FH_SUPERFILE_MEMBER_ID, id, sizeof id);
        const int16_t rc = OPNFIL(3, path("keys.idx").c_str(), 0);
        EXPECT_EQ(member == 0 ? E_UNKNOWN_FILE_TYPE : E_BAD_MEMBER_INFO, rc);
        if (rc == 0) {
            std::mt19937 rng(7);
            std::string key(247, ' ');
            for (int i = 0; i < 1500; ++i) {
                for (char& ch : key) ch = char('a' + rng() % 26);
                if (ADDKEY(int16_t(3 + member), key.data(), uint32_t(i + 1), 0) != 0) break;
                if (i % 100 == 99) NodeRoom::expect_inside_blocks();
            }
            CLSFIL(3, 0);
        }
        std::filesystem::remove(path("keys.idx"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeRoom, ::testing::ValuesIn(room_cases),
                         [](const ::testing::TestParamInfo<room_case>& info) { return std::string(info.param.label); });

}  // namespace
