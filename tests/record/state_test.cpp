// The lookups between host client records, recording records and slots.
#include <cstdlib>

#include "demo_file.h"

namespace {

using StateTest = FakeHostTest;

TEST_F(StateTest, LookupsFollowTheHostClientArray) {
    for (int slot : {0, 1, 62, 63}) {
        client_t *client = fakehost::Client(slot);
        record_t *record = GetRecord(client);
        ASSERT_EQ(record, &records[slot]);
        EXPECT_EQ(GetClientNumber(record), slot);
        EXPECT_EQ(GetClient(record), client);
    }
    // Client 0 starts the array, so this distance pins sizeof(client_t) at 411416: 63 * 411416 =
    // 25919208 bytes. A changed field size or padding shows here.
    EXPECT_EQ(reinterpret_cast<char *>(fakehost::Client(63)) - reinterpret_cast<char *>(svs->clients), 63 * 411416);
    // One past the last slot, 63, must give null, not the address of records[64].
    EXPECT_EQ(GetRecord(fakehost::Client(64)), nullptr);
}

TEST_F(StateTest, ClientArrayIsReadAtEveryLookup) {
    client_t *original = svs->clients;
    client_t *moved = static_cast<client_t *>(calloc(3, sizeof(client_t)));
    svs->clients = moved;
    EXPECT_EQ(GetClient(&records[2]), &moved[2]);
    EXPECT_EQ(GetRecord(&moved[1]), &records[1]);
    // The array pointer goes back before the free, so it never refers to released memory.
    svs->clients = original;
    free(moved);
    EXPECT_EQ(GetClient(&records[2]), fakehost::Client(2));
}

} // namespace
