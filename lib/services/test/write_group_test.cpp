/*
 * Checks the octets WriteGroupRequest::encode writes, and that it refuses a bad change list before
 * it writes. The first test pairs requests with their expected wire form, using a fresh buffer for
 * each case; the second mixes a good and a bad entry and requires that the buffer stays empty.
 */
#include "bacnet/services/write_group.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace bacnet::write_group_test {
namespace {

using test::Octets;

TEST(WriteGroupRequest, EncodesItsChangeList) {
    const ObjectIdentifier channel_1{ObjectType::CHANNEL, 1};
    struct Case {
        const char* name;
        WriteGroupRequest request;
        Octets octets;
    };
    // Group number, priority, change list and inhibit delay take context tags 0 to 3, the last
    // only when it is set. Numbers use as few octets as fit: 0x10000 needs three, hence the
    // leading 0x0B. Channel 1 becomes 0x0D400001, type 53 shifted left by 22 bits plus the
    // instance.
    const Case cases[] = {
        {"bare value", {1, 8, {{std::nullopt, std::nullopt, {0x21, 0x05}}}, std::nullopt},
         {0x09, 0x01, 0x19, 0x08, 0x2E, 0x2E, 0x21, 0x05, 0x2F, 0x2F}},
        {"inhibit delay", {1, 8, {{std::nullopt, std::nullopt, {0x21, 0x05}}}, true},
         {0x09, 0x01, 0x19, 0x08, 0x2E, 0x2E, 0x21, 0x05, 0x2F, 0x2F, 0x39, 0x01}},
        {"empty list", {0x10000, 16, {}, false}, {0x0B, 0x01, 0x00, 0x00, 0x19, 0x10, 0x2E, 0x2F, 0x39, 0x00}},
        {"channel and priority, then a bare value",
         {2, 10, {{channel_1, 3, {0x44, 0x42, 0x90, 0x00, 0x00}}, {std::nullopt, 200, {}}}, std::nullopt},
         {0x09, 0x02, 0x19, 0x0A, 0x2E, 0x0C, 0x0D, 0x40, 0x00, 0x01, 0x19, 0x03, 0x2E, 0x44, 0x42, 0x90, 0x00,
          0x00, 0x2F, 0x19, 0xC8, 0x2E, 0x2F, 0x2F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer buffer;
        ASSERT_TRUE(WriteGroupRequest::encode(c.request, buffer));
        EXPECT_EQ(test::octets_of(buffer), c.octets);
    }
}

TEST(WriteGroupRequest, RefusesAnUnencodableChannelBeforeWriting) {
    // The good entry comes first, so an encoder that checked each entry only as it wrote it would
    // leave octets behind.
    const WriteGroupRequest request{1, 8,
                                    {{std::nullopt, std::nullopt, {0x21, 0x05}},
                                     {ObjectIdentifier{ObjectType::CHANNEL, ObjectIdentifier::max_instance + 1},
                                      std::nullopt, {0x21, 0x05}}},
                                    std::nullopt};
    ByteBuffer buffer;
    EXPECT_TRUE(test::is_error<Error::Encoding>(WriteGroupRequest::encode(request, buffer),
                                                "instance number 4194304 exceeds max 4194303"));
    EXPECT_EQ(buffer.size(), 0u);
}

}  // namespace
}  // namespace bacnet::write_group_test
